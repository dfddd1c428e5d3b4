/*
 * Tests the mapping from locale names to locale ids, the system locale id read from the
 * environment with LC_ALL ahead of LANG, and the proxy settings read from the proxy environment
 * variables, each set through ScopedEnv for the test's scope.
 */
#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "test_support.h"

namespace mv::sys {
namespace {

TEST(LocaleId, MapsLocaleNames) {
  struct Case {
    const char* name;
    unsigned id;
  } cases[] = {
      {"zh_TW.UTF-8", 1028}, {"zh_HK", 1028}, {"en_US.UTF-8", 1033}, {"zh_CN.GB18030", 2052},
      {"zh_SG", 2052},       {"ja_JP.UTF-8", 1041}, {"C", 0},      {"", 0},
      {"POSIX", 0},          {"de_DE@euro", 1031},
  };
  // Only language and territory count. A charset after "." or a modifier after "@" leaves the id
  // alone, zh_HK shares zh_TW's id, zh_SG shares zh_CN's, and C, POSIX and empty all give 0.
  for (const auto& c : cases) EXPECT_EQ(LocaleIdFromName(c.name), c.id) << c.name;
}

TEST(LocaleId, LcAllWinsOverLang) {
  test::ScopedEnv all("LC_ALL", "zh_CN.UTF-8"), msg("LC_MESSAGES", nullptr), lang("LANG", "en_US.UTF-8");
  EXPECT_EQ(SystemLocaleId(), 2052u);
  // With LC_ALL given nullptr and LC_MESSAGES given nullptr too, LANG decides, and en_US gives
  // 1033.
  test::ScopedEnv none("LC_ALL", nullptr);
  EXPECT_EQ(SystemLocaleId(), 1033u);
}

TEST(Proxy, ComesFromTheEnvironment) {
  test::ScopedEnv a("http_proxy", nullptr), b("HTTP_PROXY", nullptr), c("https_proxy", nullptr),
      d("HTTPS_PROXY", nullptr), e("all_proxy", nullptr), f("ALL_PROXY", nullptr), g("no_proxy", nullptr),
      h("NO_PROXY", nullptr);
  EXPECT_EQ(UserProxyConfig().proxy, "");
  {
    test::ScopedEnv p("http_proxy", "http://127.0.0.1:3128"), n("no_proxy", "localhost");
    EXPECT_EQ(UserProxyConfig().proxy, "http://127.0.0.1:3128");
    EXPECT_EQ(UserProxyConfig().bypass, "localhost");
  }
  // Upper-case HTTP_PROXY is read as well. With both an http and an https proxy, the result names
  // each scheme, as in "http=p1:1;https=p2:2".
  test::ScopedEnv p("HTTP_PROXY", "p1:1"), s("https_proxy", "p2:2");
  EXPECT_EQ(UserProxyConfig().proxy, "http=p1:1;https=p2:2");
}

}  // namespace
}  // namespace mv::sys
