// The HTTP transport over WinHTTP itself: every step is the system call of
// the same name, and its failures are the system's own error numbers.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http_text.h"
#include "platform/http_transport.h"
#include "platform/win32/wide.h"

namespace mv::http {
namespace {

// WinHTTP's own numbers. Some implementations (wine's) let a socket error
// through; it is reported as the WinHTTP failure it stands for.
unsigned LastError() {
  // This is read before any other call can overwrite the thread's last error. Example:
  // WSAETIMEDOUT becomes kErrTimeout, and any WinHTTP code passes through unchanged.
  const DWORD e = ::GetLastError();
  switch (e) {
    case WSAETIMEDOUT: return kErrTimeout;
    case WSAECONNREFUSED: return kErrCannotConnect;
    case WSAECONNRESET:
    case WSAECONNABORTED: return kErrConnectionError;
    default: return static_cast<unsigned>(e);
  }
}

struct InternetHandleCloser {
  void operator()(HINTERNET h) const {
    if (h) ::WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

// A request whose handle a cancel may close while another thread waits in
// one of its steps: the system then ends that step, and every later step
// reports the cancel.
class WinHttpRequest final : public Request {
 public:
  // handle_ is atomic and taken with exchange, so the cancel callback and the destructor close it
  // only once between them. If a cancel was already requested, std::stop_callback runs the
  // callback at once in this constructor. Every step then reports kErrOperationCancelled.
  WinHttpRequest(HINTERNET request, std::stop_token cancel) : handle_(request), cancel_(std::move(cancel)) {
    onCancel_.emplace(cancel_, [this] {
      if (HINTERNET h = handle_.exchange(nullptr)) ::WinHttpCloseHandle(h);
    });
  }

  ~WinHttpRequest() override {
    onCancel_.reset();  // waits for a cancel that is running on another thread
    // After the reset no callback can still run, so this exchange is the last to see the handle.
    // It closes the handle unless a cancel already did.
    if (HINTERNET h = handle_.exchange(nullptr)) ::WinHttpCloseHandle(h);
  }

  unsigned AddHeaders(std::string_view headers) override {
    const HINTERNET h = Live();
    if (!h) return kErrOperationCancelled;
    // Text that holds a NUL is refused before the call. The length is given in wide characters,
    // and FLAG_ADD adds the headers.
    if (headers.find('\0') != std::string_view::npos) return kErrInvalidHeader;
    const std::wstring w = win32::Wide(headers);
    if (!::WinHttpAddRequestHeaders(h, w.c_str(), static_cast<DWORD>(w.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD))
      return Failed();
    return 0;
  }

  unsigned Send(std::string_view body) override {
    const HINTERNET h = Live();
    if (!h) return kErrOperationCancelled;
    body_.assign(body);
    // The total length equals the body's length, so the whole body goes in this call and no
    // further writes follow.
    if (!::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              body_.empty() ? WINHTTP_NO_REQUEST_DATA : body_.data(),
                              static_cast<DWORD>(body_.size()), static_cast<DWORD>(body_.size()), 0))
      return Failed();
    return 0;
  }

  unsigned ReceiveResponse() override {
    const HINTERNET h = Live();
    if (!h) return kErrOperationCancelled;
    if (!::WinHttpReceiveResponse(h, nullptr)) return Failed();
    DWORD code = 0, size = sizeof code;
    // The status is asked for as a number, and a failure here fails the step. The raw headers and
    // Content-Length below are optional; if they fail, headers_ stays empty or the length stays 0.
    if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return Failed();
    status_ = code;
    DWORD bytes = 0;
    ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (bytes > 0) {
      // The first query only yields the size in bytes. The buffer gets one wide character more
      // than that, and the result is cut back to bytes / sizeof(wchar_t) characters.
      std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
      if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
        headers_ = win32::Narrow(std::wstring_view(raw.data(), bytes / sizeof(wchar_t)));
    }
    // 32 wide characters hold any 64-bit decimal, which has at most 20 digits. lsize is counted in
    // bytes.
    wchar_t length[32] = {};
    DWORD lsize = sizeof length;
    if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length,
                              &lsize, WINHTTP_NO_HEADER_INDEX))
      contentLength_ = std::wcstoull(length, nullptr, 10);
    return 0;
  }

  const std::string& RawHeaders() const override { return headers_; }
  unsigned StatusCode() const override { return status_; }
  std::uint64_t ContentLength() const override { return contentLength_; }

  // A body that ends before its announced length was cut off: that is a
  // failed connection, not a complete answer.
  unsigned QueryDataAvailable(std::size_t& available) override {
    const HINTERNET h = Live();
    if (!h) return kErrOperationCancelled;
    DWORD n = 0;
    if (!::WinHttpQueryDataAvailable(h, &n)) return Failed();
    // Example: Content-Length 1000 with 600 bytes received and nothing more available gives
    // kErrConnectionError. With no length announced (0), nothing available just means the body has
    // ended.
    if (n == 0 && contentLength_ > 0 && received_ < contentLength_) return kErrConnectionError;
    available = n;
    return 0;
  }

