// Split routes: the routing choices of the drop-down and the route helper runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "engine_fixture.h"
#include "platform/tunnel_tools.h"
#include "tunnel/routes.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::T;

// A table in which "str_pip_4" and "str_pip_5" are missing.
std::string Tr(std::string_view key) {
  // Tr stands in for the language table. Each key comes back wrapped in angle brackets, so a test
  // can see which key was used. The exceptions are items 4 and 5 and any tip key starting
  // "str_pip_tip_4", which come back empty, as if untranslated.
  const std::string k(key);
  if (k == "str_pip_4" || k == "str_pip_5" || k.rfind("str_pip_tip_4", 0) == 0) return "";
  return "<" + k + ">";
}

// Each case maps a region code, or none, to the offered items, the preselected index and its tip.
// With no region, all six items are offered, two of them empty, and item 0 is chosen. Codes 0 and
// 3 give two items and codes 1, 2 and 4 give three, each with item 1 chosen. Codes 5, 7 and -1
// give only item 0. value_or(-99) labels the no-region case in failure messages.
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

// An item is matched back to its key by its translated text. An empty item counts as key 4, whose
// tip Tr also blanks. Text that matches no key gives nullopt rather than an empty tip.
TEST(RouteChoices, TipAndModeOfAPickedItem) {
  EXPECT_EQ(RouteTipForItem("<str_pip_1>", Tr), "<str_pip_tip_1>");
  EXPECT_EQ(RouteTipForItem("<str_pip_3>", Tr), "<str_pip_tip_3>");
  EXPECT_EQ(RouteTipForItem("", Tr), "") << "an empty item is the missing key 4";
  EXPECT_EQ(RouteTipForItem("something else", Tr), std::nullopt);

  EXPECT_EQ(RouteModeForChoice("<str_pip_0>", Tr), kRouteNone);
  EXPECT_EQ(RouteModeForChoice("<str_pip_1>", Tr), kRouteBefore);
  EXPECT_EQ(RouteModeForChoice("<str_pip_2>", Tr), kRouteRegion);
  // Item 3 gives no routes, the same as item 0.
  EXPECT_EQ(RouteModeForChoice("<str_pip_3>", Tr), kRouteNone);
}

// The engine's own handle to a process the test keeps and ends itself.
std::unique_ptr<platform::Process> HandleTo(std::shared_ptr<test::FakeProcess> process) {
  // Handle forwards each call to the shared FakeProcess. The engine can own and destroy the
  // unique_ptr while the test keeps the same process to end it or count its terminations.
  struct Handle final : platform::Process {
    std::shared_ptr<test::FakeProcess> p;
    pid_t Pid() const override { return p->Pid(); }
    std::optional<int> TryExitCode() override { return p->TryExitCode(); }
    int Wait() override { return p->Wait(); }
    std::optional<int> WaitFor(std::chrono::milliseconds t) override { return p->WaitFor(t); }
    bool Terminate() override { return p->Terminate(); }
  };
  auto handle = std::make_unique<Handle>();
  handle->p = std::move(process);
  return handle;
}

class RoutesTest : public test::EngineTest {
 protected:
  // Empty files for the system helper and the four region tables are written under route/, so no
  // start is refused for a missing file. Tests remove one to reach that path.
  void SetUp() override {
    EngineTest::SetUp();
    test::WriteBytes("route/" + platform::routes::SystemHelper().file, "");
    for (const char* f : {"china.tem", "taiwan.tem", "japan.tem", "korea.tem"})
      test::WriteBytes(std::string("route/") + f, "");
  }
};

