#pragma once
// The two blocking HTTP operations of the program. Every outcome is an
// integer: 0 success; for downloads an HTTP status other than 200; -1 a
// handle that did not open or a target file that could not be written; -2 an
// unexpected failure; otherwise the transport's error number (12002 time-out,
// 12007 name not resolved, 12029 cannot connect, ...). Each failure of a step
// also writes one line to the program log.
#include <memory>
#include <stop_token>
#include <string>

namespace mv::net {

class WinHttpSession;

// Owns the session of one request. Make a fresh holder for every request
// and never share one between threads. A request of a holder whose `cancel`
// is requested is abandoned at once and fails with 12017.
class HttpSessionHolder {
 public:
  explicit HttpSessionHolder(std::stop_token cancel = {});
  ~HttpSessionHolder();
  HttpSessionHolder(const HttpSessionHolder&) = delete;
  HttpSessionHolder& operator=(const HttpSessionHolder&) = delete;

  // Null until the first operation has set the session up.
  WinHttpSession* Session() const { return session_.get(); }
  void Reset(std::unique_ptr<WinHttpSession> session);
  const std::stop_token& Cancel() const { return cancel_; }

 private:
  std::stop_token cancel_;
  std::unique_ptr<WinHttpSession> session_;
};

// The agents of the two operations.
inline constexpr const char* kPostAgent = "marevo";
inline constexpr const char* kDownloadAgent =
    "Mozilla/5.0 (Windows NT 5.1) AppleWebKit/535.1 (KHTML, like Gecko) Chrome/14.0.835.202 Safari/535.1";

// POSTs `body` (form text, sent as given up to its first zero byte). The
// answer is assigned to `response` only when the status is 200 and the body
// was read; any other status returns 0 and leaves `response` as it was.
int HttpPostForm(HttpSessionHolder& holder, const std::string& url, const std::string& body,
                 std::string& response);

// GETs `url` + "?<seconds since 1970>" into the file `path`. The file is
// written under a temporary name and renamed when complete; a non-200 status
// (returned as the result) or any failure leaves `path` untouched.
int HttpDownloadFile(HttpSessionHolder& holder, const std::string& url, const std::string& path);

}  // namespace mv::net
