/*
 * Localises dialogs by control id: the caption is looked up in the IDS section under the dialog
 * key and each control's text under its decimal id. Texts are set and read through whichever
 * widget kind the control is.
 */
#include "ui/dialog_texts.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "app/language.h"

namespace mv::ui {
namespace {

constexpr std::size_t kIdsBufferChars = 4096;

// The IDS entry, or nothing when it is missing or empty.
std::optional<QString> IdsText(const std::string& key) {
  const std::string value = lang::LookupIds(key, kIdsBufferChars);
  if (value.empty() || value == lang::kNotFound) return std::nullopt;
  return QString::fromStdString(value);
}

}  // namespace

int ControlId(const QWidget* control) {
  bool ok = false;
  // A missing or non-numeric property fails toInt, and a null control leaves ok false, so both
  // give -1.
  const int id = control ? control->property(kCtrlIdProperty).toInt(&ok) : 0;
  return ok ? id : -1;
}

QWidget* FindControl(QWidget* window, int id) {
  // findChildren searches recursively, so controls inside groups and frames are found too.
  for (QWidget* w : window->findChildren<QWidget*>())
    if (ControlId(w) == id) return w;
  return nullptr;
}

void SetControlText(QWidget* control, const QString& text) {
  if (auto* b = qobject_cast<QAbstractButton*>(control)) b->setText(text);
  else if (auto* l = qobject_cast<QLabel*>(control)) l->setText(text);
  else if (auto* g = qobject_cast<QGroupBox*>(control)) g->setTitle(text);
  else if (auto* e = qobject_cast<QLineEdit*>(control)) e->setText(text);
}

QString ControlText(const QWidget* control) {
  if (auto* b = qobject_cast<const QAbstractButton*>(control)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(control)) return l->text();
  if (auto* g = qobject_cast<const QGroupBox*>(control)) return g->title();
  if (auto* e = qobject_cast<const QLineEdit*>(control)) return e->text();
  return {};
}

void ApplyDialogTexts(QWidget* window, const std::string& dialogKey, const std::string& captionSuffix) {
  if (auto caption = IdsText(dialogKey)) {
    // For example, a caption "Log in" with the suffix "(test)" becomes "Log in (test)".
    if (!captionSuffix.empty()) *caption += QLatin1Char(' ') + QString::fromStdString(captionSuffix);
    window->setWindowTitle(*caption);
  }
  for (QWidget* control : window->findChildren<QWidget*>()) {
    const int id = ControlId(control);
    // Controls without an id are skipped, but id 0 is valid and is looked up under "0".
    if (id < 0) continue;
    if (auto text = IdsText(std::to_string(id))) SetControlText(control, *text);
  }
}

}  // namespace mv::ui
