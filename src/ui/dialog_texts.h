#pragma once
// Dialogs are localised by control id: every control of a template carries
// its numeric id as the dynamic property "ctrlId", and the language table's
// section "IDS" holds the dialog's caption under the dialog key and each
// control's text under its decimal id.
#include <QString>
#include <QWidget>

#include <string>

namespace mv::ui {

inline constexpr const char* kCtrlIdProperty = "ctrlId";

// The control's id, or -1 when it has none.
int ControlId(const QWidget* control);
// The first control of the window with that id, or nullptr.
QWidget* FindControl(QWidget* window, int id);

// What the control shows as its text, whatever its kind (button, label,
// group, edit); controls without a text are left alone.
void SetControlText(QWidget* control, const QString& text);
QString ControlText(const QWidget* control);

// Caption from the dialog key (followed by a blank and the suffix when there
// is one), then every control with an entry under its id. Missing entries,
// empty ones and ones reading "not found" leave the text as it is.
void ApplyDialogTexts(QWidget* window, const std::string& dialogKey, const std::string& captionSuffix = {});

}  // namespace mv::ui
