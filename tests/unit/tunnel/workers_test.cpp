// The workers and the shared helpers with doubles for the platform services:
// reporting, hang-up, link watch, the adapter check and removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"
#include "platform/utf.h"
#include "tunnel/dialup.h"
#include "tunnel/openvpn.h"
#include "tunnel/routes.h"
#include "tunnel/tap_adapter.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::T;

// The fixture provides the State() singleton and the doubles used below: window_, dialer_,
// launcher_, interfaces_ and boxes_.
class WorkersTest : public test::EngineTest {};

TEST_F(WorkersTest, StatusTextsAreCutAndReachStandardErrorWithoutAWindow) {
  std::string longText;
  // The text must be longer than kStatusChars. The cut is counted in UTF-16 units, not bytes, and
  // what is kept must still be a prefix of the text.
  for (int i = 0; i < 1100; ++i) longText += "连接";  // 2,200 UTF-16 units
  ReportStatus(longText);
  ASSERT_EQ(window_->Statuses().size(), 1u);
  EXPECT_EQ(utf::Utf16Length(window_->Statuses()[0]), kStatusChars);
  EXPECT_TRUE(longText.starts_with(window_->Statuses()[0]));

  // With no window, the status goes to standard error with a newline, and the window that was set
  // earlier receives nothing more.
  State().SetWindow(nullptr);
  testing::internal::CaptureStderr();
  ReportStatus("100% done");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "100% done\n");
  EXPECT_EQ(window_->Statuses().size(), 1u);
}

// HangUpWorker does nothing while connected is 0, even though a handle is stored.
TEST_F(WorkersTest, HangUpOnlyWhatIsConnected) {
  // Not connected: nothing at all.
  State().rasConnection = 9;
  HangUpWorker();
  EXPECT_TRUE(window_->Events().empty());
  EXPECT_TRUE(dialer_->HangUps().empty());

  // Once connected is set, the worker reports the disconnecting text and hangs up handle 9. The
  // handle itself stays set.
  State().connected = 1;
  HangUpWorker();
  EXPECT_EQ(window_->Statuses(), std::vector<std::string>{T("str_disconnecing")});
  EXPECT_EQ(dialer_->HangUps(), std::vector<platform::DialConnection>{9});
  EXPECT_EQ(State().rasConnection, 9u) << "the link watch clears it";

  // With a zero handle HangUp never reaches the dialer, so the count stays at one.
  State().rasConnection = 0;
  HangUp();
  EXPECT_EQ(dialer_->HangUps().size(), 1u);
}

// While the link stands, the watch reports nothing. After Drop it reports the disconnection,
// clears the handle, the connected flag and the entry name, and in kRouteBefore mode starts the
// route program once with delroute.tem as its third argument.
TEST_F(WorkersTest, TheLinkWatchReportsADrop) {
  test::WriteBytes("route/mvroute", "");
  State().rasConnection = 7;
  State().connected = 1;
  State().entryName.Set("marevo-pptp");
  State().routeMode = kRouteBefore;
  StartLinkWatchWorker();
  // The pause gives the watch thread time to begin watching before the test checks that nothing
  // has been reported yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(window_->Events().empty());
  dialer_->Drop();
  // WaitForWorkers polls the running-worker count every 5 ms and gives up at the deadline.
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(window_->Events(),
            (std::vector<std::string>{"disconnected", "status:" + T("str_un_connected")}));
  EXPECT_EQ(State().rasConnection, 0u);
  EXPECT_EQ(State().connected, 0);
  EXPECT_EQ(State().entryName.Get(), "");
  ASSERT_EQ(launcher_->StartsIn("route").size(), 1u);
  EXPECT_EQ(launcher_->StartsIn("route")[0][2], "delroute.tem");
}

// Both calls run on the test thread and must return at once: first with no handle, then with a
// link the dialer says cannot be watched. Neither call reports anything or clears the handle.
TEST_F(WorkersTest, TheLinkWatchEndsAtOnceWithoutALinkToWatch) {
  LinkWatchWorker();  // no connection
  State().rasConnection = 7;
  dialer_->SetWatchable(false);
  LinkWatchWorker();
  EXPECT_TRUE(window_->Events().empty());
  EXPECT_EQ(State().rasConnection, 7u);
}

// The dial is handed to a worker thread. The failure shows up both as a message box and as a
// failed outcome sent to the window.
TEST_F(WorkersTest, DialWorkerHandsTheDialOn) {
  State().serverAddress.Set("10.213.0.1");
  State().connectionType = kTypePptp;
  StartDialWorker({"alice", "pw"});
  ASSERT_TRUE(WaitForWorkers(5s));
  // The dial itself fails here for want of a phonebook template.
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"template.dll not exist"});
  EXPECT_EQ(window_->Outcomes(), std::vector<std::string>{"failed:" + T("str_dial_prepare_failed")});
}

// StopOpenVpnWorker reports the disconnecting text and asks the process to stop once, without
// terminating it.
TEST_F(WorkersTest, StopOpenVpnWorkerReportsAndStops) {
  auto process = std::make_shared<test::FakeProcess>(0, true);
  State().openVpnProcess.Set(process);
  StartStopOpenVpnWorker();
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(window_->Statuses(), std::vector<std::string>{T("str_disconnecing")});
  EXPECT_EQ(process->Stops(), 1) << "asked to end, not killed";
  EXPECT_EQ(process->Terminations(), 0);
}

