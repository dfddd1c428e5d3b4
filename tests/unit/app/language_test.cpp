#include <gtest/gtest.h>

#include "app/language.h"
#include "test_support.h"

namespace mv::lang {
namespace {

TEST(StringTable, ParseRules) {
  const auto t = ParseStringTable({"msg_title=A=B", "dup=first", "dup=second", "Key=upper", "key=lower",
                                   "noequals", "empty="});
  EXPECT_EQ(t.at("msg_title"), "A=B");
  EXPECT_EQ(t.at("dup"), "first");
  EXPECT_EQ(t.at("Key"), "upper");
  EXPECT_EQ(t.at("key"), "lower");
  EXPECT_EQ(t.at(""), "noequals");
  EXPECT_EQ(t.at("empty"), "");
}

TEST(StringTable, LineAndSectionLimits) {
  // One line holds at most 1023 characters: a long value is cut.
  const std::string longValue(2000, 'x');
  auto t = ParseStringTable({"k=" + longValue});
  EXPECT_EQ(t.at("k").size(), 1023u - 2u);

  // The section shares 40960 characters, terminators included: lines that no
  // longer fit are lost, the one that reaches the end is cut.
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back("k" + std::to_string(1000 + i) + "=" + std::string(495, 'v'));
  t = ParseStringTable(lines);  // each line 501 characters + terminator
  EXPECT_EQ(t.size(), 82u);     // 81 whole lines (40662) and one cut one
  EXPECT_EQ(t.count("k1080"), 1u);
  EXPECT_LT(t.at("k1081").size(), 495u);
  EXPECT_EQ(t.count("k1082"), 0u);
}

class LanguageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteBytes("language/eng.lng",
                     "[String]\nmsg_title=Notice = important\nstr_no=No\nstr_no=Second\n"
                     "[IDS]\nIDD_DIALOG_LOGIN=Log in\n1015=Servers\n1016=not found\n");
    test::WriteBytes("language/chs.lng", "\xEF\xBB\xBF[String]\nstr_no=无\n");
  }
  test::TempDir dir_;
};

TEST_F(LanguageFiles, LoadTranslateAndSwitch) {
  SetLanguage("eng");
  EXPECT_EQ(TableFilePath(), "language/eng.lng");
  EXPECT_EQ(CurrentLanguage(), "eng");
  LoadStringTable();
  EXPECT_EQ(Translate("msg_title"), "Notice = important");
  EXPECT_EQ(Translate("str_no"), "No");
  EXPECT_EQ(Translate("STR_NO"), "");
  EXPECT_EQ(Translate("missing"), "");

  SetLanguage("chs");
  EXPECT_EQ(Translate("str_no"), "No");  // nothing is loaded until asked
  LoadStringTable();
  EXPECT_EQ(Translate("str_no"), "无");

  SetLanguage("xx");  // no such table: everything translates to ""
  LoadStringTable();
  EXPECT_EQ(Translate("str_no"), "");
}

TEST_F(LanguageFiles, IdsLookupIgnoresCaseAndGivesNotFound) {
  SetLanguage("eng");
  EXPECT_EQ(LookupIds("idd_dialog_login"), "Log in");
  EXPECT_EQ(LookupIds("1015"), "Servers");
  EXPECT_EQ(LookupIds("9999"), "not found");
  EXPECT_EQ(LookupIds("IDD_DIALOG_LOGIN", 4), "Log");
}

}  // namespace
}  // namespace mv::lang
