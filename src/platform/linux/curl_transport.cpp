// The HTTP transport over libcurl: one easy handle per request, driven
// through a multi handle so the exchange can be taken in the same steps as
// the handle-based interface (send, receive headers, read body in chunks).
// Plain http requests that go direct take the small path of plain_http.cpp
// instead, so libcurl and its TLS stack are loaded only when a request needs
// them; MV_HTTP_TRANSPORT=curl sends every request through libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/http_text.h"
#include "platform/http_transport.h"
#include "platform/linux/http_wire.h"
#include "platform/linux/plain_http.h"

namespace mv::http {
namespace {

// Function-local static initialisation runs curl_global_init once, even under concurrent first
// calls, and caches the outcome, so a failed init is reported again on every later call rather
// than retried. OpenSession calls it early only for curl-only sessions; otherwise OpenCurlRequest
// calls it on first use.
bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Folds libcurl results into the transport's error codes. Any result not listed, including newer
// codes, becomes kErrInternal. CURLE_WRITE_ERROR lands on cancelled because a write callback that
// refuses data stops the transfer the same way an abort does.
unsigned MapCurlError(CURLcode c) {
  switch (c) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrUnrecognizedScheme;
    case CURLE_URL_MALFORMAT: return kErrInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return kErrNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kErrTimeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_PROXY: return kErrConnectionError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR: return kErrInvalidServerResponse;
    case CURLE_TOO_MANY_REDIRECTS: return kErrRedirectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return kErrSecureFailure;
    case CURLE_OUT_OF_MEMORY: return kErrNotEnoughMemory;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return kErrOperationCancelled;
    default: return kErrInternal;
  }
}

// Compares bytes through tolower on an unsigned char, so bytes above 0x7F are valid input. It only
// tests a prefix; ProxyFor adds a size check to get whole-word equality.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Drops CR and LF as well as blanks at the back, so a header line as libcurl delivers it ("Name:
// v\r\n") reduces to its text, and a bare "\r\n" reduces to empty. That is how OnHeader spots the
// blank line that ends a block.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Copied into every connection and request, so a SetTimeouts made after Connect does not reach
// connections or requests that already exist.
struct SessionConfig {
  std::string agent;
  ProxySettings proxy;
  Timeouts timeouts;
  std::string caFile;
  std::stop_token cancel;
  bool curlOnly = false;  // MV_HTTP_TRANSPORT=curl
};

// Whether a request of `scheme` to `host` goes without a proxy.
bool GoesDirect(const SessionConfig& config, std::string_view scheme, std::string_view host) {
  // Goes direct when no proxy is named, when the list holds no proxy for this scheme, or when the
  // host matches the bypass list.
  return !config.proxy.named || ProxyFor(config.proxy, scheme).empty() ||
         wire::BypassesProxy(config.proxy.bypass, host);
}

// Wakes the transfer's wait when its session is cancelled.
struct WakeUp {
  // curl_multi_wakeup makes a blocked curl_multi_poll return at once, so Pump sees stop_requested
  // without waiting out its poll time.
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

// One easy handle runs inside its own multi handle, so the caller can drive the exchange step by
// step. The required order is Init, then AddHeaders, then one Send, then ReceiveResponse, then
// QueryDataAvailable and ReadData in turns. OnHeader and OnData fill the header and body state
// from inside curl_multi_perform, which Pump calls.
class CurlRequest final : public Request {
 public:
  CurlRequest(const SessionConfig& config, std::string url, std::string verb, bool secure,
              long maxRedirects = kMaxRedirects)
      : config_(config), url_(std::move(url)), verb_(std::move(verb)), secure_(secure), maxRedirects_(maxRedirects) {}

