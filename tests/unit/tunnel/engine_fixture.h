/*
 * Shared fixture for the engine tests. Each test gets a temporary program folder holding a
 * language table built from T, its own error log, a recording window, and doubles for the
 * launcher, interfaces, dialer and message boxes, all installed into the global tunnel state.
 * SetUp resets the state and the login before installing them. TearDown drops the dialer, waits
 * for the worker threads and resets again, so nothing a test started outlives it.
 */
#pragma once
// A program folder for the engine with a small language table, a recording
// window and doubles for the platform services.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/language.h"
#include "app/log.h"
#include "app/session.h"
#include "test_support.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"
#include "tunnel_doubles.h"

namespace mv::test {

// Every key the engine translates, with a text that shows its key; the two
// texts with "#" exercise the replacement.
inline std::string T(const std::string& key) {
  // The three texts with "#" let tests check the replacement. Every other key becomes "<key>", so
  // tests can build the expected text with T alone.
  if (key == "str_tap_installing") return "installing the # adapter (#)";
  if (key == "str_tap_uninstalling") return "removing the # adapter";
  if (key == "msg_no_route_file") return "table # is missing; reinstall #";
  return "<" + key + ">";
}

inline std::string LanguageTable() {
  // A UTF-8 byte order mark and a [String] section, then one key=T(key) line for each key the
  // engine looks up.
  std::string table = "\xEF\xBB\xBF[String]\n";
  for (const char* key :
       {"str_connecting", "str_connect_ok", "str_connect_failed", "str_un_connected",
        "str_disconnecing", "str_pipe_closed", "str_openfile_failed", "str_tap_installing",
        "str_tap_ok", "str_tap_failed", "str_tap_uninstalling", "str_tap_uninstall",
        "str_tap_uninstallok", "str_tap_uninstallfailed", "msg_tap_not_install",
        "msg_no_route_file", "str_call_failed", "str_server_invalid", "str_dial_prepare_failed",
        "str_calling", "str_port_opening", "str_port_opened", "str_device_connecting",
        "str_device_connected", "str_authenticating", "str_pip_0", "str_pip_1", "str_pip_2",
        "str_pip_3", "str_pip_tip_0", "str_pip_tip_1", "str_pip_tip_2"})
    table += std::string(key) + "=" + T(key) + "\n";
  return table;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global state and login are cleared first, so no value left by an earlier test reaches
    // this one.
    tunnel::State().Reset();
    session::ClearLogin();
    WriteBytes("language/eng.lng", LanguageTable());
    lang::SetLanguage("eng");
    lang::LoadStringTable();
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
    window_ = std::make_shared<RecordingWindow>();
    tunnel::State().SetWindow(window_);
    tunnel::Services services;
    services.launcher = launcher_;
    services.interfaces = interfaces_;
    services.dialer = dialer_;
    // Message boxes go to boxes_, where tests read them back with Texts().
    services.messageBox = boxes_.Hook();
    tunnel::State().SetServices(services);
  }

  void TearDown() override {
    // The scripted dialer is dropped and joined first, so a link watch waiting on it can end
    // before the workers are awaited.
    dialer_->Drop();
    dialer_->Join();
    // A worker still running after 20 seconds fails the test, but the teardown still goes on.
    EXPECT_TRUE(tunnel::WaitForWorkers(std::chrono::seconds(20)));
    tunnel::State().Reset();
    session::ClearLogin();
    // The log path is cleared only after the workers ended, so no late line is written into the
    // log file in dir_.
    log::SetLogPath("");
  }

  std::vector<std::string> LogLines() const { return test::LogLines(dir_.path() / "err.log"); }

  TempDir dir_;
  std::shared_ptr<RecordingWindow> window_;
  // Created with the fixture; NextCase in the dial-up tests replaces them before calling SetUp
  // again.
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
  std::shared_ptr<FakeInterfaces> interfaces_ = std::make_shared<FakeInterfaces>();
  std::shared_ptr<ScriptedDialer> dialer_ = std::make_shared<ScriptedDialer>();
  MessageBoxes boxes_;
};

}  // namespace mv::test
