/*
 * Makes a label act as a web link and opens link addresses without blocking the UI thread.
 * CHyperLink paints its own link, visited and hover colours, tracks hover with a 100 ms timer that
 * checks the cursor, and on first show fills its address or text from the other and shrinks to its
 * text. A click calls GotoURL, which asks the platform opener to open the address. When the opener
 * hands back a running process, PendingOpen polls its exit status and falls back to the default
 * text/html handler found through mimeapps.list files and desktop entries. Every result reaches
 * the caller's callback from the event loop: above 32 means opened, and lower values are error
 * codes that ErrorText turns into messages.
 */
#include "ui/hyperlink.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop_open.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "ui/message_box.h"

namespace mv::ui {
namespace {

// The hover timer's period; each tick ends the hover once the cursor is outside the link.
constexpr int kHoverIntervalMs = 100;
// The smallest result above 32, which callers count as success.
constexpr int kStarted = 33;
// The code ErrorText describes as no application being associated.
constexpr int kNoAssociation = 31;
// How often the opener's end is looked for, and after how long an opener
// that still runs counts as a browser started in its place.
constexpr int kOpenerPollMs = 50;
// An opener still running after 10 s gets no status, so Poll reports kStarted and does not try the
// handler.
constexpr int kOpenerPatienceMs = 10000;

// Recurses into nested layouts, so a link anywhere in the parent's layout tree counts as managed
// by it.
bool InLayout(const QLayout* layout, const QWidget* w) {
  if (!layout) return false;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == w) return true;
    if (item->layout() && InLayout(item->layout(), w)) return true;
  }
  return false;
}

// Starts a program without a shell, in the current folder; the result
// follows the shell's convention: above 32 started, else why not.
int StartProgram(const QString& program, const QStringList& args) {
  // An empty name and a name not found on PATH both give 2, file not found.
  if (program.isEmpty()) return 2;
  QString path = program;
  // A bare name is looked up on PATH, while a name with a slash is used as given, relative to the
  // current folder.
  if (!program.contains(QLatin1Char('/'))) {
    path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) return 2;
  }
  std::vector<std::string> argv;
  for (const QString& a : args) argv.push_back(a.toStdString());
  const int error = proc::StartDetached(path.toStdString(), argv, QDir::currentPath().toStdString());
  // Maps errno onto the shell codes: ENOENT gives 2 when the program's folder exists, else 3.
  // Unlisted errors come back negative (E2BIG gives -7), so they stay at or below 32 and show as
  // an unknown error.
  switch (error) {
    case 0: return kStarted;
    case ENOENT: return QFileInfo(path).dir().exists() ? 2 : 3;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOEXEC: return 11;
    case ENOMEM: return 8;
    default: return -error;  // shown as an unknown error with its number
  }
}

// Empty when the file cannot be read or is over 1 MiB.
QString ReadDesktopValue(const QString& path, const QString& group, const QString& key) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  // Such files are small; a huge one is not a settings file.
  if (f.size() > (1 << 20)) return {};
  return DesktopFileValue(QString::fromUtf8(f.readAll()), group, key);
}

// Ids holding a slash are rejected, so only file names inside an applications folder are looked
// up, and the first standard data folder that has the file wins.
QString FindDesktopEntry(const QString& id) {
  if (id.isEmpty() || id.contains(QLatin1Char('/'))) return {};
  for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    const QString path = dir + QStringLiteral("/applications/") + id;
    if (QFileInfo(path).isFile()) return path;
  }
  return {};
}

// The desktop's opener, started and waited for without blocking the UI
// thread: its end is looked for on a timer, never waited on. Lives as a child
// of the caller's context, so its result goes nowhere once that has gone.
class PendingOpen final : public QObject {
 public:
  // Owns the opener process and polls it every 50 ms from construction on.
  PendingOpen(QObject* parent, std::unique_ptr<platform::Process> opener, QString url, std::function<void(int)> done)
      : QObject(parent), opener_(std::move(opener)), url_(std::move(url)), done_(std::move(done)) {
    started_.start();
    connect(&timer_, &QTimer::timeout, this, &PendingOpen::Poll);
    timer_.start(kOpenerPollMs);
  }