  // Removes the easy handle from the multi handle before either is cleaned up. Both handles and
  // the header list are owned here and released only here.
  ~CurlRequest() override {
    wake_.reset();  // before the handle it wakes goes
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // The handles are made here rather than in the constructor so that a failure can be reported.
  // OpenCurlRequest turns false into kErrNotEnoughMemory.
  bool Init() {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    return easy_ && multi_;
  }

  // curl_slist_append returns null on failure and leaves the old list intact, so headers_ is
  // replaced only on success. Lines appended before a failing one stay in the list.
  unsigned AddHeaders(std::string_view headers) override {
    std::vector<std::string> lines;
    if (const unsigned e = SplitHeaderLines(headers, lines)) return e;
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(headers_, line.c_str());
      if (!next) return kErrNotEnoughMemory;
      headers_ = next;
    }
    return 0;
  }

  // Allowed once; a second call returns kErrInvalidParameter. The body is copied into body_
  // because libcurl reads CURLOPT_POSTFIELDS from that pointer during the transfer and does not
  // copy it.
  unsigned Send(std::string_view body) override {
    if (started_) return kErrInvalidParameter;
    started_ = true;
    body_.assign(body);
    // The classic interface sends neither an Accept header nor "Expect: 100-continue".
    for (const char* h : {"Accept:", "Expect:"}) {
      curl_slist* next = curl_slist_append(headers_, h);
      if (!next) return kErrNotEnoughMemory;
      headers_ = next;
    }
    const Timeouts& t = config_.timeouts;
    const std::string scheme = secure_ ? "https" : "http";
    const std::string proxy = config_.proxy.named ? ProxyFor(config_.proxy, scheme) : "";
    // Look-up and connect share one libcurl limit. It is set only when both are positive: for
    // example, 5000 + 10000 gives 15000 ms. If either is 0 or -1, no limit is set and libcurl's
    // default applies.
    const long connectMs = (t.resolveMs > 0 && t.connectMs > 0) ? static_cast<long>(t.resolveMs) + t.connectMs : 0;
    bool ok = true;
    // curl_easy_setopt is evaluated before `ok`, so every option is still applied after an earlier
    // one fails, and any single failure makes Send return kErrInternal.
    auto set = [&](CURLoption o, auto v) { ok = curl_easy_setopt(easy_, o, v) == CURLE_OK && ok; };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, config_.agent.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, maxRedirects_);
    // Always set, so libcurl never takes a proxy from the environment itself.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, config_.proxy.named ? config_.proxy.bypass.c_str() : "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A request that ends (time-out, cancel) while its name look-up still
    // waits leaves the look-up thread to end on its own, instead of waiting
    // for it: a name server that never answers would hold the caller for
    // the system's whole resolver time-out. Older libraries lack the option.
    (void)curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    // The file comes from SSL_CERT_FILE, read in OpenSession.
    if (!config_.caFile.empty()) set(CURLOPT_CAINFO, config_.caFile.c_str());
    if (connectMs > 0) set(CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (verb_ == "POST") {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, body_.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    } else if (verb_ == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (verb_ == "HEAD") {
      set(CURLOPT_NOBODY, 1L);  // else libcurl waits for the body the length announces
    } else {
      set(CURLOPT_CUSTOMREQUEST, verb_.c_str());
    }
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_HEADERFUNCTION, &CurlRequest::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlRequest::OnData);
    set(CURLOPT_WRITEDATA, this);
    if (!ok) return kErrInternal;
    // added_ is set only once the handle is in the multi handle, so ReceiveResponse refuses to
    // pump a request whose Send failed.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return kErrInternal;
    added_ = true;
    // std::stop_callback runs WakeUp immediately if the session is already cancelled. Registering
    // it only after the add means the multi handle is complete when it can first fire.
    wake_.emplace(config_.cancel, WakeUp{multi_});
    return 0;
  }

  // Pumps until OnHeader marks a final header block. If the transfer ends without one, a libcurl
  // failure goes through HeadError. A transfer that ended successfully but left no final block
  // counts as an invalid answer.
  unsigned ReceiveResponse() override {
    if (!added_) return kErrInvalidParameter;
    if (const unsigned e = Pump([this] { return headersDone_; })) return e;
    if (!headersDone_) return done_ && result_ != CURLE_OK ? HeadError() : kErrInvalidServerResponse;
    return 0;
  }

