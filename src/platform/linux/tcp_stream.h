#pragma once
// One outgoing TCP connection whose every wait (name look-up, connect, send,
// receive) has a time-out and ends at once when `cancel` is requested.
// Results are the transport's error numbers (http_transport.h), 0 for done.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

struct addrinfo;

namespace mv::http {

class TcpStream {
 public:
  explicit TcpStream(std::stop_token cancel);
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves `host` (a name, a dotted IPv4 address or an IPv6 address with
  // or without brackets) and connects to the first address that answers.
  // Time-outs in milliseconds; 0 or less means no limit.
  [[nodiscard]] unsigned Open(const std::string& host, std::uint16_t port, int resolveMs, int connectMs);
  // `timeoutMs` limits each pause, not the whole transfer.
  [[nodiscard]] unsigned SendAll(std::string_view data, int timeoutMs);
  // Waits for bytes; `got` 0 means the peer closed its side.
  [[nodiscard]] unsigned Receive(char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs);

 private:
  struct Wake {
    int fd;
    void operator()() const;
  };
  // Waits until `fd` is ready for `events`; 0, kErrTimeout or kErrOperationCancelled.
  unsigned WaitFor(int fd, short events, int timeoutMs);
  [[nodiscard]] unsigned Resolve(const std::string& host, std::uint16_t port, int timeoutMs, ::addrinfo*& list);

  std::stop_token cancel_;
  int wakeFd_ = -1;
  int socket_ = -1;
  std::optional<std::stop_callback<Wake>> onCancel_;
};

}  // namespace mv::http
