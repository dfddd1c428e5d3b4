/*
 * Performs the two blocking HTTP requests through the WinHttp wrapper classes. Each request sets
 * up the holder's session on first use, cracks the URL, opens a connection and a request, sends it
 * and reads the reply. Failures inside these steps arrive as CHttpException and are turned into an
 * integer result. Any other exception becomes -2.
 */
#include "net/http_client.h"

#include <ctime>

#include "app/log.h"
#include "net/http_error.h"
#include "net/url.h"
#include "net/win_http.h"

namespace mv::net {
namespace {

// Time-outs in milliseconds: 60 s to resolve, and 20 s each to connect, send and receive.
constexpr int kResolveMs = 60000;
constexpr int kConnectMs = 20000;
constexpr int kSendMs = 20000;
constexpr int kReceiveMs = 20000;

// Steps 1 to 4 of the first use of a holder: agent, proxy, open, time-outs.
WinHttpSession* SetUpSession(HttpSessionHolder& holder, const char* agent) {
  // The session is created only once per holder. A second call on the same holder keeps the first
  // agent and time-outs.
  if (!holder.Session()) {
    // The holder's stop token is passed into the session, which is how a requested cancel reaches
    // a request in flight.
    auto session = std::make_unique<WinHttpSession>(agent, holder.Cancel());
    session->Open();
    session->SetTimeouts(kResolveMs, kConnectMs, kSendMs, kReceiveMs);
    holder.Reset(std::move(session));
  }
  return holder.Session();
}

void CrackOrThrow(const std::string& url, UrlParts& parts) {
  if (const unsigned error = CrackUrl(url, parts)) throw CHttpException(kHttpCrackUrl, error);
}

// A failure whose error number is 0 must not read as success.
int ResultOf(const CHttpException& e) {
  // Each caught failure is logged once here. The Windows error number is preferred; the
  // exception's own code is used only when that number is 0.
  log::WriteLogLine(e.Message());
  return e.WindowsError() != 0 ? static_cast<int>(e.WindowsError()) : e.ErrorCode();
}

}  // namespace

HttpSessionHolder::HttpSessionHolder(std::stop_token cancel) : cancel_(std::move(cancel)) {}
HttpSessionHolder::~HttpSessionHolder() = default;
void HttpSessionHolder::Reset(std::unique_ptr<WinHttpSession> session) { session_ = std::move(session); }

int HttpPostForm(HttpSessionHolder& holder, const std::string& url, const std::string& body,
                 std::string& response) {
  try {
    WinHttpSession* session = SetUpSession(holder, kPostAgent);
    if (!session || !session->Handle()) return -1;
    UrlParts parts;
    CrackOrThrow(url, parts);
    WinHttpConnection connection(session->Handle(), parts.hostName, parts.port);
    connection.Open();
    if (!connection.Handle()) return -1;
    WinHttpRequest request(connection.Handle(), parts.urlPath, "POST", parts.secure);
    request.Open();
    if (!request.Handle()) return -1;
    request.SetHeaderAndBody("Content-Type: application/x-www-form-urlencoded", body);
    request.SendAndReceive();
    // Any other status still returns 0 and leaves response untouched, which LoginToServers then
    // reads as an empty answer.
    if (request.StatusCode() == 200) {
      request.ReadBody();
      response = request.Body();
    }
    return 0;
  } catch (const CHttpException& e) {
    return ResultOf(e);
  } catch (...) {
    return -2;
  }
}

int HttpDownloadFile(HttpSessionHolder& holder, const std::string& url, const std::string& path) {
  try {
    WinHttpSession* session = SetUpSession(holder, kDownloadAgent);
    if (!session || !session->Handle()) return -1;
    // Defeats caches between the program and the download server.
    const std::string stamped = url + "?" + std::to_string(static_cast<long long>(std::time(nullptr)));
    UrlParts parts;
    CrackOrThrow(stamped, parts);
    WinHttpConnection connection(session->Handle(), parts.hostName, parts.port);
    connection.Open();
    if (!connection.Handle()) return -1;
    FileDownloadRequest request(connection.Handle(), parts.urlPath, path, parts.secure);
    request.Open();
    if (!request.Handle()) return -1;
    request.SendAndReceive();
    // The HTTP status itself is returned, for example 404.
    if (request.StatusCode() != 200) return static_cast<int>(request.StatusCode());
    // The file could not be written, so the result is -1.
    if (!request.ReadToFile()) return -1;
    return 0;
  } catch (const CHttpException& e) {
    return ResultOf(e);
  } catch (...) {
    return -2;
  }
}

}  // namespace mv::net
