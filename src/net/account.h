#pragma once
// The account protocol of the service's back end: the form requests the
// client sends, the log-in over a list of log-in addresses, the values the
// log-in leaves for the rest of the program, and readers for every answer.
// Requests are plain "%s" forms without percent-encoding; user name and
// password go out in the locale's character set, the password only as MD5.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mv::net {

// ---- Values of the log-in, shared between threads (each read or written whole).

// User name and password the subscriber logged in with (UTF-8, as typed);
// the session's one copy (app/session.h), which the tunnels read too.
std::string LoginUserName();
void SetLoginUserName(std::string name);
std::string LoginPassword();
void SetLoginPassword(std::string password);
// The address that accepted the log-in; the built-in log-in address before
// any log-in. The same value as mv::addr::CurrentLoginUrl.
std::string AcceptedLoginUrl();
void SetAcceptedLoginUrl(std::string url);
// AcceptedLoginUrl cut before its last "/"; set when the main window opens.
std::string SiteBase();
void SetSiteBase(std::string base);
// Sets SiteBase from AcceptedLoginUrl and returns it.
std::string UpdateSiteBase();
// The whole text of the last accepted log-in or refresh answer.
std::string LoginAnswer();
void SetLoginAnswer(std::string answer);
bool LoginAccepted();
void SetLoginAccepted(bool accepted);
// The text after the first "|" of a refused log-in answer.
std::string LoginMessage();
void SetLoginMessage(std::string message);
// Closing the session: LoginAccepted cleared, LoginAnswer emptied.
void ClearLoginSession();

// ---- Requests (pure). `user`, `password` and `locale` are UTF-8.

inline constexpr const char* kClientVersion = "1.1.2.1231";

// MD5 of the password's bytes in the locale's character set (up to a zero
// byte), as 32 lower-case hexadecimal digits.
std::string PasswordHash(std::string_view password);

// "username=%s&password=%s&version=%s&locale=%s" (log-in and account refresh).
std::string LoginRequestBody(std::string_view user, std::string_view password, std::string_view locale);
// "username=%s&password=%s&version=%s&module=%s&locale=%s" with "userinfo".
std::string UserInfoRequestBody(std::string_view user, std::string_view password, std::string_view locale);
// "username=%s&password=%s".
std::string MessageFlagRequestBody(std::string_view user, std::string_view password);
// "username=%s&password=%s&nasip=%s&framedip=%s".
std::string KillUserRequestBody(std::string_view user, std::string_view password, std::string_view nasIp,
                                std::string_view framedIp);

// The text before the last "/", "" when there is none.
std::string SiteBaseOf(std::string_view acceptedLoginUrl);
std::string MessageFlagUrl(std::string_view siteBase);  // site base + "/winmessageflag.php"
std::string KillUserUrl(std::string_view siteBase);     // site base + "/WinClientKillUser.php"

// ---- The log-in.

// Tries the URLs of the ";"-separated list in order with the log-in request
// of LoginUserName/LoginPassword and the current language. Returns 0 when
// one accepted (LoginAccepted set, AcceptedLoginUrl that URL), 1 when the
// last one tried refused or gave an answer that could not be read, or the
// HTTP failure of the last URL tried. After a refusal whose answer holds a
// "|", LoginMessage is the text after it. Blocks; run it on a worker thread.
// Once `cancel` is requested the request in flight is abandoned and 12017
// returned, and none of the values above is written.
int LoginToServers(const std::string& urlList, std::stop_token cancel = {});

// ---- Answer readers (pure apart from the language lookups named).

// The text before the first "|"; nullopt when the answer holds none.
std::optional<std::string> AnswerHead(std::string_view answer);

struct AcceptedLoginAnswer {
  std::string userRecord;
  std::vector<std::string> serverEntries;  // cut at ";", the remainder included
};
// nullopt unless `accepted` and the answer contains "yes". The user record
// runs from the ninth character to the first "_", the server list after it.
std::optional<AcceptedLoginAnswer> ReadAcceptedLoginAnswer(std::string_view answer, bool accepted);
// The same for the shared values LoginAnswer and LoginAccepted.
std::optional<AcceptedLoginAnswer> ReadCurrentLoginAnswer();

// The value after "<key>" (key includes its ",", e.g. "srvtype,") up to the
// next "|"; nullopt when missing or empty.
std::optional<std::string> FindUserField(std::string_view record, std::string_view key);
// As FindUserField, with the text of "str_unknown" for a missing field.
std::string GetUserField(std::string_view record, std::string_view key);
// Minutes between message-flag requests: "notifyinterval," as a decimal
// number when present (else `previous`), and 3 in place of 0.
int ReadNotifyInterval(std::string_view record, int previous);

// The user record of a user-info answer whose head contains "yes".
std::optional<std::string> ReadUserInfoAnswer(std::string_view answer);
// True for a refresh answer whose head contains "yes" (it then replaces LoginAnswer).
bool IsAcceptedRefreshAnswer(std::string_view answer);
// Stores an accepted refresh answer as LoginAnswer; false drops it.
bool ApplyAccountRefreshAnswer(std::string_view answer);

// The address of the pop-up note a message-flag answer asks for, nullopt
// when it asks for none. `user` is the name as typed, `passwordMd5` the hash.
std::optional<std::string> MessageFlagPopupUrl(std::string_view answer, std::string_view siteBase,
                                               std::string_view user, std::string_view passwordMd5);

// The message of a kill-user answer: "str_kill_ok", or "str_kill_failed"
// followed by "str_kill_code_<code>"; "" when nothing is to be shown.
std::string KillUserMessage(std::string_view answer);

}  // namespace mv::net
