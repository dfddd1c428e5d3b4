#pragma once
// The one exception of the HTTP client. It never leaves the client: the two
// operations turn it into their integer result and a log line.
#include <string>

namespace mv::net {

enum HttpErrorCode : int {
  kHttpOk = 0,
  kHttpUnknown = 1,
  kHttpCloseHandle = 1001,
  kHttpSetOption = 1002,
  kHttpOpen = 1003,
  kHttpConnect = 1004,
  kHttpOpenRequest = 1005,
  kHttpAddHeader = 1006,
  kHttpSendRequest = 1007,
  kHttpRegedit = 1008,
  kHttpSetTimeout = 1009,
  kHttpCrackUrl = 1010,
  kHttpReadData = 1011,
};

// The text of a code ("Unknown Error" for codes outside the table).
const char* HttpErrorText(int code);

class CHttpException {
 public:
  CHttpException(int errorCode, unsigned windowsError);

  int ErrorCode() const { return errorCode_; }
  unsigned WindowsError() const { return windowsError_; }
  // "HTTP <text> 错误码：<error>\n", or "HTTP <text>\n" when the error is 0;
  // at most 1023 characters.
  const std::string& Message() const { return message_; }

 private:
  int errorCode_;
  unsigned windowsError_;
  std::string message_;
};

}  // namespace mv::net
