#pragma once
// A static text that behaves as a web link: link colours, underline while
// hovered (or always, or never), a hand cursor, and a click that opens the
// target in the user's browser.
#include <QBasicTimer>
#include <QColor>
#include <QLabel>
#include <QStringList>

#include <functional>

namespace mv::ui {

class CHyperLink : public QLabel {
  Q_OBJECT

 public:
  // Underline modes.
  static constexpr int kUnderlineHover = -1;
  static constexpr int kUnderlineNever = 0;
  static constexpr int kUnderlineAlways = 1;

  explicit CHyperLink(QWidget* parent = nullptr);

  void SetURL(const QString& url);
  QString GetURL() const { return url_; }
  void SetUnderline(int mode);
  int GetUnderline() const { return underline_; }
  void SetVisited(bool visited);
  bool GetVisited() const { return visited_; }
  void SetAutoSize(bool autoSize);

  bool IsOver() const { return over_; }
  bool IsUnderlined() const { return underlined_; }
  // The colour the text is drawn in now.
  QColor TextColour() const;
  // The text's size in the underlined font.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Opens the address with the desktop (its opener "xdg-open", or the
  // shell where the system opens addresses itself, which has its own ".htm"
  // fallback), or else with the desktop's default text/html handler,
  // without blocking: the opener's
  // exit status is awaited while the window goes on, and an opener that
  // cannot start or ends with a status other than 0 counts as failed, so
  // the handler is tried. `done` then gets the result on the UI thread:
  // above 32 opened; otherwise an error code for ReportError (2 program not
  // found, 3 path not found, 5 not allowed to run it, 31 nothing could open
  // it). Nothing is called once `context` has gone. An address without a
  // scheme is taken as "http://".
  static void GotoURL(const QString& url, int showCommand, QObject* context, std::function<void(int)> done);
  // The fallback alone: runs the default text/html handler with the address;
  // `failure` is the result when there is none.
  static int OpenWithHtmlHandler(const QString& url, int failure);
  // The message box of a failed link: "Unable to open hyperlink:" and the
  // code's text.
  static void ReportError(int code);
  static QString ErrorText(int code);

  // The handler's command line (a desktop entry's Exec value) cut at its
  // first URL or file field code (%u, %U, %f, %F; when the code stands in
  // quotes, the opening quote goes too), split into program and arguments,
  // with the URL appended as one argument of its own.
  static QStringList HandlerCommand(const QString& exec, const QString& url);
  // The Exec value of the desktop's default text/html handler; empty when
  // none is configured or its entry cannot be found.
  static QString DefaultHtmlHandler();

 signals:
  void clicked();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void Attach();
  void PositionWindow();
  void SelectUnderlined(bool underlined);
  QFont DrawFont() const;

  QColor linkColour_{0, 0, 238};
  QColor visitedColour_{85, 26, 139};
  QColor hoverColour_{255, 0, 0};
  bool over_ = false;
  bool visited_ = false;
  int underline_ = kUnderlineHover;
  bool adjustToFit_ = true;
  QString url_;
  bool underlined_ = false;  // which of the two fonts is selected
  bool attached_ = false;
  bool pressed_ = false;
  QBasicTimer hoverTimer_;  // id 100, every 100 ms while hovered
};

// The value of `key` in `[group]` of a desktop entry or mimeapps.list text;
// empty when it is not there.
QString DesktopFileValue(const QString& text, const QString& group, const QString& key);

}  // namespace mv::ui

// The templates name the class without its namespace.
using mv::ui::CHyperLink;