// When the device already exists, the done event is set at once, the device counts as present and
// its name is recorded. Nothing is launched and the window hears nothing.
TEST_F(WorkersTest, AnExistingDeviceNeedsNoInstall) {
  interfaces_->Set(kTapDeviceName, "0.0.0.0");
  auto done = std::make_shared<AutoResetEvent>();
  State().tapDoneEvent.Set(done);
  EnsureTapAdapter();
  // A zero wait only tests whether the event is already set.
  EXPECT_TRUE(done->WaitFor(0ms));
  EXPECT_EQ(State().tapPresent, 1);
  EXPECT_EQ(State().tapGuidListed.Get(), kTapDeviceName);
  EXPECT_TRUE(launcher_->Starts().empty());
  EXPECT_TRUE(window_->Events().empty());
}

// The launch hook makes the device appear as soon as the install program starts, which stands in
// for an install that succeeds.
TEST_F(WorkersTest, AMissingDeviceIsCreated) {
  test::WriteBytes("openvpn/openvpn", "");
  launcher_->onStart = [this](const platform::LaunchOptions&) {
    interfaces_->Set(kTapDeviceName, "0.0.0.0");
  };
  auto done = std::make_shared<AutoResetEvent>();
  State().tapDoneEvent.Set(done);
  EnsureTapAdapter();
  EXPECT_TRUE(done->WaitFor(0ms));
  EXPECT_EQ(State().tapPresent, 1);
  EXPECT_EQ(window_->Statuses(),
            (std::vector<std::string>{"installing the 64bit adapter (64bit)", T("str_tap_ok")}));
  ASSERT_EQ(launcher_->Starts().size(), 1u);
  const auto start = launcher_->Starts()[0];
  // The install runs the program from the openvpn folder, by absolute path and with that folder as
  // working directory, asking it to make the tap device marevo0.
  EXPECT_EQ(start.argv, (std::vector<std::string>{"openvpn", "--mktun", "--dev", "marevo0",
                                                  "--dev-type", "tap"}));
  EXPECT_EQ(start.program, (std::filesystem::absolute("openvpn") / "openvpn").string());
  EXPECT_EQ(start.workingDir, std::filesystem::absolute("openvpn").string());
}

// The install program starts but no device appears. The window gets the install and failure
// statuses and then the disconnection, the user gets a box, and the done event is cleared.
TEST_F(WorkersTest, WithoutADeviceTheConnectEndsAsADisconnection) {
  test::WriteBytes("openvpn/openvpn", "");  // the install runs but makes nothing
  StartOpenVpnWorker({"alice", "pw"});
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(window_->Events(), (std::vector<std::string>{
                                   "status:installing the 64bit adapter (64bit)",
                                   "status:" + T("str_tap_failed"), "disconnected",
                                   "status:" + T("str_un_connected")}));
  EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{T("msg_tap_not_install")});
  EXPECT_EQ(State().tapPresent, 0);
  EXPECT_EQ(State().tapDoneEvent.Get(), nullptr);
  // One start in openvpn is the install itself, so no connect was launched after it.
  EXPECT_EQ(launcher_->StartsIn("openvpn").size(), 1u) << "no OpenVPN connect follows";
}

// Without openvpn/openvpn nothing is launched. The worker logs the missing program and ends as a
// disconnection.
TEST_F(WorkersTest, WithoutTheProgramNothingIsInstalled) {
  StartOpenVpnWorker({"alice", "pw"});
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(window_->Events(),
            (std::vector<std::string>{"disconnected", "status:" + T("str_un_connected")}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"openvpn文件不存在,请检查安装目录"});
}

// Both workers still run with no window, and only their message boxes can be observed. The box
// order between the two threads is not fixed, so the check ignores order.
TEST_F(WorkersTest, AWorkerWhoseWindowIsGoneDropsItsOutcome) {
  State().SetWindow(nullptr);
  window_.reset();
  State().serverAddress.Set("10.213.0.1");
  State().connectionType = kTypePptp;
  StartOpenVpnWorker({"alice", "pw"});
  StartDialWorker({"alice", "pw"});
  ASSERT_TRUE(WaitForWorkers(5s));
  // Message boxes still come (they need no window); no outcome is delivered.
  EXPECT_THAT(boxes_.Texts(), ::testing::UnorderedElementsAre(T("msg_tap_not_install"), "template.dll not exist"));
}

// The outcome depends on whether the device was present before and after the remove program runs.
// Absent before gives the "uninstall" text, present then gone gives "uninstallok", and still
// present gives "uninstallfailed".
TEST_F(WorkersTest, RemovalReportsOneOfThreeOutcomes) {
  test::WriteBytes("openvpn/openvpn", "");
  struct Case {
    bool before;
    bool after;
    std::string outcome;
  } cases[] = {
      {false, false, T("str_tap_uninstall")},
      {true, false, T("str_tap_uninstallok")},
      {true, true, T("str_tap_uninstallfailed")},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh window, so its status list holds only that case's two lines.
    auto window = std::make_shared<test::RecordingWindow>();
    State().SetWindow(window);
    if (c.before) interfaces_->Set(kTapDeviceName, "0.0.0.0");
    // The hook removes the device when the program starts, unless the case keeps it.
    launcher_->onStart = [&](const platform::LaunchOptions&) {
      if (!c.after) interfaces_->Remove(kTapDeviceName);
    };
    StartTapRemovalWorker(window);
    ASSERT_TRUE(WaitForWorkers(5s));
    EXPECT_EQ(window->Statuses(), (std::vector<std::string>{"removing the 64bit adapter", c.outcome}));
    // The last start of each case must be a remove (--rmtun), never a create.
    EXPECT_EQ(launcher_->Starts().back().argv[1], "--rmtun");
  }
}

// Without the program file the removal reports nothing, even with the device present.
TEST_F(WorkersTest, RemovalWithoutTheProgramSaysNothing) {
  interfaces_->Set(kTapDeviceName, "0.0.0.0");
  RemoveTapAdapter();
  EXPECT_TRUE(window_->Events().empty());
}

}  // namespace
}  // namespace mv::tunnel