  unsigned ReadData(char* buffer, std::size_t size, std::size_t& read) override {
    const HINTERNET h = Live();
    if (!h) return kErrOperationCancelled;
    DWORD n = 0;
    // Reads are capped at 1 GiB so the count fits a DWORD. The same cut-off rule as in
    // QueryDataAvailable applies.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WinHttpReadData(h, buffer, want, &n)) return Failed();
    if (n == 0 && contentLength_ > 0 && received_ < contentLength_) return kErrConnectionError;
    received_ += n;
    read = n;
    return 0;
  }

 private:
  // The stop is checked before the handle, so a step that starts after a cancel reports it even
  // while the callback is still running. Failed turns an error caused by the handle being closed
  // mid-call into kErrOperationCancelled.
  HINTERNET Live() const { return cancel_.stop_requested() ? nullptr : handle_.load(); }
  unsigned Failed() const { return cancel_.stop_requested() ? kErrOperationCancelled : LastError(); }

  std::atomic<HINTERNET> handle_;
  std::stop_token cancel_;
  // This is optional so the destructor can unregister it before it closes the handle.
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
  std::string body_;  // must live until the request is answered
  std::string headers_;
  unsigned status_ = 0;
  // 0 means no Content-Length was read, and the cut-off checks are then off.
  std::uint64_t contentLength_ = 0;
  std::uint64_t received_ = 0;
};

class WinHttpConnection final : public Connection {
 public:
  WinHttpConnection(InternetHandle connect, std::stop_token cancel)
      : connect_(std::move(connect)), cancel_(std::move(cancel)) {}

  std::unique_ptr<Request> OpenRequest(std::string_view verb, std::string_view path, bool secure,
                                       unsigned& error) override {
    if (cancel_.stop_requested()) {
      error = kErrOperationCancelled;
      return nullptr;
    }
    // A null version leaves WinHTTP's default, and secure adds WINHTTP_FLAG_SECURE for TLS. Each
    // request gets a copy of the same stop token.
    HINTERNET request(::WinHttpOpenRequest(connect_.get(), win32::Wide(verb).c_str(),
                                                win32::Wide(EscapeTarget(path)).c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
      error = LastError();
      return nullptr;
    }
    error = 0;
    return std::make_unique<WinHttpRequest>(request, cancel_);
  }

 private:
  InternetHandle connect_;
  std::stop_token cancel_;
};

class WinHttpSession final : public Session {
 public:
  WinHttpSession(InternetHandle session, std::stop_token cancel)
      : session_(std::move(session)), cancel_(std::move(cancel)) {}

  unsigned SetTimeouts(const Timeouts& t) override {
    // Values below -1 are refused before the system sees them.
    for (int v : {t.resolveMs, t.connectMs, t.sendMs, t.receiveMs})
      if (v < -1) return kErrInvalidParameter;
    if (!::WinHttpSetTimeouts(session_.get(), t.resolveMs, t.connectMs, t.sendMs, t.receiveMs)) return LastError();
    // The wait for the response's headers has a limit of its own on some
    // systems; it is the same receive limit here.
    DWORD receive = static_cast<DWORD>(t.receiveMs);
    (void)::WinHttpSetOption(session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    // The option's result is ignored, so SetTimeouts returns 0 once the four limits are set.
    return 0;
  }

  std::unique_ptr<Connection> Connect(std::string_view host, std::uint16_t port, unsigned& error) override {
    if (cancel_.stop_requested()) {
      error = kErrOperationCancelled;
      return nullptr;
    }
    // WinHttpConnect only names the server, so network errors show up later, in Send and
    // ReceiveResponse.
    InternetHandle connect(::WinHttpConnect(session_.get(), win32::Wide(host).c_str(), port, 0));
    if (!connect) {
      error = LastError();
      return nullptr;
    }
    error = 0;
    return std::make_unique<WinHttpConnection>(std::move(connect), cancel_);
  }

 private:
  InternetHandle session_;
  std::stop_token cancel_;
};

}  // namespace

// The proxy list keeps its own form ("host:port" or "scheme=host:port;...");
// WinHTTP separates bypass entries with ";".
std::unique_ptr<Session> OpenSession(std::string agent, ProxySettings proxy, unsigned& error,
                                     std::stop_token cancel) {
  std::wstring bypass = win32::Wide(proxy.bypass);
  // Example: the bypass "localhost,*.lan" becomes "localhost;*.lan". Without proxy.named, neither
  // the list nor the bypass is passed and no proxy is used; an empty bypass passes none.
  for (auto& c : bypass)
    if (c == L',') c = L';';
  const std::wstring list = win32::Wide(proxy.proxy);
  InternetHandle session(::WinHttpOpen(win32::Wide(agent).c_str(),
                                       proxy.named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       proxy.named ? list.c_str() : WINHTTP_NO_PROXY_NAME,
                                       proxy.named && !bypass.empty() ? bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    error = LastError();
    return nullptr;
  }
  error = 0;
  // The token moves into the session and is copied into every connection and request, so one stop
  // request cancels all their pending steps.
  return std::make_unique<WinHttpSession>(std::move(session), std::move(cancel));
}

}  // namespace mv::http
