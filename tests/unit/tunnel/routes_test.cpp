// Split routes: the routing choices of the drop-down and the route helper runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"
#include "tunnel/routes.h"

namespace mv::tunnel {
namespace {

using test::T;

// A table in which "str_pip_4" and "str_pip_5" are missing.
std::string Tr(std::string_view key) {
  const std::string k(key);
  if (k == "str_pip_4" || k == "str_pip_5" || k.rfind("str_pip_tip_4", 0) == 0) return "";
  return "<" + k + ">";
}

TEST(RouteChoices, ByRegionCode) {
  const std::string p0 = "<str_pip_0>", p1 = "<str_pip_1>", p2 = "<str_pip_2>";
  struct Case {
    std::optional<int> region;
    std::vector<std::string> items;
    int selected;
    std::string tip;
  } cases[] = {
      {std::nullopt, {p0, p1, p2, "<str_pip_3>", "", ""}, 0, "<str_pip_tip_0>"},
      {0, {p0, p1}, 1, "<str_pip_tip_1>"},
      {3, {p0, p1}, 1, "<str_pip_tip_1>"},
      {1, {p0, p1, p2}, 1, "<str_pip_tip_1>"},
      {2, {p0, p1, p2}, 1, "<str_pip_tip_1>"},
      {4, {p0, p1, p2}, 1, "<str_pip_tip_1>"},
      {5, {p0}, 0, "<str_pip_tip_0>"},
      {7, {p0}, 0, "<str_pip_tip_0>"},
      {-1, {p0}, 0, "<str_pip_tip_0>"},
  };
  for (const auto& c : cases) {
    const auto r = RouteChoicesFor(c.region, Tr);
    EXPECT_EQ(r.items, c.items) << c.region.value_or(-99);
    EXPECT_EQ(r.selected, c.selected) << c.region.value_or(-99);
    EXPECT_EQ(r.tip, c.tip) << c.region.value_or(-99);
  }
}

TEST(RouteChoices, TipAndModeOfAPickedItem) {
  EXPECT_EQ(RouteTipForItem("<str_pip_1>", Tr), "<str_pip_tip_1>");
  EXPECT_EQ(RouteTipForItem("<str_pip_3>", Tr), "<str_pip_tip_3>");
  EXPECT_EQ(RouteTipForItem("", Tr), "") << "an empty item is the missing key 4";
  EXPECT_EQ(RouteTipForItem("something else", Tr), std::nullopt);

  EXPECT_EQ(RouteModeForChoice("<str_pip_0>", Tr), kRouteNone);
  EXPECT_EQ(RouteModeForChoice("<str_pip_1>", Tr), kRouteBefore);
  EXPECT_EQ(RouteModeForChoice("<str_pip_2>", Tr), kRouteRegion);
  EXPECT_EQ(RouteModeForChoice("<str_pip_3>", Tr), kRouteNone);
}

class RoutesTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    test::WriteBytes("route/mvroute", "");
    for (const char* f : {"china.tem", "taiwan.tem", "japan.tem", "korea.tem"})
      test::WriteBytes(std::string("route/") + f, "");
  }
};

TEST_F(RoutesTest, CommandLinesOfTheTables) {
  const std::vector<std::string> addBefore = {"mvroute", "/STATIC_FILE_NAME", "addroute.tem",
                                              "/DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK"};
  AddRoutes(kRouteBefore);
  DeleteRoutes();
  const std::pair<const char*, const char*> regions[] = {
      {"中国", "china.tem"}, {"台湾", "taiwan.tem"}, {"日本", "japan.tem"}, {"韩国", "korea.tem"}};
  for (const auto& [region, file] : regions) {
    State().serverRegion.Set(region);
    AddRoutes(kRouteRegion);
  }
  const auto starts = launcher_->Starts();
  ASSERT_EQ(starts.size(), 6u);
  EXPECT_EQ(starts[0].argv, addBefore);
  EXPECT_EQ(starts[1].argv, (std::vector<std::string>{"mvroute", "/STATIC_FILE_NAME",
                                                      "delroute.tem", "/DONT_REQUIRE_URL",
                                                      "/IPHLPAPI_ACCESS_DENIED_OK"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(starts[2 + i].argv[2], regions[i].second);
  for (const auto& s : starts) {
    EXPECT_EQ(s.workingDir, std::filesystem::absolute("route").string());
    EXPECT_EQ(s.program, (std::filesystem::absolute("route") / "mvroute").string());
    EXPECT_EQ(s.stdinFd, -1);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RoutesTest, AMissingRegionTableIsShownWithEveryHashReplaced) {
  std::filesystem::remove("route/japan.tem");
  State().serverRegion.Set("日本");
  AddRoutes(kRouteRegion);
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"table japan.tem is missing; reinstall japan.tem"});
  EXPECT_TRUE(launcher_->Starts().empty());
}

TEST_F(RoutesTest, FailedStartsAreLogged) {
  State().serverRegion.Set("香港");  // no table for it: nothing to start
  AddRoutes(kRouteRegion);
  std::filesystem::remove("route/mvroute");
  AddRoutes(kRouteBefore);
  DeleteRoutes();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Add route table error _code 22", "mvroute文件不存在,请检查安装目录",
                            "Add route table error _code 2", "mvroute文件不存在,请检查安装目录",
                            "delete route table error _code 2"}));
  EXPECT_TRUE(launcher_->Starts().empty());
}

}  // namespace
}  // namespace mv::tunnel
