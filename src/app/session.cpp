/*
 * Holds the session's user name, password and connection type in one process-wide record. A mutex
 * guards the two strings, so each getter returns a copy. The connection type is an atomic read and
 * written without that mutex, so it can change independently of the names.
 */
#include "app/session.h"

#include <atomic>
#include <mutex>

#include "platform/secret.h"

namespace mv::session {
namespace {

struct Login {
  std::mutex mutex;
  std::string userName;
  std::string password;
  std::atomic<int> connectionType{0};
};

Login& Values() {
  // The record is never deleted, so it stays valid during static destruction.
  static auto* v = new Login;  // workers may read it after static destruction began
  return *v;
}

}  // namespace

std::string UserName() {
  std::lock_guard lock(Values().mutex);
  return Values().userName;
}

std::string Password() {
  std::lock_guard lock(Values().mutex);
  return Values().password;
}

void SetUserName(std::string userName) {
  std::lock_guard lock(Values().mutex);
  Values().userName = std::move(userName);
}

void SetPassword(std::string password) {
  std::lock_guard lock(Values().mutex);
  // The old password is wiped before the new one replaces it.
  secret::Wipe(Values().password);
  Values().password = std::move(password);
}

void SetLogin(std::string userName, std::string password) {
  std::lock_guard lock(Values().mutex);
  Values().userName = std::move(userName);
  secret::Wipe(Values().password);
  Values().password = std::move(password);
}

void ClearLogin() {
  std::lock_guard lock(Values().mutex);
  Values().userName.clear();
  secret::Wipe(Values().password);
}

}  // namespace mv::session

namespace mv::session {

// This reads only the atomic, without taking the mutex.
int ConnectionType() { return Values().connectionType.load(); }
void SetConnectionType(int type) { Values().connectionType.store(type); }

}  // namespace mv::session
