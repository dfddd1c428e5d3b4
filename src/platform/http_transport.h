#pragma once
// A blocking HTTP transport in the shape of the classic handle-based web
// interface: a session (agent, proxy, time-outs) makes connections (host and
// port), a connection makes requests, and a request is sent, answered and
// read in steps. Every failing step returns the error number that callers
// compare against; 0 means success.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace mv::http {

// Error numbers of the failing steps.
inline constexpr unsigned kErrNotEnoughMemory = 8;
inline constexpr unsigned kErrInvalidParameter = 87;
inline constexpr unsigned kErrInsufficientBuffer = 122;
inline constexpr unsigned kErrTimeout = 12002;
inline constexpr unsigned kErrInternal = 12004;
inline constexpr unsigned kErrInvalidUrl = 12005;
inline constexpr unsigned kErrUnrecognizedScheme = 12006;
inline constexpr unsigned kErrNameNotResolved = 12007;
inline constexpr unsigned kErrOperationCancelled = 12017;
inline constexpr unsigned kErrCannotConnect = 12029;
inline constexpr unsigned kErrConnectionError = 12030;
inline constexpr unsigned kErrInvalidServerResponse = 12152;
inline constexpr unsigned kErrInvalidHeader = 12153;
inline constexpr unsigned kErrRedirectFailed = 12156;
inline constexpr unsigned kErrSecureFailure = 12175;

// How the session reaches servers. `proxy` is either one server for every
// scheme ("host:port" or a URL) or a list of "scheme=server" items separated
// by ";" (schemes "http", "https", "all"). `bypass` lists the hosts reached
// directly, separated by "," ("*" for all), as in the no_proxy variable.
struct ProxySettings {
  bool named = false;  // false: direct
  std::string proxy;
  std::string bypass;
};

// Milliseconds; 0 and -1 mean no limit; other negative values are refused.
struct Timeouts {
  int resolveMs = 0;
  int connectMs = 0;
  int sendMs = 0;
  int receiveMs = 0;
};

class Request {
 public:
  virtual ~Request() = default;
  // One or more "Name: value" lines separated by CRLF.
  [[nodiscard]] virtual unsigned AddHeaders(std::string_view headers) = 0;
  // Starts the exchange; `body` is copied.
  [[nodiscard]] virtual unsigned Send(std::string_view body) = 0;
  // Waits until the final response's headers have arrived.
  [[nodiscard]] virtual unsigned ReceiveResponse() = 0;
  // Status line and header lines of the final response, each ending in CRLF,
  // followed by an empty line. Valid after ReceiveResponse.
  virtual const std::string& RawHeaders() const = 0;
  virtual unsigned StatusCode() const = 0;
  // 0 when the response names no length.
  virtual std::uint64_t ContentLength() const = 0;
  // Waits for body data; 0 bytes available means the body has ended.
  [[nodiscard]] virtual unsigned QueryDataAvailable(std::size_t& available) = 0;
  // Copies at most `size` bytes of what QueryDataAvailable announced.
  [[nodiscard]] virtual unsigned ReadData(char* buffer, std::size_t size, std::size_t& read) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // `path` may hold a query; bytes that cannot stand in a request line are
  // percent-escaped. `secure` asks for TLS.
  virtual std::unique_ptr<Request> OpenRequest(std::string_view verb, std::string_view path, bool secure,
                                               unsigned& error) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  [[nodiscard]] virtual unsigned SetTimeouts(const Timeouts& t) = 0;
  virtual std::unique_ptr<Connection> Connect(std::string_view host, std::uint16_t port, unsigned& error) = 0;
};

// A session of the system's transport. TLS peers are verified against the
// system's certificate store, or against the file named by SSL_CERT_FILE.
// Once `cancel` is requested, the session's requests are abandoned: a step
// that waits returns kErrOperationCancelled at once.
std::unique_ptr<Session> OpenSession(std::string agent, ProxySettings proxy, unsigned& error,
                                     std::stop_token cancel = {});

// Pure: the proxy server (as given in `proxy`) for requests of `scheme`,
// "" for a direct connection. The bypass list is applied by the transport.
std::string ProxyFor(const ProxySettings& proxy, std::string_view scheme);

}  // namespace mv::http
