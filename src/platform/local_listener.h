#pragma once
// A listening local (unix-domain) stream socket that takes short commands,
// one per line, from whoever connects: how a running program hears from a
// second start of itself. A thread of its own accepts and reads, so the
// owner only deals with complete lines.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace mv::platform {

class LocalListener {
 public:
  // Called on the listener's thread with each complete line, without its
  // line end. Never called again once the destructor has returned.
  using LineHandler = std::function<void(std::string line)>;

  struct Limits {
    // A longer line is never delivered: the peer sending it is dropped.
    std::size_t maxLine = 256;
    // More peers at once drop the one connected longest (a silent peer
    // never locks the others out).
    int maxPeers = 16;
  };

  // Listens at `path` (relative paths resolve against the current
  // directory), replacing a socket an earlier owner left there: the caller
  // holds whatever lock makes it the owner. Only this user may connect.
  // Null on failure; `error` then holds the system's error number.
  [[nodiscard]] static std::unique_ptr<LocalListener> Listen(const std::string& path, LineHandler onLine,
                                                             Limits limits, int* error = nullptr);
  [[nodiscard]] static std::unique_ptr<LocalListener> Listen(const std::string& path, LineHandler onLine,
                                                             int* error = nullptr) {
    return Listen(path, std::move(onLine), Limits{}, error);
  }

  // Stops the thread, drops every peer and removes the socket file (when it
  // is still this listener's).
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  struct Impl;

 private:
  explicit LocalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mv::platform