  const std::string& RawHeaders() const override { return rawHeaders_; }
  unsigned StatusCode() const override { return status_; }
  std::uint64_t ContentLength() const override { return contentLength_; }

  // Pumps only after every buffered byte has been read, clearing the buffer so it does not grow
  // across chunks. Returning 0 with available 0 means the body has ended. An error is returned
  // only when nothing is left buffered and the transfer failed, so bytes that arrived before a
  // failure are still handed out first.
  unsigned QueryDataAvailable(std::size_t& available) override {
    available = 0;
    if (!headersDone_) return kErrInvalidParameter;
    if (bufferPos_ == buffer_.size()) {
      buffer_.clear();
      bufferPos_ = 0;
      if (const unsigned e = Pump([this] { return !buffer_.empty(); })) return e;
      if (buffer_.empty() && done_ && result_ != CURLE_OK) return MapCurlError(result_);
    }
    available = buffer_.size() - bufferPos_;
    return 0;
  }

  // Never pumps. It copies at most the unread buffered bytes, so a call with nothing buffered
  // reads 0 and succeeds.
  unsigned ReadData(char* out, std::size_t size, std::size_t& read) override {
    read = std::min(size, buffer_.size() - bufferPos_);
    if (read) std::memcpy(out, buffer_.data() + bufferPos_, read);
    bufferPos_ += read;
    return 0;
  }

 private:
  // Drives the transfer until `ready` holds or it has ended. Once connected,
  // a pause longer than the send time-out (while the body goes out) or the
  // receive time-out (afterwards) ends it as timed out; the connect phase has
  // its own limit inside libcurl.
  template <typename Ready>
  unsigned Pump(Ready ready) {
    using Clock = std::chrono::steady_clock;
    // Exits as soon as `ready` holds or the transfer has ended. Callers then read result_ for the
    // outcome, since the return value only reports cancel or multi-handle failures.
    while (!ready() && !done_) {
      if (config_.cancel.stop_requested()) return kErrOperationCancelled;
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return kErrInternal;
      int left = 0;
      // Drains every queued message. Only a CURLMSG_DONE for this easy handle ends the transfer
      // and records libcurl's result.
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) break;
      const auto now = Clock::now();
      curl_off_t connectTime = 0;
      curl_off_t uploaded = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connectTime);
      curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      // The idle clock starts only once libcurl reports a connect time, so the send and receive
      // limits do not cover look-up or connect.
      if (!connected_ && connectTime > 0) {
        connected_ = true;
        lastActivity_ = now;
      }
      // Upload progress counts as activity, just like header lines and body data, which OnHeader
      // and OnData time-stamp.
      if (uploaded != uploaded_) {
        uploaded_ = uploaded;
        lastActivity_ = now;
      }
      // The send limit applies while fewer bytes than the body have gone out; the receive limit
      // applies afterwards. A request without a body is measured by the receive limit from the
      // moment it connects.
      const bool sending = uploaded < static_cast<curl_off_t>(body_.size());
      const int limit = sending ? config_.timeouts.sendMs : config_.timeouts.receiveMs;
      // The poll sleeps at most one second, and no longer than the time left before the idle
      // limit. For example, a limit of 3000 ms after 2500 ms idle gives a wait of 500.
      int wait = 1000;
      if (connected_ && limit > 0) {
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity_).count();
        if (idle >= limit) {
          done_ = true;
          // Reports the idle limit through the same result as libcurl's own time-out, so
          // MapCurlError gives kErrTimeout.
          result_ = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        wait = static_cast<int>(std::min<long long>(wait, limit - idle));
      }
      if (curl_multi_poll(multi_, nullptr, 0, wait, nullptr) != CURLM_OK) return kErrInternal;
    }
    // A cancel that arrives after `ready` already holds is not reported, so headers or data
    // already in hand are still delivered.
    return config_.cancel.stop_requested() && !ready() ? kErrOperationCancelled : 0;
  }