 private:
  void Poll() {
    // No status means the opener still runs, and polling goes on until it exits or the patience
    // runs out.
    const std::optional<int> status = opener_->TryExitCode();
    if (!status && started_.elapsed() < kOpenerPatienceMs) return;
    timer_.stop();
    // xdg-open: 0 success, 2 the file does not exist, others no way to open it.
    int result = kStarted;
    // Exit 0 or a timeout counts as started. Exit 2 tries the handler with 2 as its failure, and
    // any other exit uses 31: an opener exiting with 3 and no handler configured gives 31.
    if (status && *status != 0) result = CHyperLink::OpenWithHtmlHandler(url_, *status == 2 ? 2 : kNoAssociation);
    // The callback is moved into a local before the object is queued for deletion, so it runs from
    // that copy whatever happens to the object meanwhile.
    auto done = std::move(done_);
    deleteLater();
    if (done) done(result);
  }

  std::unique_ptr<platform::Process> opener_;
  const QString url_;
  std::function<void(int)> done_;
  QTimer timer_;
  QElapsedTimer started_;
};

}  // namespace

// Group headers switch matching on and off, and only the exact header counts. The key must match
// what precedes the first '=' exactly, so "Exec[de]" does not match "Exec", and lines with no '='
// or a leading '=' are skipped. Given "[Default Applications]" then
// "text/html=a.desktop;b.desktop;", key text/html returns "a.desktop;b.desktop;".
QString DesktopFileValue(const QString& text, const QString& group, const QString& key) {
  bool inGroup = false;
  for (const QStringView raw : QStringView(text).split(QLatin1Char('\n'))) {
    const QStringView line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inGroup = line == QString(QLatin1Char('[') + group + QLatin1Char(']'));
      continue;
    }
    if (!inGroup) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed().toString();
  }
  return {};
}

// Mouse tracking makes move events arrive without a button held, which is how hover starts.
CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent) {
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

// Runs once per link: an empty address takes the text, and an empty text shows the address.
void CHyperLink::Attach() {
  if (attached_) return;
  attached_ = true;
  if (url_.isEmpty()) url_ = text();
  if (text().isEmpty()) setText(url_);
  PositionWindow();
  SetUnderline(kUnderlineHover);
}

void CHyperLink::showEvent(QShowEvent* event) {
  Attach();
  QLabel::showEvent(event);
}

QFont CHyperLink::DrawFont() const {
  QFont f = font();
  f.setUnderline(underlined_);
  return f;
}

// Measured in the underlined font, so the size stays the same when the underline toggles on hover.
QSize CHyperLink::sizeHint() const {
  QFont f = font();
  f.setUnderline(true);
  const QFontMetrics fm(f);
  const QMargins m = contentsMargins();
  return QSize(fm.horizontalAdvance(text()) + m.left() + m.right() + 2 * frameWidth() + 1,
               fm.height() + m.top() + m.bottom() + 2 * frameWidth());
}

QSize CHyperLink::minimumSizeHint() const { return sizeHint(); }

// Works only with auto-size on and outside a layout. With a 200x30 rectangle at x=10, an 80x16
// text and both centre flags, the top moves down 7, the left edge goes to 70, and the size becomes
// 80x16. AlignRight instead puts the left edge at 130.
void CHyperLink::PositionWindow() {
  if (!adjustToFit_) return;
  updateGeometry();
  QWidget* parent = parentWidget();
  if (!parent || InLayout(parent->layout(), this)) return;
  // Free-standing in its template: shrink to the text, keeping the edge the
  // alignment names.
  const QSize want = sizeHint();
  QRect r = geometry();
  const Qt::Alignment a = alignment();
  if (a & Qt::AlignVCenter) r.adjust(0, (r.height() - want.height()) / 2, 0, 0);
  r.setHeight(want.height());
  if (a & Qt::AlignHCenter) r.setLeft(r.left() + (r.width() - want.width()) / 2);
  else if (a & Qt::AlignRight) r.setLeft(r.right() + 1 - want.width());
  r.setWidth(want.width());
  setGeometry(r);
}

void CHyperLink::SetURL(const QString& url) {
  url_ = url;
  PositionWindow();
}

void CHyperLink::SelectUnderlined(bool underlined) {
  if (underlined_ == underlined) return;
  underlined_ = underlined;
  update();
}

// Acts only on a change of mode, and hover mode underlines only while the cursor is over the link.
void CHyperLink::SetUnderline(int mode) {
  if (mode != underline_) SelectUnderlined(mode == kUnderlineAlways || (over_ && mode == kUnderlineHover));
  underline_ = mode;
}

void CHyperLink::SetVisited(bool visited) {
  visited_ = visited;
  update();
}

void CHyperLink::SetAutoSize(bool autoSize) {
  adjustToFit_ = autoSize;
  PositionWindow();
}

// The hover colour wins over the visited colour.
QColor CHyperLink::TextColour() const {
  if (over_) return hoverColour_;
  return visited_ ? visitedColour_ : linkColour_;
}

void CHyperLink::paintEvent(QPaintEvent*) {
  // Drawn here rather than through the palette, so a style sheet cannot
  // take the link colours away.
  QPainter p(this);
  p.setFont(DrawFont());
  p.setPen(TextColour());
  p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, text());
}