// Six runs are queued: the add before the tunnel, the delete, and one region add for each name,
// with each region text picking its table. The add passes both trailing flags as one word, while
// the delete passes them as two.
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
  ASSERT_TRUE(WaitForWorkers(5s));
  const auto starts = launcher_->Starts();
  ASSERT_EQ(starts.size(), 6u);
  EXPECT_EQ(starts[0].argv, addBefore);
  EXPECT_EQ(starts[1].argv, (std::vector<std::string>{"mvroute", "/STATIC_FILE_NAME",
                                                      "delroute.tem", "/DONT_REQUIRE_URL",
                                                      "/IPHLPAPI_ACCESS_DENIED_OK"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(starts[2 + i].argv[2], regions[i].second);
  // Every run starts in the absolute route folder, runs mvroute from there, and gets no stdin
  // (-1).
  for (const auto& s : starts) {
    EXPECT_EQ(s.workingDir, std::filesystem::absolute("route").string());
    EXPECT_EQ(s.program, (std::filesystem::absolute("route") / "mvroute").string());
    EXPECT_EQ(s.stdinFd, -1);
  }
  EXPECT_TRUE(LogLines().empty());
}

// The missing file's name fills each placeholder of the message, twice here, and nothing is
// started.
TEST_F(RoutesTest, AMissingRegionTableIsShownWithEveryHashReplaced) {
  std::filesystem::remove("route/japan.tem");
  State().serverRegion.Set("日本");
  AddRoutes(kRouteRegion);
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"table japan.tem is missing; reinstall japan.tem"});
  EXPECT_TRUE(launcher_->Starts().empty());
}

// A region with no table logs code 22 and the missing-helper line while mvroute still exists. Once
// mvroute is removed, both the add and the delete log code 2, and only the add repeats the
// missing-helper line. The launcher is never reached.
TEST_F(RoutesTest, FailedStartsAreLogged) {
  State().serverRegion.Set("香港");  // no table for it: nothing to start
  AddRoutes(kRouteRegion);
  ASSERT_TRUE(WaitForWorkers(5s));
  std::filesystem::remove("route/mvroute");
  AddRoutes(kRouteBefore);
  DeleteRoutes();
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Add route table error _code 22", "mvroute文件不存在,请检查安装目录",
                            "Add route table error _code 2", "mvroute文件不存在,请检查安装目录",
                            "delete route table error _code 2"}));
  EXPECT_TRUE(launcher_->Starts().empty());
}

// A delete asked for while the add before it still runs must not overtake
// it: it would count routes that are not there yet as done, and the add
// would then carry on. Neither caller waits.
TEST_F(RoutesTest, ADeleteAskedForDuringAnAddRunsAfterIt) {
  // The first add runs until the test ends it; the engine waits on its own
  // handle to it.
  auto add = std::make_shared<test::FakeProcess>(0, true);
  // exchange(true) returns false only once, so only the first addroute.tem start gets the held
  // process. Every other start gets a FakeProcess that has already ended.
  auto handedOut = std::make_shared<std::atomic<bool>>(false);
  launcher_->makeProcess = [add, handedOut](const platform::LaunchOptions& launch) -> std::unique_ptr<platform::Process> {
    if (launch.argv.at(2) != "addroute.tem" || handedOut->exchange(true)) return std::make_unique<test::FakeProcess>();
    return HandleTo(add);
  };
  AddRoutes(kRouteBefore);
  // Waiting for that first start ensures the add is running, not just queued, when the delete and
  // the region add are asked for.
  ASSERT_TRUE(test::Eventually([&] { return launcher_->Starts().size() == 1; }, 5s));
  DeleteRoutes();
  State().serverRegion.Set("日本");
  AddRoutes(kRouteRegion);
  // Both returned at once; the add still runs, so nothing else has started.
  EXPECT_EQ(launcher_->Starts().size(), 1u);
  // Ending the add frees the queue, and the remaining runs then start in the order they were
  // called.
  add->End(0);
  ASSERT_TRUE(WaitForWorkers(5s));
  std::vector<std::string> tables;
  for (const auto& s : launcher_->Starts()) tables.push_back(s.argv.at(2));
  EXPECT_EQ(tables, (std::vector<std::string>{"addroute.tem", "delroute.tem", "japan.tem"}));
}

