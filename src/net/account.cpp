/*
 * Holds the values a log-in leaves behind, builds the back end's form requests and runs the log-in
 * over a list of addresses. The user name, password and accepted URL are kept by the session and
 * address modules. The site base, answer and message live in function-local Guarded strings, and
 * the accepted flag is an atomic. Each request body pastes values converted to locale bytes and
 * cut at their first zero byte; the password goes out only as MD5 of those bytes. LoginToServers
 * reads the credentials once, then posts to each URL in turn and stops at the first one that
 * accepts.
 */
#include "net/account.h"

#include <atomic>

#include "app/guarded.h"
#include "app/language.h"
#include "app/log.h"
#include "app/session.h"
#include "app/settings.h"
#include "net/http_client.h"
#include "net/md5.h"
#include "platform/http_transport.h"
#include "platform/text_codec.h"

namespace mv::net {
namespace {

// Function-local statics are built on first use, so these values are ready whichever file touches
// them first.
Guarded<std::string>& Base() {
  static Guarded<std::string> v;
  return v;
}
Guarded<std::string>& Answer() {
  static Guarded<std::string> v;
  return v;
}
Guarded<std::string>& Message() {
  static Guarded<std::string> v;
  return v;
}
std::atomic<bool>& Accepted() {
  static std::atomic<bool> v{false};
  return v;
}

// A form field as "%s" pastes it: up to its first zero byte.
std::string_view CString(std::string_view s) { return s.substr(0, s.find('\0')); }

// Cuts the UTF-8 text at its first zero byte, converts it to the locale's character set, then cuts
// the converted bytes at their own first zero.
std::string Locale(std::string_view utf8) { return std::string(CString(codec::Utf8ToLocale(CString(utf8)))); }

}  // namespace

// The log-in values are the session's, held once for the program.
std::string LoginUserName() { return session::UserName(); }
void SetLoginUserName(std::string name) { session::SetUserName(std::move(name)); }
std::string LoginPassword() { return session::Password(); }
void SetLoginPassword(std::string password) { session::SetPassword(std::move(password)); }
std::string AcceptedLoginUrl() { return addr::CurrentLoginUrl(); }
void SetAcceptedLoginUrl(std::string url) { addr::SetCurrentLoginUrl(std::move(url)); }
std::string SiteBase() { return Base().Get(); }
void SetSiteBase(std::string base) { Base().Set(std::move(base)); }
std::string UpdateSiteBase() {
  std::string base = SiteBaseOf(AcceptedLoginUrl());
  Base().Set(base);
  return base;
}
std::string LoginAnswer() { return Answer().Get(); }
void SetLoginAnswer(std::string answer) { Answer().Set(std::move(answer)); }
bool LoginAccepted() { return Accepted().load(); }
void SetLoginAccepted(bool accepted) { Accepted().store(accepted); }
std::string LoginMessage() { return Message().Get(); }
void SetLoginMessage(std::string message) { Message().Set(std::move(message)); }
// LoginMessage and SiteBase keep their values when the session closes.
void ClearLoginSession() {
  Accepted().store(false);
  Answer().Set({});
}

std::string PasswordHash(std::string_view password) { return Md5Hex(Locale(password)); }

std::string LoginRequestBody(std::string_view user, std::string_view password, std::string_view locale) {
  return "username=" + Locale(user) + "&password=" + PasswordHash(password) + "&version=" + kClientVersion +
         "&locale=" + Locale(locale);
}

std::string UserInfoRequestBody(std::string_view user, std::string_view password, std::string_view locale) {
  return "username=" + Locale(user) + "&password=" + PasswordHash(password) + "&version=" + kClientVersion +
         "&module=userinfo&locale=" + Locale(locale);
}

std::string MessageFlagRequestBody(std::string_view user, std::string_view password) {
  return "username=" + Locale(user) + "&password=" + PasswordHash(password);
}

std::string KillUserRequestBody(std::string_view user, std::string_view password, std::string_view nasIp,
                                std::string_view framedIp) {
  // Unlike the user name and password, the two IP values are not converted to the locale's
  // character set; they are only cut at their first zero byte.
  return "username=" + Locale(user) + "&password=" + PasswordHash(password) + "&nasip=" +
         std::string(CString(nasIp)) + "&framedip=" + std::string(CString(framedIp));
}

std::string SiteBaseOf(std::string_view url) {
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(0, slash));
}

std::string MessageFlagUrl(std::string_view siteBase) { return std::string(siteBase) + "/winmessageflag.php"; }
std::string KillUserUrl(std::string_view siteBase) { return std::string(siteBase) + "/WinClientKillUser.php"; }

int LoginToServers(const std::string& urlList, std::stop_token cancel) {
  // The loop body runs at least once, and every path through it sets result or returns, so this -1
  // is always overwritten.
  int result = -1;
  std::size_t pos = 0;
  std::string lastAnswer;
  // The body is built once from the values at call time, so a credential change during the loop
  // does not affect this run.
  const std::string body = LoginRequestBody(LoginUserName(), LoginPassword(), lang::CurrentLanguage());
  // An empty list, or a trailing ";", yields one empty URL that is still tried.
  for (bool last = false; !last;) {
    const std::size_t cut = urlList.find(';', pos);
    last = cut == std::string::npos;
    // For "a;b": cut is 1, so "a" is tried and pos becomes 2. The next find fails, so "b" is the
    // last URL.
    const std::string url = last ? urlList.substr(pos) : urlList.substr(pos, cut - pos);
    if (!last) pos = cut + 1;

    if (cancel.stop_requested()) return static_cast<int>(http::kErrOperationCancelled);
    // Only the part of the URL before its first "." is logged.
    log::WriteLogLine("登录服务器 " + url.substr(0, url.find('.')));
    // Each URL gets a new holder, since a holder serves only one request.
    HttpSessionHolder holder(cancel);
    std::string answer;
    const int r = HttpPostForm(holder, url, body, answer);
    // A cancelled log-in leaves nothing behind: its owner is going away.
    if (cancel.stop_requested()) return static_cast<int>(http::kErrOperationCancelled);
    // lastAnswer follows every URL tried, including one whose post failed and left the answer
    // empty.
    lastAnswer = answer;
    if (r != 0) {
      result = r;
      continue;
    }
    const auto head = AnswerHead(answer);
    // A non-200 reply also lands here, because HttpPostForm then returns 0 and leaves answer
    // empty.
    if (!head) {  // empty, or no "|"
      result = 1;
      continue;
    }
    // Any answer with a "|" is stored, including a refusal, before "yes" is looked for in its
    // head.
    SetLoginAnswer(answer);
    if (head->find("yes") != std::string::npos) {
      SetLoginAccepted(true);
      SetAcceptedLoginUrl(url);
      return 0;
    }
    result = 1;
  }
  // The message is taken only when the last URL refused. A transport failure on the last URL
  // leaves LoginMessage as it was, even after earlier refusals.
  if (result == 1) {
    if (const auto bar = lastAnswer.find('|'); bar != std::string::npos) SetLoginMessage(lastAnswer.substr(bar + 1));
  }
  return result;
}

}  // namespace mv::net
