#pragma once
// The tray icon's balloons as notes of the desktop's notification service
// ("org.freedesktop.Notifications" on the session bus). The program keeps
// one note: each new text replaces it in place (a link that goes up and
// down shows one note, not a stream), and taking the balloon down closes it,
// also on desktops that keep notes until they are dismissed.
//
// Calls to the service never wait: a note asked for while the service has
// not answered the last one waits for that answer (only the newest waits).
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace mv::ui {

class DesktopNotes : public QObject {
  Q_OBJECT

 public:
  static constexpr char kService[] = "org.freedesktop.Notifications";

  explicit DesktopNotes(QObject* parent = nullptr);
  ~DesktopNotes() override;

  // Whether the service is there: running, or started when first called.
  bool Available() const { return available_; }

  // Shows the note, replacing the one shown.
  void Show(const QString& title, const QString& text, int timeoutMs);
  // Takes the note down.
  void Close();

  // The service's id of the note shown now; 0 when none.
  uint CurrentId() const { return id_; }

  // `text` for a note body: markup characters escaped where the service
  // reads markup, as it is otherwise.
  static QString BodyText(const QString& text, bool serviceReadsMarkup);

 private:
  struct Note {
    QString title;
    QString text;
    int timeoutMs = 0;
  };
  void Send(const Note& note);
  void SendNotify(const Note& note);
  void Answered();
  void CloseNow();

 private slots:
  // The service's signal that a note went (expired, dismissed, closed).
  void OnClosed(uint id, uint reason);

 private:

  bool available_ = false;
  uint id_ = 0;
  bool waiting_ = false;         // a call awaits the service's answer
  std::optional<Note> queued_;   // to show once it has answered
  bool closeQueued_ = false;     // to close once it has answered
  std::optional<bool> markup_;   // whether bodies are read as markup; unknown at first
  struct Bus;
  std::unique_ptr<Bus> bus_;
};

}  // namespace mv::ui
