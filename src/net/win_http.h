#pragma once
// The handle classes of the HTTP client. Each owns one handle of the
// transport, opens it in `Open` and raises its own error code when a step
// fails. Objects nest strictly: session outlives connection outlives request.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "net/http_error.h"
#include "net/url.h"
#include "platform/http_transport.h"

namespace mv::net {

// Abstract owner of one transport handle (null while not open).
template <typename Native>
class WinHttpHandle {
 public:
  WinHttpHandle(const WinHttpHandle&) = delete;
  WinHttpHandle& operator=(const WinHttpHandle&) = delete;

  virtual void Open() = 0;
  Native* Handle() const { return handle_.get(); }
  // Closes a handle that is open; the field is null afterwards.
  void Close() { handle_.reset(); }

 protected:
  WinHttpHandle() = default;
  // Objects are always destroyed through their own type.
  ~WinHttpHandle() { Close(); }
  std::unique_ptr<Native> handle_;
};

// Access types of a session.
inline constexpr std::uint32_t kAccessNoProxy = 1;
inline constexpr std::uint32_t kAccessNamedProxy = 3;

class WinHttpSession final : public WinHttpHandle<http::Session> {
 public:
  // Stores the agent and loads the user's proxy settings; `cancel` abandons
  // the session's requests.
  explicit WinHttpSession(const char* agent, std::stop_token cancel = {});
  ~WinHttpSession() { Close(); }

  // Raises 1003.
  void Open() override;
  // The caller's values, or all four set to `req_timeout` seconds when that
  // setting is present; a missing setting is written back as "20". Raises 1009.
  void SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs);

  std::uint32_t AccessType() const { return accessType_; }
  const std::string& ProxyServer() const { return proxy_; }
  const std::string& ProxyBypass() const { return bypass_; }

 private:
  void LoadProxySettings();

  const char* agent_;
  std::stop_token cancel_;
  std::uint32_t accessType_ = kAccessNoProxy;
  std::string proxy_;
  std::string bypass_;
};

class WinHttpConnection final : public WinHttpHandle<http::Connection> {
 public:
  WinHttpConnection(http::Session* session, const std::string& host, std::uint16_t port)
      : session_(session), host_(host), port_(port) {}
  ~WinHttpConnection() { Close(); }
  // Raises 1004.
  void Open() override;

 private:
  http::Session* session_;
  std::string host_;
  std::uint16_t port_;
};

class WinHttpRequest : public WinHttpHandle<http::Request> {
 public:
  WinHttpRequest(http::Connection* connection, const std::string& path, const char* verb, bool secure)
      : connection_(connection), path_(path), verb_(verb), secure_(secure) {}
  ~WinHttpRequest() { Close(); }

  // Raises 1005.
  void Open() override;
  // Records the header and the body (up to its first zero byte) and adds the
  // header. Raises 1006.
  void SetHeaderAndBody(const char* header, const std::string& body);
  // Sends and waits for the response; then reads the raw headers, the status
  // and the content length. Raises 1007.
  void SendAndReceive();
  // Reads the whole body. Raises 1011.
  void ReadBody();

  std::uint32_t StatusCode() const { return status_; }
  std::uint64_t ContentLength() const { return contentLength_; }
  const std::string& RawHeaders() const { return rawHeaders_; }
  // UTF-8; invalid sequences become U+FFFD.
  const std::string& Body() const { return body_; }

 protected:
  // One chunk of what is available; false at the end of the body. Raises 1011.
  bool ReadChunk(std::string& chunk);

 private:
  http::Connection* connection_;
  std::string path_;
  const char* verb_;
  bool secure_;
  std::string header_;
  std::string requestBody_;
  std::string rawHeaders_;
  std::string body_;
  std::uint32_t status_ = 0;
  std::uint64_t contentLength_ = 0;
};

class FileDownloadRequest final : public WinHttpRequest {
 public:
  FileDownloadRequest(http::Connection* connection, const std::string& path, const std::string& filePath,
                      bool secure)
      : WinHttpRequest(connection, path, "GET", secure), filePath_(filePath) {}

  // Writes the body under a temporary name and renames it over the target
  // once complete. False when the file cannot be written. Raises 1011.
  bool ReadToFile();

 private:
  std::string filePath_;
};

}  // namespace mv::net
