/*
 * Each handle class's Open stores one transport handle or throws CHttpException with that step's
 * code. A session opens with the user's proxy, a connection opens from the session to a host and
 * port, and a request opens on the connection. A request then takes its header and body and sends
 * them. The answer is read either into memory as UTF-8 or, for a download, in order into a staged
 * file. Each public step after Open throws with kErrInvalidParameter when it finds a null handle.
 */
#include "net/win_http.h"

#include <climits>

#include "app/settings.h"
#include "platform/staged_file.h"
#include "platform/system_info.h"
#include "platform/utf.h"

namespace mv::net {

WinHttpSession::WinHttpSession(const char* agent, std::stop_token cancel) : agent_(agent), cancel_(std::move(cancel)) {
  LoadProxySettings();
}

void WinHttpSession::LoadProxySettings() {
  const sys::ProxyConfig cfg = sys::UserProxyConfig();
  // An empty proxy string means no proxy, and any earlier proxy and bypass values are cleared.
  if (cfg.proxy.empty()) {
    accessType_ = kAccessNoProxy;
    proxy_.clear();
    bypass_.clear();
    return;
  }
  proxy_ = cfg.proxy;
  bypass_ = cfg.bypass;
  accessType_ = kAccessNamedProxy;
}

void WinHttpSession::Open() {
  http::ProxySettings proxy;
  proxy.named = accessType_ == kAccessNamedProxy;
  if (proxy.named) {
    proxy.proxy = proxy_;
    proxy.bypass = bypass_;
  }
  unsigned error = 0;
  handle_ = http::OpenSession(agent_, std::move(proxy), error, cancel_);
  if (!handle_) throw CHttpException(kHttpOpen, error);
}

void WinHttpSession::SetTimeouts(int resolveMs, int connectMs, int sendMs, int receiveMs) {
  const std::string configured = settings::ReadSetting("req_timeout");
  http::Timeouts t{resolveMs, connectMs, sendMs, receiveMs};
  if (!configured.empty()) {
    // The setting is in seconds and is widened before multiplying, so the product cannot overflow
    // before it is clamped to int. "30" gives 30000 ms for all four timeouts, replacing the
    // caller's values.
    long long ms = static_cast<long long>(settings::ParseDecimal(configured)) * 1000;
    if (ms > INT_MAX) ms = INT_MAX;
    if (ms < INT_MIN) ms = INT_MIN;
    const int v = static_cast<int>(ms);
    t = {v, v, v, v};
  } else {
    settings::WriteSetting("req_timeout", std::string("20"));
  }
  // The setting is read, or written back, before this check, so a missing value is stored even
  // when the session is not open.
  if (!handle_) throw CHttpException(kHttpSetTimeout, http::kErrInvalidParameter);
  if (const unsigned error = handle_->SetTimeouts(t)) throw CHttpException(kHttpSetTimeout, error);
}

void WinHttpConnection::Open() {
  unsigned error = 0;
  // The port of the URL is honoured (https and explicit ports).
  handle_ = session_ ? session_->Connect(host_, port_, error) : nullptr;
  if (!handle_) throw CHttpException(kHttpConnect, session_ ? error : http::kErrInvalidParameter);
}

void WinHttpRequest::Open() {
  unsigned error = 0;
  handle_ = connection_ ? connection_->OpenRequest(verb_, path_, secure_, error) : nullptr;
  if (!handle_) throw CHttpException(kHttpOpenRequest, connection_ ? error : http::kErrInvalidParameter);
}

void WinHttpRequest::SetHeaderAndBody(const char* header, const std::string& body) {
  header_ = header;
  // The body counts up to its terminator, as a C string does.
  requestBody_ = body.substr(0, body.find('\0'));
  if (!handle_) throw CHttpException(kHttpAddHeader, http::kErrInvalidParameter);
  if (const unsigned error = handle_->AddHeaders(header_)) throw CHttpException(kHttpAddHeader, error);
}

void WinHttpRequest::SendAndReceive() {
  if (!handle_) throw CHttpException(kHttpSendRequest, http::kErrInvalidParameter);
  if (unsigned error = handle_->Send(requestBody_); error || (error = handle_->ReceiveResponse()))
    throw CHttpException(kHttpSendRequest, error);
  // Headers are fetched only on the first successful call; a later call on the same object keeps
  // the first headers.
  if (rawHeaders_.empty()) rawHeaders_ = handle_->RawHeaders();
  status_ = handle_->StatusCode();
  contentLength_ = handle_->ContentLength();
}

bool WinHttpRequest::ReadChunk(std::string& chunk) {
  std::size_t available = 0;
  if (const unsigned error = handle_->QueryDataAvailable(available)) throw CHttpException(kHttpReadData, error);
  if (available == 0) return false;
  chunk.assign(available, '\0');
  std::size_t read = 0;
  // A read of zero bytes after data was reported available is treated as a lost connection.
  if (const unsigned error = handle_->ReadData(chunk.data(), available, read); error || read == 0)
    throw CHttpException(kHttpReadData, error ? error : http::kErrConnectionError);
  chunk.resize(read);
  return true;
}

void WinHttpRequest::ReadBody() {
  if (!handle_) throw CHttpException(kHttpReadData, http::kErrInvalidParameter);
  std::string received;
  received.reserve(10240);
  std::string chunk;
  while (ReadChunk(chunk)) received += chunk;
  // The answer is UTF-8; what is not becomes replacement characters.
  body_ = utf::IsValidUtf8(received) ? std::move(received) : utf::Utf16ToUtf8(utf::Utf8ToUtf16(received));
}

bool FileDownloadRequest::ReadToFile() {
  if (!Handle()) throw CHttpException(kHttpReadData, http::kErrInvalidParameter);
  fs::StagedFile file(filePath_);
  if (!file.IsOpen()) return false;
  const std::uint64_t length = ContentLength();
  std::uint64_t written = 0;
  std::string chunk;
  // With a known content length the loop stops once that many bytes are written. With length 0 it
  // reads until no more data is available.
  while (!(length != 0 && written >= length)) {
    if (!ReadChunk(chunk)) break;
    // A failed write returns before Commit, so the target file is not replaced.
    if (!file.WriteAt(written, chunk.data(), chunk.size())) return false;
    written += chunk.size();
  }
  return file.Commit();
}

}  // namespace mv::net
