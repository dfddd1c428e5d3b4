/*
 * Serves a Unix stream socket at the given path from a background thread, one request per
 * connection. Each request is a four-byte big-endian length followed by that many bytes. The
 * command name and the decoded message are recorded under a mutex. The reply is length-prefixed,
 * and its "success" field is "no" for commands in the failing set and "yes" otherwise.
 */
#pragma once
// A stand-in IKE daemon control socket: answers every command with success
// (or failure for the commands named) and records what it was sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/vici.h"

namespace mv::test {

class FakeVici {
 public:
  struct Request {
    std::string command;
    platform::vici::Message message;
  };

  explicit FakeVici(std::string path, std::set<std::string> failing = {})
      : path_(std::move(path)), failing_(std::move(failing)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    // Clients may connect as soon as the constructor returns. listen has already run, and their
    // connections wait in its backlog of 8 until Serve accepts them.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeVici() {
    // The flag is set before the shutdown, which makes Serve's blocked accept4 fail so the loop
    // returns. The join comes before close, so the thread never touches a closed descriptor.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.command);
    return out;
  }

 private:
  static bool ReadN(int fd, char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::read(fd, buf + done, n - done);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char head[4];
      if (ReadN(c, head, 4)) {
        std::uint32_t n = 0;
        // Bytes 00 00 01 02 give 258.
        for (char ch : head) n = (n << 8) | static_cast<std::uint8_t>(ch);
        std::string payload(n, '\0');
        if (n >= 2 && ReadN(c, payload.data(), n)) {
          // Payload byte 0 is not looked at. Byte 1 is the name's length, and what follows the
          // name is decoded as the message, which is empty when Decode fails.
          const std::size_t nameLen = static_cast<std::uint8_t>(payload[1]);
          Request req;
          req.command = payload.substr(2, nameLen);
          req.message = platform::vici::Decode(payload.substr(2 + nameLen)).value_or(platform::vici::Message{});
          const bool fail = failing_.count(req.command) > 0;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(req));
          }
          platform::vici::Message answer;
          answer.Add("success", fail ? "no" : "yes");
          if (fail) answer.Add("errmsg", "negotiation failed");
          std::string body = std::string(1, static_cast<char>(platform::vici::kCmdResponse)) +
                             platform::vici::Encode(answer);
          std::string out;
          const auto len = static_cast<std::uint32_t>(body.size());
          for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((len >> s) & 0xFF));
          out += body;
          (void)::write(c, out.data(), out.size());
        }
      }
      ::close(c);
    }
  }

  std::string path_;
  std::set<std::string> failing_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace mv::test
