#pragma once
// The log-in run that the log-in dialog starts on a worker thread: it tries
// the newest published log-in addresses, then the current ones, and leaves
// its outcome in a `LoginJob` that the dialog polls. The worker never
// touches a window.
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/guarded.h"

namespace mv::login {

// LoginStatus values.
inline constexpr int kLoginIdle = 0;
inline constexpr int kLoginRunning = 1;
inline constexpr int kLoginAccepted = 2;
inline constexpr int kLoginRefused = 3;
inline constexpr int kLoginNetError = 4;
inline constexpr int kLoginNameNotResolved = 5;
inline constexpr int kLoginTimeOut = 6;

// Result of `LoginToServers`: 0 accepted, 1 refused, else a transport error
// number (12007 name not resolved, 12002 time-out).
int LoginStatusFromResult(int result);

// The log-in addresses published by the update check: decoded for use and
// as stored (scrambled) for writing back.
struct LoginAddresses {
  std::string current;
  std::string currentStored;
  std::string fresh;
  std::string freshStored;
};

// Logs in over a ";" list of addresses; abandons its request and writes
// nothing once `cancel` is requested.
using LoginFunction = std::function<int(const std::string& urlList, std::stop_token cancel)>;

class LoginJob {
 public:
  explicit LoginJob(LoginAddresses addresses, LoginFunction login)
      : addresses_(std::move(addresses)), login_(std::move(login)) {}

  // The worker's steps after the update check; writes the status last.
  // Once `cancel` is requested it stops where it is and writes nothing more
  // (no status, no file): whoever started it is going away.
  void Run(std::stop_token cancel = {});

  int Status() const { return status_.load(); }
  // Whether an address was tried (the back end's text belongs to this run).
  bool Tried() const { return tried_.load(); }
  // The status line text the worker asked for, once.
  std::optional<std::string> TakeStatusLine();

 private:
  void Finish(int status) { status_.store(status); }

  const LoginAddresses addresses_;
  const LoginFunction login_;
  std::atomic<int> status_{kLoginRunning};
  std::atomic<bool> tried_{false};
  Guarded<std::optional<std::string>> statusLine_;
};

}  // namespace mv::login