// A helper run that never ends is stopped after its time, so the tables
// queued behind it still run; the log says which run was stopped.
TEST_F(RoutesTest, AHelperRunThatHangsIsStoppedAndTheNextTableRuns) {
  // Whichever start comes first gets the hung process. The wait is 30 s because the run is only
  // stopped after its 5 s limit.
  auto hung = std::make_shared<test::FakeProcess>(0, true);
  auto handedOut = std::make_shared<std::atomic<bool>>(false);
  launcher_->makeProcess = [hung, handedOut](const platform::LaunchOptions&) -> std::unique_ptr<platform::Process> {
    if (handedOut->exchange(true)) return std::make_unique<test::FakeProcess>();
    return HandleTo(hung);
  };
  State().serverRegion.Set("中国");
  AddRoutes(kRouteRegion);
  DeleteRoutes();
  ASSERT_TRUE(WaitForWorkers(30s));
  // The hung run must be terminated exactly once.
  EXPECT_EQ(hung->Terminations(), 1);
  // The table is the word after the flag that names it, whatever the helper.
  std::vector<std::string> tables;
  for (const auto& s : launcher_->Starts()) {
    // The table is taken as the word after /STATIC_FILE_NAME rather than at a fixed index, and is
    // "" when the flag or its word is missing.
    const auto flag = std::find(s.argv.begin(), s.argv.end(), "/STATIC_FILE_NAME");
    tables.push_back(flag != s.argv.end() && flag + 1 != s.argv.end() ? *(flag + 1) : "");
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"china.tem", "delroute.tem"}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{platform::routes::SystemHelper().logName +
                                                 ": china.tem: no end after 5 s, stopped"});
}

// RecordDefaultRoute notes the default route as it is now. The later change of route must not
// reach the helper. An empty gateway is passed as "none", and with nothing noted no flags follow.
TEST_F(RoutesTest, TheHelperGetsTheDefaultRouteFromBeforeTheTunnel) {
  struct Case {
    std::optional<platform::NetInterfaces::DefaultRoute> before;
    std::vector<std::string> flags;
  } cases[] = {
      {platform::NetInterfaces::DefaultRoute{"192.0.2.1", "eth0"},
       {"/DEFAULT_GATEWAY", "192.0.2.1", "/DEFAULT_INTERFACE", "eth0"}},
      {platform::NetInterfaces::DefaultRoute{"", "wwan0"}, {"/DEFAULT_GATEWAY", "none", "/DEFAULT_INTERFACE", "wwan0"}},
      {std::nullopt, {}},  // none noted: the helper looks it up itself
  };
  for (const auto& c : cases) {
    interfaces_->SetDefaultRoute(c.before);
    RecordDefaultRoute();
    // The tunnel replaces the default route; the noted one still counts.
    interfaces_->SetDefaultRoute(platform::NetInterfaces::DefaultRoute{"", "marevo0"});
    DeleteRoutes();
    ASSERT_TRUE(WaitForWorkers(5s));
    const auto argv = launcher_->Starts().back().argv;
    // The delete's first five words are fixed, so any default-route flags start at argv[5].
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 5, argv.end()), c.flags);
  }
}

// Each case gives what the helper writes to stdout and its exit code. Each output line is logged
// with the "mvroute: " prefix. Status 1 with output logs only those lines, status 2 with no output
// logs the table and status, and 0 with nothing said logs nothing.
TEST_F(RoutesTest, WhatTheHelperReportsOfItsFailuresReachesTheErrorLog) {
  struct Case {
    std::string says;
    int exitCode;
    std::vector<std::string> logged;
  } cases[] = {
      {"", 0, {}},
      {"china.tem: 1.0.1.0/24: no default route\nchina.tem: 1.0.2.0/23: no default route\n", 1,
       {"mvroute: china.tem: 1.0.1.0/24: no default route", "mvroute: china.tem: 1.0.2.0/23: no default route"}},
      {"", 2, {"mvroute: china.tem: exit status 2"}},
  };
  State().serverRegion.Set("中国");
  for (const auto& c : cases) {
    // Clearing the log keeps each case's expected lines apart from the previous case's.
    log::ResetLog();
    // Both hooks capture c by reference. That holds because WaitForWorkers lets the run end before
    // the loop moves to the next case. The output is written into the helper's stdout descriptor
    // during Start, before its process is handed back.
    launcher_->onStart = [&c](const platform::LaunchOptions& launch) {
      ASSERT_GE(launch.stdoutFd, 0) << "the helper's output is taken in";
      ASSERT_TRUE(platform::WriteAll(launch.stdoutFd, c.says));
    };
    launcher_->makeProcess = [&c](const platform::LaunchOptions&) {
      return std::make_unique<test::FakeProcess>(c.exitCode);
    };
    AddRoutes(kRouteRegion);
    ASSERT_TRUE(WaitForWorkers(5s));
    EXPECT_EQ(LogLines(), c.logged) << c.says;
  }
}

}  // namespace
}  // namespace mv::tunnel
