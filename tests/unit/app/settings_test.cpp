/*
 * Tests for the settings stored in config/config.ini and config/version.ini, written under each
 * test's temporary folder. ParseDecimal's number rules feed LoadSettings, which fills a
 * MainSettings and the shared PingTries and AutoPing values, writes missing ping defaults into the
 * file and caps large values. SaveSettings then writes back, and the address tests check the
 * built-in addresses and what version.ini overrides.
 */
#include <gtest/gtest.h>

#include <climits>

#include "app/settings.h"
#include "platform/ini_store.h"
#include "test_support.h"

namespace mv::settings {
namespace {

// Leading spaces are skipped and one sign is read, then digits up to the first non-digit. "0x10"
// gives 0, and values out of range stop at INT_MAX or INT_MIN instead of wrapping.
TEST(ParseDecimal, AtoiRules) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"30", 30},   {"  42", 42},  {"-7", -7},   {"+5", 5},  {"abc", 0},        {"", 0},
      {"12abc", 12}, {"--1", 0},   {" - 1", 0},  {"0x10", 0}, {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // PingTries and AutoPing are shared values returned by reference, so they are set back to 5
    // and 1 before each test in case an earlier load changed them.
    PingTries() = 5;
    AutoPing() = 1;
  }
  test::TempDir dir_;
};

TEST_F(SettingsFile, ReadAndWriteOneKey) {
  test::WriteBytes("config/config.ini", "[Setting]\nnasip=1.2.3.4\nodd=not found\n");
  EXPECT_EQ(ReadSetting("nasip"), "1.2.3.4");
  // A stored "not found" reads as "", the same as a missing key.
  EXPECT_EQ(ReadSetting("odd"), "");
  EXPECT_EQ(ReadSetting("missing"), "");
  // Writing nullopt removes the key.
  WriteSetting("nasip", std::nullopt);
  EXPECT_EQ(ReadSetting("nasip"), "");
  WriteSetting("k", "v", "Other");
  EXPECT_EQ(ReadSetting("k", "Other"), "v");
  test::WriteBytes("config/config.ini", "[Setting]\nlong=" + std::string(1500, 'x') + "\n");
  EXPECT_EQ(ReadSetting("long").size(), 1023u);
}

TEST_F(SettingsFile, LanguageOnlyFileGetsPingDefaultsAndNothingElse) {
  test::WriteBytes("config/config.ini", "[Setting]\nlanguage=chs\n");
  MainSettings s;
  LoadSettings(s);
  // Only the two ping keys are added to the file. Switch interval 30 and skip-on-failed 1 are
  // defaults held in memory only.
  EXPECT_EQ(test::ReadBytes("config/config.ini"), "[Setting]\nlanguage=chs\nping_tries=5\nauto_ping=1\n");
  EXPECT_EQ(s.switchInterval, 30);
  EXPECT_EQ(s.skipOnFailed, 1);
  SaveSettings(0);
  EXPECT_EQ(ReadSetting("auto_ping"), "1");
  EXPECT_EQ(ReadSetting("ping_tries"), "5");
  EXPECT_EQ(ReadSetting("use_ipsec"), "0");
}

TEST_F(SettingsFile, ValuesAndEmptyKeys) {
  test::WriteBytes("config/config.ini",
                   "[Setting]\nnasip=10.0.0.1\nframedip=10.8.0.2\nworkmodel=\nswitch_interval=abc\n"
                   "skip_onfailed=0\nrmb_log=0\nloop_connect=1\nping_tries=3\nauto_ping=0\n");
  MainSettings s;
  s.workModel = 7;  // an empty value leaves the member as it is
  LoadSettings(s);
  EXPECT_EQ(s.nasIp, "10.0.0.1");
  EXPECT_EQ(s.framedIp, "10.8.0.2");
  EXPECT_EQ(s.workModel, 7);
  // "abc" parses to 0 by ParseDecimal's rules; the default of 30 is not used.
  EXPECT_EQ(s.switchInterval, 0);
  EXPECT_EQ(s.skipOnFailed, 0);
  EXPECT_EQ(s.rememberLog, 0);
  EXPECT_EQ(s.loopConnect, 1);
  EXPECT_EQ(PingTries(), 3);
  EXPECT_EQ(AutoPing(), 0);
  // A hand-edited use_ipsec is overwritten by the next exit.
  WriteSetting("use_ipsec", "1");
  SaveSettings(0);
  EXPECT_EQ(ReadSetting("use_ipsec"), "0");
}

