// The main window's session upkeep, web panes, pop-up notes, about box and
// settings dialogs. The window calls these at their places; they do nothing
// until those parts are filled in.
#include "ui/main_dialog.h"

namespace mv::ui {

void CTesvorClientDlg::CreateWebPanes() {}

void CTesvorClientDlg::StartSessionUpkeep() {}

void CTesvorClientDlg::StopSessionUpkeep() {}

// After a language switch: account and server list again from the back end.
void CTesvorClientDlg::RefreshAccount() {}

void CTesvorClientDlg::ResetAccountFields() {}

// The user record of the log-in answer: account fields and `accountType`.
void CTesvorClientDlg::ShowAccount(const std::string& userRecord) { (void)userRecord; }

void CTesvorClientDlg::DeletePopNote() {}

// Button 1020: force the account off-line.
void CTesvorClientDlg::OnKillButton() {}

void CTesvorClientDlg::OpenAboutBox() {}

// Button 1028.
void CTesvorClientDlg::OpenSettings() {}

// Tray command 1111.
void CTesvorClientDlg::OpenAdvancedSettings() {}

// Tray command 1080.
void CTesvorClientDlg::OpenAutoSwitchSettings() {}

}  // namespace mv::ui
