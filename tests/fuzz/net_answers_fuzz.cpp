// Every reader of back-end answers, and the URL splitter, on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/account.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace mv::net;
  (void)AnswerHead(text);
  // Each answer is read once as refused and once as accepted, so both paths of the reader meet the
  // same bytes.
  for (const bool accepted : {false, true}) {
    if (const auto a = ReadAcceptedLoginAnswer(text, accepted)) {
      // The user record is taken out of the text, so it can never be longer than it, and an
      // accepted answer needs at least one server entry.
      if (a->userRecord.size() > text.size() || a->serverEntries.empty()) std::abort();
      for (const char* key : {"username,", "srvname,", "comblimit,", "expiration,", "LastLoginTime,", "srvtype,"})
        (void)GetUserField(a->userRecord, key);
      (void)ReadNotifyInterval(a->userRecord, 0);
    }
  }
  (void)ReadUserInfoAnswer(text);
  (void)IsAcceptedRefreshAnswer(text);
  // A popup URL, when one is built, must start with the given base followed by a slash.
  if (const auto url = MessageFlagPopupUrl(text, "http://h", "u", "m"); url && url->rfind("http://h/", 0) != 0)
    std::abort();
  (void)KillUserMessage(text);
  UrlParts parts;
  if (CrackUrl(text, parts) == 0 && (parts.hostName.empty() || parts.port == 0)) std::abort();
  return 0;
}
