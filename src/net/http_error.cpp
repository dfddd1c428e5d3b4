/*
 * Turns the client's integer error codes into short English texts, and builds each exception's
 * message from that text plus the system error number when one is given. The message is cut to fit
 * a 1024-character buffer.
 */
#include "net/http_error.h"

#include <cstdio>

#include "platform/utf.h"

namespace mv::net {

const char* HttpErrorText(int code) {
  switch (code) {
    case kHttpOk: return "Ok";
    case kHttpCloseHandle: return "CloseHandle Error";
    case kHttpSetOption: return "Setopntion Error";
    case kHttpOpen: return "Open Error";
    case kHttpConnect: return "Connect Error";
    case kHttpOpenRequest: return "Openrequest Error";
    case kHttpAddHeader: return "Addheader Error";
    case kHttpSendRequest: return "Sendrequest Error";
    case kHttpRegedit: return "Regedit Error";
    case kHttpSetTimeout: return "SetTimeout Error";
    case kHttpCrackUrl: return "Crackurl Error";
    case kHttpReadData: return "Read Web Data Error";
    // kHttpUnknown has no case of its own, so it lands here along with every unlisted code.
    default: return "Unknown Error";
  }
}

CHttpException::CHttpException(int errorCode, unsigned windowsError)
    : errorCode_(errorCode), windowsError_(windowsError) {
  std::string text = "HTTP ";
  text += HttpErrorText(errorCode);
  if (windowsError != 0) {
    text += " 错误码：";
    text += std::to_string(windowsError);
  }
  text += '\n';
  // The message buffer holds 1024 characters with its terminator.
  message_ = utf::TruncateUtf16(text, 1023);
}

}  // namespace mv::net