// Only the first move after entering starts the hover and its timer, and later moves just pass
// through.
void CHyperLink::mouseMoveEvent(QMouseEvent* event) {
  if (!over_) {
    over_ = true;
    if (underline_ == kUnderlineHover) underlined_ = true;
    update();
    hoverTimer_.start(kHoverIntervalMs, this);
  }
  QLabel::mouseMoveEvent(event);
}

// Timers other than the hover timer go to QLabel. While the cursor stays inside, each tick returns
// early; once it is outside, the hover ends and the underline goes unless the mode is always.
void CHyperLink::timerEvent(QTimerEvent* event) {
  if (event->timerId() != hoverTimer_.timerId()) {
    QLabel::timerEvent(event);
    return;
  }
  if (rect().contains(mapFromGlobal(QCursor::pos()))) return;
  over_ = false;
  hoverTimer_.stop();
  if (underline_ != kUnderlineAlways) underlined_ = false;
  update();
}

void CHyperLink::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
  // Press and release must both be left-button, with the release inside the link, so dragging off
  // it cancels the click.
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  QLabel::mouseReleaseEvent(event);
  if (!click) return;
  emit clicked();
  over_ = false;
  // Success marks the link visited, and failure beeps and shows the code's message. The link is
  // the context, so nothing runs after it is gone.
  GotoURL(url_, 1, this, [this](int result) {
    if (result > 32) {
      SetVisited(true);
    } else {
      QApplication::beep();
      ReportError(result);
    }
  });
}