  // libcurl names a server's answer that is no HTTP/1.x status line an
  // unsupported protocol, and a header block beyond its limit a lack of
  // memory; for the caller both are an invalid answer.
  unsigned HeadError() const {
    // This applies only once a connection was made (connect time above 0). Response code 0 means
    // libcurl found no status line.
    long code = 0;
    curl_off_t connectTime = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connectTime);
    if (connectTime > 0 && ((result_ == CURLE_UNSUPPORTED_PROTOCOL && code == 0) || result_ == CURLE_OUT_OF_MEMORY))
      return kErrInvalidServerResponse;
    return MapCurlError(result_);
  }

  // Called for each header line of each response in the chain, including 1xx and followed
  // redirects, and for the blank line that ends each block. Only the last block that is neither
  // informational nor a followed redirect becomes the request's headers.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<CurlRequest*>(self);
    r->lastActivity_ = std::chrono::steady_clock::now();
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // A status line begins a new block, so the state left by an earlier 1xx or redirect block is
    // dropped.
    if (StartsWithNoCase(line, "HTTP/")) {
      r->block_.clear();
      r->blockHasLocation_ = false;
      r->blockLength_ = 0;
      r->headersDone_ = false;
    } else if (StartsWithNoCase(line, "location:")) {
      r->blockHasLocation_ = true;
    } else if (StartsWithNoCase(line, "content-length:")) {
      // 15 is the length of "content-length:". A value with anything but digits after trimming, or
      // an empty value, is taken as 0.
      const std::string_view v = TrimBlanks(line.substr(15));
      std::uint64_t len = 0;
      bool digits = !v.empty();
      for (const char c : v) {
        if (c < '0' || c > '9') { digits = false; break; }
        len = len * 10 + static_cast<std::uint64_t>(c - '0');
      }
      r->blockLength_ = digits ? len : 0;
    }
    if (TrimBlanks(line).empty()) {
      long code = 0;
      curl_easy_getinfo(r->easy_, CURLINFO_RESPONSE_CODE, &code);
      // The code is libcurl's parse of the current block's status line.
      const bool informational = code >= 100 && code < 200;
      // A block is skipped as a redirect only if it carries a Location header and has a code
      // libcurl follows, because libcurl goes on to the next response. For example, 302 with
      // Location is skipped, while 302 without Location becomes the final answer.
      const bool redirect = r->blockHasLocation_ &&
                            (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      if (!informational && !redirect) {
        // The stored block ends with an empty line, so rawHeaders_ ends in "\r\n\r\n" like a head
        // on the wire.
        r->rawHeaders_ = r->block_;
        r->rawHeaders_ += "\r\n";
        r->status_ = static_cast<unsigned>(code);
        r->contentLength_ = r->blockLength_;
        r->headersDone_ = true;
      }
      // The callback must return the full byte count; any other count makes libcurl abort the
      // transfer.
      return n;
    }
    // Whatever line ending libcurl delivered is replaced with exactly one CRLF.
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    r->block_.append(text);
    r->block_ += "\r\n";
    return n;
  }

  // Takes every byte offered; returning less would abort the transfer. All data from one
  // curl_multi_perform call lands in buffer_, so a chunk can be larger than one network read.
  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<CurlRequest*>(self);
    r->lastActivity_ = std::chrono::steady_clock::now();
    r->buffer_.append(data, size * count);
    return size * count;
  }

  const SessionConfig config_;
  const std::string url_;
  const std::string verb_;
  const bool secure_;
  const long maxRedirects_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  // Must stay alive and unchanged until the transfer ends, because CURLOPT_POSTFIELDS points into
  // it.
  std::string body_;
  bool started_ = false;
  bool added_ = false;
  bool done_ = false;
  // Meaningful only once done_ is set, either from libcurl's message or from Pump's own idle
  // time-out.
  CURLcode result_ = CURLE_OK;
  bool connected_ = false;
  // The upload count Pump last saw; a change counts as activity.
  curl_off_t uploaded_ = 0;
  std::chrono::steady_clock::time_point lastActivity_;
  // Header lines of the block being read, each ending in CRLF. Its status line is not stored here;
  // libcurl holds it as the response code.
  std::string block_;
  bool blockHasLocation_ = false;
  // Content-Length of the block being read. It is copied to contentLength_ only when that block
  // turns out to be final.
  std::uint64_t blockLength_ = 0;
  bool headersDone_ = false;
  std::string rawHeaders_;
  unsigned status_ = 0;
  std::uint64_t contentLength_ = 0;
  std::string buffer_;
  // Offset of the first unread byte in buffer_. The buffer is refilled only once this reaches
  // buffer_.size().
  std::size_t bufferPos_ = 0;
  // Held in an optional so it can be built only once the multi handle is in use, and reset first
  // in the destructor.
  std::optional<std::stop_callback<WakeUp>> wake_;
};

