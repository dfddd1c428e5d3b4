// The pure parts of the update: version lists, their comparison, the update list.
#include <gtest/gtest.h>

#include <set>

#include "update/version_file.h"

namespace mv::update {
namespace {

TEST(UpdateSection, FirstLineOfANameWins) {
  VersionEntries e;
  ParseUpdateSection({"a=1", "b=2=x", "a=9", "plain", "=v", std::string(1020, 'n') + "=12345"}, e);
  EXPECT_EQ(e.at("a"), "1");
  EXPECT_EQ(e.at("b"), "2=x");
  // Without "=": an empty name and the whole line; a second empty name keeps the first.
  EXPECT_EQ(e.at(""), "plain");
  // A line holds at most 1023 characters.
  EXPECT_EQ(e.at(std::string(1020, 'n')), "12");
  EXPECT_EQ(e.size(), 4u);
}

TEST(UpdateSection, SectionBufferCutsWhatDoesNotFit) {
  std::vector<std::string> lines(10, std::string(999, 'x'));  // 1000 characters each with the terminator
  const auto fit = FitSection(lines, 4096);
  ASSERT_EQ(fit.size(), 5u);  // four whole lines, the fifth cut
  EXPECT_EQ(fit[3], lines[3]);
  EXPECT_EQ(fit[4].size(), 4096u - 1 - 4000 - 1);
  EXPECT_EQ(FitSection({"a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(CompareVersions, WhatIsListed) {
  const std::set<std::string> present = {"marevo", "mvupdate", "lib.so", "data.bin", "extra.txt", "Case.txt", "blank"};
  auto exists = [&present](const std::string& n) { return present.count(n) > 0; };
  const VersionEntries current = {{"marevo", "1.0"},  {"mvupdate", "1.0"}, {"lib.so", "1.0"},   {"data.bin", "2"},
                                  {"Case.txt", "v1"}, {"blank", "3"},      {"missing.txt", "1"}};
  struct Case {
    std::string name;
    std::string fresh;
    bool listed;
    bool updater;
    std::string difference;
  };
  const Case cases[] = {
      {"lib.so", "1.0", false, false, ""},
      {"lib.so", "1.00", true, false, "1.0!=1.00\n"},  // texts, not numbers
      {"blank", "3 ", true, false, "3!=3 \n"},
      {"Case.txt", "V1", true, false, "v1!=V1\n"},
      {"missing.txt", "1", true, false, ""},  // missing locally: listed even when equal
      {"new.txt", "1", true, false, ""},      // missing and unknown
      {"extra.txt", "5", false, false, ""},   // present but not in the current list
      {"marevo", "1.0", false, false, ""},
      {"marevo", "1.1", true, false, "1.0!=1.1\n"},
      {"mvupdate", "1.1", false, true, ""},
      {"mvupdate", "1.0", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.fresh);
    const Comparison r = CompareVersions(current, {{c.name, c.fresh}}, exists);
    EXPECT_EQ(r.lines, c.listed ? std::vector<std::string>{c.name + "=" + c.fresh} : std::vector<std::string>{});
    EXPECT_EQ(r.changes, c.listed ? 1 : 0);
    EXPECT_EQ(r.updaterNeeded, c.updater);
    EXPECT_EQ(r.difference, c.difference);
  }
  // The main program is never counted missing; a missing updater is fetched by the check.
  const Comparison none = CompareVersions({}, {{"marevo", "9"}, {"mvupdate", "9"}}, [](const std::string&) { return false; });
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(none.updaterNeeded);
  // Lines come in name order, by code value.
  const Comparison order =
      CompareVersions({}, {{"b", "1"}, {"B", "1"}, {"a", "1"}}, [](const std::string&) { return false; });
  EXPECT_EQ(order.lines, (std::vector<std::string>{"B=1", "a=1", "b=1"}));
}

TEST(UpdateList, WrittenAndReadBack) {
  const std::string text = UpdateListText("XYZ", {}, {}, {});
  EXPECT_EQ(text, "[URL]\ndownloadURL=XYZ\n[UPDATE]\n");
  const std::string full = UpdateListText("XYZ", {"a=1", "sub/b=2"}, {"c=3", "a=4"}, {"old.txt", "gone=1"});
  EXPECT_EQ(full, "[URL]\ndownloadURL=XYZ\n[UPDATE]\na=1\nsub/b=2\n[ADD]\nc=3\na=4\n[DELETE]\nold.txt\ngone=1\n");
  const auto list = ParseUpdateList(full);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->downloadUrlStored, "XYZ");
  EXPECT_EQ(list->fetch, (std::vector<std::string>{"a", "sub/b", "c"}));
  EXPECT_EQ(list->remove, (std::vector<std::string>{"old.txt", "gone"}));
}

TEST(UpdateList, RefusesNamesOutsideTheProgramFolder) {
  for (const std::string bad : {"/etc/passwd=1", "../x=1", "a/../../x=1", "a//b=1", "./a=1", "=1"}) {
    EXPECT_EQ(ParseUpdateList("[URL]\ndownloadURL=X\n[UPDATE]\n" + bad + "\n"), std::nullopt) << bad;
    EXPECT_EQ(ParseUpdateList("[URL]\ndownloadURL=X\n[DELETE]\n" + bad + "\n"), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseUpdateList("[UPDATE]\na=1\n"), std::nullopt);
  EXPECT_TRUE(IsSafeRelativePath("language/eng.lng"));
  EXPECT_FALSE(IsSafeRelativePath("a\\b"));
  EXPECT_FALSE(IsSafeRelativePath("a\nb"));
}

}  // namespace
}  // namespace mv::update