// Values that would overflow the switch timer or hold the latency test for
// hours are taken as the largest that make sense; others as they are.
TEST_F(SettingsFile, LargeValuesAreCutToTheirLimits) {
  // 2147484 is capped while 2147483 is kept, so the interval limit is 2147483 seconds: 2147483 ×
  // 1000 = 2,147,483,000 fits an int. By the same logic, 100 is capped while 99 is kept, so the
  // tries limit is 99. Negative values pass through unchanged.
  struct Case {
    const char* interval;
    const char* tries;
    int wantInterval;
    int wantTries;
  } cases[] = {
      {"99999999999", "99999999999", kMaxSwitchIntervalSeconds, kMaxPingTries},
      {"2147484", "100", kMaxSwitchIntervalSeconds, kMaxPingTries},
      {"2147483", "99", 2147483, 99},
      {"30", "-3", 30, -3},  // a negative count still means five to the probes
      {"-5", "5", -5, 5},
  };
  for (const auto& c : cases) {
    test::WriteBytes("config/config.ini", std::string("[Setting]\nswitch_interval=") + c.interval +
                                              "\nping_tries=" + c.tries + "\n");
    MainSettings s;
    LoadSettings(s);
    EXPECT_EQ(s.switchInterval, c.wantInterval) << c.interval;
    EXPECT_EQ(PingTries(), c.wantTries) << c.tries;
  }
  // The largest interval still fits a timer in milliseconds.
  EXPECT_LE(static_cast<long long>(kMaxSwitchIntervalSeconds) * 1000, 2147483647LL);
  // Restores the shared value for the tests that follow.
  PingTries() = 5;
}

// With no version.ini, the site and ad addresses are the built-in ones and versionFileFound is
// false.
TEST(ServiceAddresses, FromVersionFile) {
  test::TempDir dir;
  const auto& builtIn = addr::BuiltInAddresses();
  auto a = addr::LoadServiceAddresses();
  EXPECT_FALSE(a.versionFileFound);
  EXPECT_EQ(a.site, builtIn.site);
  EXPECT_EQ(a.ad, builtIn.ad);

  // "?@=V" deciphers to "ab"; a value holding the missing mark is ignored.
  test::WriteBytes("config/version.ini", "[URL]\nsite=?@=V\nadURL=xadURL未知\n");
  a = addr::LoadServiceAddresses();
  EXPECT_TRUE(a.versionFileFound);
  EXPECT_EQ(a.site, "ab");
  EXPECT_EQ(a.ad, builtIn.ad);

  // With the two keys swapped, the site falls back to the built-in address while the ad address is
  // deciphered.
  test::WriteBytes("config/version.ini", "[URL]\nsite=site未知\nadURL=?@=V\n");
  a = addr::LoadServiceAddresses();
  EXPECT_EQ(a.site, builtIn.site);
  EXPECT_EQ(a.ad, "ab");
}

TEST(ServiceAddresses, BuiltInFormsAndCurrentCopies) {
  const auto& b = addr::BuiltInAddresses();
  EXPECT_TRUE(std::string(b.login).ends_with("/windows.php"));
  EXPECT_TRUE(std::string(b.version).ends_with("/version.ini"));
  EXPECT_EQ(addr::CurrentLoginUrl(), b.login);
  addr::SetCurrentSite("example.test");
  EXPECT_EQ(addr::CurrentSite(), "example.test");
  // The current site is shared state, so it is set back to the built-in one.
  addr::SetCurrentSite(b.site);
}

}  // namespace
}  // namespace mv::settings