// libcurl is loaded here, by the first request that needs it.
std::unique_ptr<Request> OpenCurlRequest(const SessionConfig& config, std::string url, std::string verb, bool secure,
                                         long maxRedirects, unsigned& error) {
  // error is cleared first. A failed global init gives kErrInternal, and a failed handle
  // allocation gives kErrNotEnoughMemory; in both cases no request is returned.
  error = 0;
  if (!GlobalInit()) {
    error = kErrInternal;
    return nullptr;
  }
  auto r = std::make_unique<CurlRequest>(config, std::move(url), std::move(verb), secure, maxRedirects);
  if (!r->Init()) {
    error = kErrNotEnoughMemory;
    return nullptr;
  }
  return r;
}

// Holds one host and port. Each OpenRequest chooses between the small plain-http path and libcurl,
// based on the scheme, MV_HTTP_TRANSPORT and the proxy settings.
class CurlConnection final : public Connection {
 public:
  CurlConnection(const SessionConfig& config, std::string host, std::uint16_t port)
      : config_(config), host_(std::move(host)), port_(port) {}

  std::unique_ptr<Request> OpenRequest(std::string_view verb, std::string_view path, bool secure,
                                       unsigned& error) override {
    error = 0;
    // A blank or line break in the verb would split the request line, so such verbs are refused,
    // as is an empty one.
    if (verb.empty() || verb.find_first_of(" \r\n") != std::string_view::npos) {
      error = kErrInvalidParameter;
      return nullptr;
    }
    wire::Target target{secure, host_, port_, wire::EscapeTarget(path)};
    // Only plain http that goes direct takes the plain path. https, curl-only sessions and proxied
    // hosts use libcurl.
    if (!secure && !config_.curlOnly && GoesDirect(config_, "http", host_)) {
      PlainSettings plain;
      plain.agent = config_.agent;
      plain.timeouts = config_.timeouts;
      plain.cancel = config_.cancel;
      // Copies of the config travel with the plain request. It can then test later redirect hosts
      // for a proxy and hand a request over to libcurl after this connection is gone.
      plain.direct = [config = config_](const std::string& host) { return GoesDirect(config, "http", host); };
      plain.handover = [config = config_](const std::string& url, const std::string& verb, int redirectsLeft,
                                          unsigned& e) {
        // The handover keeps the redirect count the plain request has left. It treats the request
        // as https only when the URL begins with "https:".
        return OpenCurlRequest(config, url, verb, url.rfind("https:", 0) == 0, redirectsLeft, e);
      };
      return MakePlainRequest(std::move(plain), std::move(target), std::string(verb));
    }
    // A request that uses libcurl from the start gets the full redirect budget, and libcurl
    // follows the redirects itself.
    return OpenCurlRequest(config_, wire::UrlOf(target), std::string(verb), secure, kMaxRedirects, error);
  }