// Codes follow the shell's convention, and negative codes from StartProgram fall to the
// unknown-error text with their number.
QString CHyperLink::ErrorText(int code) {
  switch (code) {
    case 0: return QStringLiteral("The operating system is out\nof memory or resources.");
    case 2: return QStringLiteral("The specified file was not found.");
    case 3: return QStringLiteral("The specified path was not found.");
    case 5: return QStringLiteral("The operating system denied\naccess to the specified file.");
    case 8: return QStringLiteral("There was not enough memory to complete the operation.");
    case 11: return QStringLiteral("The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
    case 26: return QStringLiteral("A sharing violation occurred. ");
    case 27: return QStringLiteral("The filename association is\nincomplete or invalid.");
    case 28: return QStringLiteral("The DDE transaction could not\nbe completed because the request timed out.");
    case 29: return QStringLiteral("The DDE transaction failed.");
    case 30:
      return QStringLiteral(
          "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.");
    case 31: return QStringLiteral("There is no application associated\nwith the given filename extension.");
    case 32: return QStringLiteral("The specified dynamic-link library was not found.");
    default: return QStringLiteral("Unknown Error (%1) occurred.").arg(code);
  }
}

void CHyperLink::ReportError(int code) {
  DoMessageBox(QStringLiteral("Unable to open hyperlink:\n\n") + ErrorText(code), QMessageBox::Ok,
               QMessageBox::Warning);
}

// Given exec `prog --new "%u"`, the quoted code cuts at its quote, giving [prog, --new, url].
// Given `prog %U --x`, the cut drops "--x" too, since everything from the code on is lost.
QStringList CHyperLink::HandlerCommand(const QString& exec, const QString& url) {
  static const QRegularExpression kCode(QStringLiteral("%[uUfF]"));
  QString command = exec;
  int cut = -1;
  // A code standing in quotes goes with its opening quote.
  static const QRegularExpression kQuoted(QStringLiteral("\"%[uUfF]"));
  const auto quoted = kQuoted.match(command);
  if (quoted.hasMatch()) {
    cut = static_cast<int>(quoted.capturedStart());
  } else {
    const auto plain = kCode.match(command);
    if (plain.hasMatch()) cut = static_cast<int>(plain.capturedStart());
  }
  if (cut >= 0) command.truncate(cut);
  QStringList args = QProcess::splitCommand(command);
  args.append(url);
  return args;
}

// User config lists are read before the data folders' mimeapps.list and defaults.list. The first
// listed id whose entry exists and has an Exec value wins.
QString CHyperLink::DefaultHtmlHandler() {
  QStringList lists;
  for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
    lists << dir + QStringLiteral("/mimeapps.list");
  for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
    lists << dir + QStringLiteral("/applications/mimeapps.list") << dir + QStringLiteral("/applications/defaults.list");
  for (const QString& list : lists) {
    const QString ids = ReadDesktopValue(list, QStringLiteral("Default Applications"), QStringLiteral("text/html"));
    for (const QString& id : ids.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      const QString entry = FindDesktopEntry(id.trimmed());
      if (entry.isEmpty()) continue;
      const QString exec = ReadDesktopValue(entry, QStringLiteral("Desktop Entry"), QStringLiteral("Exec"));
      if (!exec.isEmpty()) return exec;
    }
  }
  return {};
}

// An exec value of just "%u" leaves only the URL after splitting, so no program is named and
// `failure` is returned.
int CHyperLink::OpenWithHtmlHandler(const QString& url, int failure) {
  const QString exec = DefaultHtmlHandler();
  if (exec.isEmpty()) return failure;
  QStringList command = HandlerCommand(exec, url);
  const QString program = command.takeFirst();
  if (command.isEmpty()) return failure;  // nothing but the URL: no program named
  return StartProgram(program, command);
}

void CHyperLink::GotoURL(const QString& address, int showCommand, QObject* context,
                         std::function<void(int)> done) {
  // Addresses are often stored as a bare host and path; the desktop's
  // opener needs to be told it is a web address.
  const QString url = address.contains(QStringLiteral("://")) ? address : QStringLiteral("http://") + address;
  // Without a context, callbacks live as long as the application.
  QObject* owner = context ? context : qApp;
  platform::DesktopOpen opened = platform::OpenWithDesktop(url.toStdString(), showCommand);
  // A running opener is awaited by polling, and this function returns at once.
  if (opened.opener) {
    new PendingOpen(owner, std::move(opened.opener), url, std::move(done));
    return;
  }
  // No opener to wait for: the outcome (or the handler's start) is the
  // answer, reported on the next turn of the event loop like every other.
  const int result = opened.tryHandler ? OpenWithHtmlHandler(url, opened.result) : opened.result;
  // Queued on the owner, so the callback is dropped if the owner is destroyed before the event
  // loop turns.
  QTimer::singleShot(0, owner, [result, done = std::move(done)] {
    if (done) done(result);
  });
}

}  // namespace mv::ui
