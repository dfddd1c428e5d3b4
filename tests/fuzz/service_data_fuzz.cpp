// The stand-in service's data-file parser and the answers built from it.
#include <cstdint>
#include <string>

#include "backend.h"
#include "service_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Nothing about the parse is checked here; the test passes if every call below returns.
  const auto d = mv::service::ParseServiceData(text);
  mv::service::Backend backend;
  // Every parsed account gets login answers in the default locale and two named ones, then is
  // posted to the backend with its own name and password.
  for (const auto& [name, account] : d.accounts) {
    (void)mv::service::LoginAnswer(d, account);
    for (const char* locale : {"eng", "cht"}) (void)mv::service::LoginAnswer(d, account, locale);
    (void)backend.Handle(d, "POST", "/windows.php", "username=" + name + "&password=" + account.password);
  }
  (void)mv::service::MisbehaviourFor(d, "/windows.php");
  (void)backend.Handle(d, "GET", "/home.php", "");
  return 0;
}
