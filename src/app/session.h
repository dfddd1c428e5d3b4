#pragma once
// The user name and password of the session, held once for the whole
// program: the account requests and the tunnels read them from here. Set by
// the log-in, wiped when the session closes. Safe from any thread.
#include <string>

namespace mv::session {

std::string UserName();
std::string Password();
void SetUserName(std::string userName);
void SetPassword(std::string password);
// Both at once.
void SetLogin(std::string userName, std::string password);
// Empties both and overwrites the password's memory.
void ClearLogin();

// The connection type of the last connect (1, 3, 4 or 5; 0 none), as the
// saved log-in remembers it: set from it at log-in and by every connect.
int ConnectionType();
void SetConnectionType(int type);

}  // namespace mv::session