 private:
  const SessionConfig config_;
  const std::string host_;
  const std::uint16_t port_;
};

class CurlSession final : public Session {
 public:
  explicit CurlSession(SessionConfig config) : config_(std::move(config)) {}

  // -1 and 0 are accepted; only values below -1 are refused. A refused call leaves every timeout
  // unchanged, because all four are checked before any is stored.
  unsigned SetTimeouts(const Timeouts& t) override {
    for (const int v : {t.resolveMs, t.connectMs, t.sendMs, t.receiveMs})
      if (v < -1) return kErrInvalidParameter;
    config_.timeouts = t;
    return 0;
  }

  std::unique_ptr<Connection> Connect(std::string_view host, std::uint16_t port, unsigned& error) override {
    error = 0;
    // The six-character view includes the NUL, so a host with an embedded NUL is refused along
    // with blanks, line breaks, tabs and "/". Port 0 is refused as well.
    if (host.empty() || port == 0 || host.find_first_of(std::string_view(" \r\n\t/\0", 6)) != std::string_view::npos) {
      error = kErrInvalidParameter;
      return nullptr;
    }
    return std::make_unique<CurlConnection>(config_, std::string(host), port);
  }

 private:
  SessionConfig config_;
};

}  // namespace

// Reads a ';'-separated list whose entries are "scheme=proxy", "all=proxy" or a bare proxy, and
// returns the first entry of the best kind: an exact scheme match, then "all", then bare. For
// example, with "ftp=a:1; http=b:2; c:3" the scheme http gives "b:2" and https gives "c:3". It
// returns "" when nothing fits.
std::string ProxyFor(const ProxySettings& proxy, std::string_view scheme) {
  std::string_view list = proxy.proxy;
  std::string bare, all, exact;
  while (!list.empty()) {
    const auto cut = list.find(';');
    std::string_view item = TrimBlanks(list.substr(0, cut));
    list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // "http://host:port" holds no "=" before its "://"; a "scheme=" prefix does.
    const auto sep = item.find("://");
    if (eq == std::string_view::npos || (sep != std::string_view::npos && sep < eq)) {
      if (bare.empty()) bare = item;
      continue;
    }
    const std::string_view name = TrimBlanks(item.substr(0, eq));
    const std::string_view value = TrimBlanks(item.substr(eq + 1));
    // Equal sizes plus a case-blind prefix match make a whole-name match, so "https" does not
    // match an entry named "http".
    if (name.size() == scheme.size() && StartsWithNoCase(name, scheme)) {
      if (exact.empty()) exact = value;
    } else if (name.size() == 3 && StartsWithNoCase(name, "all")) {
      if (all.empty()) all = value;
    }
  }
  if (!exact.empty()) return exact;
  if (!all.empty()) return all;
  return bare;
}

std::unique_ptr<Session> OpenSession(std::string agent, ProxySettings proxy, unsigned& error,
                                     std::stop_token cancel) {
  error = 0;
  SessionConfig config;
  // Only the exact value "curl" turns on curl-only mode; any other value, or none, leaves the
  // plain path available.
  if (const char* only = std::getenv("MV_HTTP_TRANSPORT"); only && std::string_view(only) == "curl")
    config.curlOnly = true;
  // A session that will use nothing but libcurl finds out at once when it
  // cannot be loaded.
  if (config.curlOnly && !GlobalInit()) {
    error = kErrInternal;
    return nullptr;
  }
  config.agent = std::move(agent);
  config.proxy = std::move(proxy);
  config.cancel = std::move(cancel);
  // An empty SSL_CERT_FILE is ignored, leaving libcurl's default CA store.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) config.caFile = ca;
  return std::make_unique<CurlSession>(std::move(config));
}

}  // namespace mv::http
