// Readers of the back end's answers. An answer is a head, a "|" and a rest;
// every reader drops an answer without "|".
#include "app/language.h"
#include "app/settings.h"
#include "net/account.h"

namespace mv::net {
namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Byte offset after `units` UTF-16 code units of UTF-8 text (the answer's
// character positions count as the original's wide characters did).
std::size_t OffsetOfUnits(std::string_view text, std::size_t units) {
  // Walks the text by the lead byte of each character. Bytes F0–F7 start 4-byte characters that
  // count 2 units; E0 and above start 3 bytes, C0 and above start 2 bytes, and these count 1 unit;
  // any other byte counts 1.
  std::size_t i = 0;
  std::size_t counted = 0;
  while (i < text.size() && counted < units) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::size_t width = 1;
    if (b >= 0xF0 && b < 0xF8) len = 4, width = 2;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    if (len > 1) {
      // Only a whole, well-formed sequence counts as one character.
      std::size_t k = 1;
      while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
      // A cut-short sequence consumes only its valid bytes and counts as 1 unit.
      if (k < len) len = k, width = 1;
    }
    // A 2-unit character is never split. With 8 units asked for after 7 ASCII bytes and then a
    // 4-byte character, the walk stops at offset 7.
    if (width == 2 && counted + 2 > units) break;
    i += len;
    counted += width;
  }
  return i;
}

}  // namespace

std::optional<std::string> AnswerHead(std::string_view answer) {
  const auto bar = answer.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::string(answer.substr(0, bar));
}

std::optional<AcceptedLoginAnswer> ReadAcceptedLoginAnswer(std::string_view answer, bool accepted) {
  // "yes" may appear anywhere in the answer, and no "|" is required here.
  if (!accepted || !Contains(answer, "yes")) return std::nullopt;
  AcceptedLoginAnswer out;
  const auto underscore = answer.find('_');
  // Skips 8 units. For "abcdefghUSER_s1;s2", start is 8 and the underscore is at 12, so the record
  // is "USER" and the servers are "s1" and "s2".
  const std::size_t start = OffsetOfUnits(answer, 8);
  // An underscore at or before start leaves the user record empty.
  if (underscore != std::string_view::npos && underscore > start)
    out.userRecord = std::string(answer.substr(start, underscore - start));
  // Without any "_", the whole answer is split as the server list.
  std::string_view servers = underscore == std::string_view::npos ? answer : answer.substr(underscore + 1);
  // At least one entry is always produced, and a trailing ";" adds an empty last entry.
  while (true) {
    const auto cut = servers.find(';');
    out.serverEntries.emplace_back(servers.substr(0, cut));
    if (cut == std::string_view::npos) break;
    servers.remove_prefix(cut + 1);
  }
  return out;
}

std::optional<AcceptedLoginAnswer> ReadCurrentLoginAnswer() {
  return ReadAcceptedLoginAnswer(LoginAnswer(), LoginAccepted());
}

std::optional<std::string> FindUserField(std::string_view record, std::string_view key) {
  const auto at = record.find(key);
  // An empty key gives nullopt, although find would match it at 0.
  if (key.empty() || at == std::string_view::npos) return std::nullopt;
  // Only the first match counts, even one inside a longer key. For example, "a,1|srvtype,2|" with
  // "srvtype," gives "2".
  std::string_view value = record.substr(at + key.size());
  value = value.substr(0, value.find('|'));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string GetUserField(std::string_view record, std::string_view key) {
  if (auto v = FindUserField(record, key)) return std::move(*v);
  return lang::Translate("str_unknown");
}

int ReadNotifyInterval(std::string_view record, int previous) {
  int interval = previous;
  // A field that is present but empty is nullopt, so previous is kept.
  if (const auto v = FindUserField(record, "notifyinterval,")) interval = settings::ParseDecimal(*v);
  // A 0, whether it comes from previous or from the field, becomes 3.
  return interval == 0 ? 3 : interval;
}

std::optional<std::string> ReadUserInfoAnswer(std::string_view answer) {
  const auto head = AnswerHead(answer);
  if (!head || !Contains(*head, "yes")) return std::nullopt;
  // Returns the whole answer, head and "|" included.
  return std::string(answer);
}

bool IsAcceptedRefreshAnswer(std::string_view answer) {
  const auto head = AnswerHead(answer);
  return head && Contains(*head, "yes");
}

bool ApplyAccountRefreshAnswer(std::string_view answer) {
  if (!IsAcceptedRefreshAnswer(answer)) return false;
  SetLoginAnswer(std::string(answer));
  return true;
}

std::optional<std::string> MessageFlagPopupUrl(std::string_view answer, std::string_view siteBase,
                                               std::string_view user, std::string_view passwordMd5) {
  const auto bar = answer.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view notify = answer.substr(0, bar);
  const std::string_view message = answer.substr(bar + 1);
  // The head is checked first. For "true,notify,p.php" the address is siteBase +
  // "/p.php?type=notify&username=…&password=…". If the head holds "true," but no "notify,", the
  // result is nullopt and the message part is never checked.
  if (Contains(notify, "true,")) {
    const auto at = notify.find("notify,");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string page(notify.substr(at + 7));
    return std::string(siteBase) + "/" + page + "?type=notify&username=" + std::string(user) +
           "&password=" + std::string(passwordMd5);
  }
  // The 4 characters of "msg," are skipped, and the rest becomes the page path with no user or
  // password appended.
  if (Contains(message, "true,")) {
    const auto at = message.find("msg,");
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(siteBase) + "/" + std::string(message.substr(at + 4));
  }
  return std::nullopt;
}

std::string KillUserMessage(std::string_view answer) {
  const auto bar = answer.find('|');
  if (bar == std::string_view::npos) return {};
  const std::string_view head = answer.substr(0, bar);
  // "1" is checked before "0", so a head holding both reports success.
  if (Contains(head, "1")) return lang::Translate("str_kill_ok");
  // The code is everything after the "|". For example, "0|5" gives str_kill_failed followed by
  // str_kill_code_5.
  if (Contains(head, "0"))
    return lang::Translate("str_kill_failed") +
           lang::Translate("str_kill_code_" + std::string(answer.substr(bar + 1)));
  return {};
}

}  // namespace mv::net
