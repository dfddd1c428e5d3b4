// marevo-cli against a real marevo-service, run as an ordinary user in a
// network namespace of the test's own: the log-in refused and accepted, the
// saved files, the server list equal to the service's data, the update
// check, the exit codes of what goes wrong before any tunnel, and the
// password prompt on a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend.h"
#include "cli_runner.h"
#include "login/credentials.h"
#include "unit/net/service_fixture.h"

namespace mv::test {
namespace {

constexpr uid_t kAlice = 60011, kFrank = 60012;
constexpr const char* kPassword = "open sesame 1";

// Two accounts (one "free") and servers that cover the list's rules: an
// empty description, a load above the capacity, one out of service, a
// server without an OpenVPN port.
constexpr const char* kData =
    "[service]\nrefuse_message=用户名或密码错误\n"
    "[account alice]\npassword=open sesame 1\nsrvname=VIP包月\ncomblimit=100 GB\nexpiration=2030-12-31\n"
    "LastLoginTime=2024-05-01\nsrvtype=vipTraffic\nnotifyinterval=10\nservers=*\n"
    "[account frank]\npassword=free\nsrvname=免费体验\nsrvtype=free\nnotifyinterval=0\nservers=*\n"
    "[server hk1]\nregion=香港\nname=香港 01\naddress=198.18.0.1\ndescription=Hong Kong\navailability=1\n"
    "load=37\ncapacity=100\nudp_port=1194\ntcp_port=443\n"
    "[server us1]\nregion=美国\nname=美国 01\naddress=198.18.0.5\ndescription=Los Angeles\navailability=1\n"
    "load=150\ncapacity=100\nudp_port=1195\ntcp_port=1443\n"
    "[server tw1]\nregion=台湾\nname=台湾 01\naddress=198.18.0.6\ndescription=Taipei\navailability=-1\n"
    "load=0\ncapacity=100\nudp_port=1194\ntcp_port=443\n"
    "[server dx1]\nregion=电信\nname=电信 01\naddress=198.18.0.7\ndescription=\navailability=1\n"
    "load=20\ncapacity=200\nudp_port=\ntcp_port=443\n";

std::string Data(const std::string& version = "1.1.2.1231") {
  return std::string(kData) +
         "[release]\nfolder=release\nsigning_key=" MV_UPDATE_TEST_KEY "\nmainUpdate={host}/version.ini\ndownloadURL={host}/release\n"
         "loginURL={host}/windows.php\nsite={host}\nadURL={host}\n[release.UPDATE]\nmarevo=" +
         version + "\n";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the command line as other users (root needed)";
    ASSERT_TRUE(EnterPrivateNetwork());
    service_ = std::make_unique<ServiceProcess>(Data());
    dir_ = service_->dir() / "homes";
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(service_->dir(), fs::perms::owner_all | fs::perms::others_exec);
    alice_ = std::make_unique<CliUser>(kAlice, dir_ / "alice");
    frank_ = std::make_unique<CliUser>(kFrank, dir_ / "frank");
    for (const auto* user : {alice_.get(), frank_.get()}) PointAtService(*user, "1.1.2.1231");
  }

  // The user's version file, as a log-in of the window leaves it.
  void PointAtService(const CliUser& user, const std::string& installed, int port = 0) const {
    const std::string host = port ? "127.0.0.1:" + std::to_string(port) : service_->Url("");
    user.Put("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(host + "/version.ini") +
                                       "\nloginURL=" + service::ScrambleAddress(host + "/windows.php") +
                                       "\n[UPDATE]\nmarevo=" + installed + "\n");
  }

  CliOutcome Cli(const CliUser& user, std::vector<std::string> args, const std::string& input = "",
                 std::map<std::string, std::string> env = {}) const {
    if (!env.count("MAREVO_CONTROL_SOCKET")) env["MAREVO_CONTROL_SOCKET"] = (dir_ / "no-service.sock").string();
    return user.Run(MV_CLI_BIN, args, input, env);
  }

  std::unique_ptr<ServiceProcess> service_;
  fs::path dir_;
  std::unique_ptr<CliUser> alice_, frank_;
};

TEST_F(CliE2e, LogInRefusedThenAcceptedAndTheFilesItLeaves) {
  const fs::path folder = alice_->Folder();
  EXPECT_EQ(Cli(*alice_, {"servers"}).code, 9) << "nothing before a log-in";

  // Refused: the back end's own words, and nothing kept.
  auto refused = Cli(*alice_, {"login", "--user", "alice", "--remember"}, "wrong\n");
  EXPECT_EQ(refused.code, 3) << refused.err;
  EXPECT_NE(refused.err.find("Login failed:用户名或密码错误"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(folder / "config/last_login"));

  auto accepted = Cli(*alice_, {"login", "--user", "alice", "--remember"}, std::string(kPassword) + "\n");
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("Logged in as alice."), std::string::npos) << accepted.out;
  EXPECT_NE(accepted.out.find("Servers: 4."), std::string::npos) << accepted.out;
  EXPECT_EQ(accepted.out.find(kPassword), std::string::npos);

  // The saved log-in as the window writes it, and the list, both private.
  for (const char* name : {"config/usr.db", "config/last_login"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(st.st_uid, kAlice) << name;
  }
  login::CredentialRecord record;
  ASSERT_TRUE(login::ReadCredentials((folder / "config/usr.db").string(), record));
  EXPECT_EQ(fs::file_size(folder / "config/usr.db"), login::kRecordSize);
  EXPECT_EQ(login::SavedUserName(record), "alice");
  EXPECT_EQ(login::SavedPassword(record), kPassword);
  EXPECT_EQ(record.rememberPassword, 1);
  EXPECT_EQ(ReadFile(folder / "config/last_login").find(kPassword), std::string::npos);

  // The next log-in takes the saved name; without --remember the password goes.
  auto again = Cli(*alice_, {"login"}, std::string(kPassword) + "\n");
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_TRUE(login::ReadCredentials((folder / "config/usr.db").string(), record));
  EXPECT_EQ(login::SavedPassword(record), "");
  EXPECT_EQ(record.rememberPassword, 0);

  auto out = Cli(*alice_, {"logout"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_FALSE(fs::exists(folder / "config/last_login"));
  ASSERT_TRUE(login::ReadCredentials((folder / "config/usr.db").string(), record));
  EXPECT_EQ(login::SavedUserName(record), "alice") << "the name stays for the next log-in";
  EXPECT_EQ(Cli(*alice_, {"servers", "--json"}).code, 9);
}

TEST_F(CliE2e, TheServerListIsTheServicesData) {
  ASSERT_EQ(Cli(*alice_, {"login", "--user", "alice"}, std::string(kPassword) + "\n").code, 0);
  const auto listed = Cli(*alice_, {"servers", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const auto list = nlohmann::json::parse(listed.out);

  // What the data file says, with the load worked out from load and capacity.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"name":"香港 01","description":"Hong Kong","region":"香港","region_code":0,"address":"198.18.0.1","load":37,
     "available":true,"availability":"1","udp_port":1194,"tcp_port":443},
    {"name":"美国 01","description":"Los Angeles","region":"美国","region_code":3,"address":"198.18.0.5","load":150,
     "available":true,"availability":"1","udp_port":1195,"tcp_port":1443},
    {"name":"台湾 01","description":"Taipei","region":"台湾","region_code":4,"address":"198.18.0.6","load":0,
     "available":false,"availability":"-1","udp_port":1194,"tcp_port":443},
    {"name":"电信 01","description":"unknown","region":"电信","region_code":5,"address":"198.18.0.7","load":10,
     "available":true,"availability":"1","udp_port":null,"tcp_port":443}])");
  ASSERT_EQ(list.size(), expected.size()) << listed.out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(list[i][key], value) << key;
    EXPECT_TRUE(list[i]["latency_ms"].is_null());
    EXPECT_EQ(list[i]["types"], nlohmann::json({"pptp", "l2tp", "udp", "tcp"}));
  }

  EXPECT_EQ(Cli(*alice_, {"servers", "--names"}).out, "香港 01\n美国 01\n台湾 01\n电信 01\n");
  // The table in the settings' language, or in English when LANG asks.
  alice_->Put("config/config.ini", "[Setting]\nlanguage=chs\n");
  const auto chinese = Cli(*alice_, {"servers"}, "", {{"LANG", "zh_CN.UTF-8"}});
  EXPECT_EQ(chinese.out.rfind("名称", 0), 0u) << chinese.out;
  EXPECT_NE(chinese.out.find("暂停服务"), std::string::npos) << chinese.out;
  const auto english = Cli(*alice_, {"servers"});
  EXPECT_EQ(english.out.rfind("Name ", 0), 0u) << english.out;
  EXPECT_NE(english.out.find("out of service"), std::string::npos) << english.out;
  EXPECT_EQ(english.out.find('\x1b'), std::string::npos) << "no colours into a pipe";
}

// Every way a command ends before a tunnel is asked for, with its code.
TEST_F(CliE2e, ExitCodesBeforeAnyTunnel) {
  ASSERT_EQ(Cli(*alice_, {"login", "--user", "alice"}, std::string(kPassword) + "\n").code, 0);
  ASSERT_EQ(Cli(*frank_, {"login", "--user", "frank"}, "free\n").code, 0);
  const struct Case {
    const char* what;
    const CliUser* user;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string says;  // on standard error
  } cases[] = {
      {"no command", alice_.get(), {}, "", 2, "Name a command"},
      {"a password on the command line", alice_.get(), {"login", "--password", "x"}, "", 2, "standard input"},
      {"an empty password", alice_.get(), {"login"}, "\n", 2, "Please enter your password"},
      {"no such server", alice_.get(), {"connect", "nowhere", "--type", "pptp"}, "", 5, "There is no server \"nowhere\""},
      {"out of service", alice_.get(), {"connect", "台湾 01", "--type", "pptp"}, "", 5, "out of service"},
      {"OpenVPN for a free account", frank_.get(), {"connect", "香港 01", "--type", "udp"}, "", 7, "OpenVPN-UDP"},
      {"a routing choice the window does not offer", alice_.get(), {"connect", "电信 01", "--route", "split"}, "", 2,
       "\"split\" is not offered"},
      {"no OpenVPN port", alice_.get(), {"connect", "电信 01", "--type", "udp"}, "", 8, "not valid"},
      {"a password the tunnel cannot take", alice_.get(), {"connect", "香港 01", "--type", "pptp"},
       std::string(300, 'p') + "\n", 2, "255 bytes"},
      {"no service", alice_.get(), {"connect", "香港 01", "--type", "pptp"}, "x\n", 6, "marevod --socket"},
      {"no service to ask", alice_.get(), {"status"}, "", 6, "marevod"},
      {"nothing to take down", alice_.get(), {"disconnect"}, "", 6, "marevod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = Cli(*c.user, c.args, c.input);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }

  // A folder the user may not write to: the log-in is not kept.
  fs::permissions(alice_->Folder() / "config", fs::perms::owner_read | fs::perms::owner_exec);
  auto unwritable = Cli(*alice_, {"login"}, std::string(kPassword) + "\n");
  fs::permissions(alice_->Folder() / "config", fs::perms::owner_all);
  EXPECT_EQ(unwritable.code, 1) << unwritable.err;
  EXPECT_NE(unwritable.err.find("Could not write the file config/last_login"), std::string::npos) << unwritable.err;

  // The back end out of reach: the log-in cannot be made.
  PointAtService(*alice_, "1.1.2.1231", 1);
  auto unreachable = Cli(*alice_, {"login"}, std::string(kPassword) + "\n");
  EXPECT_EQ(unreachable.code, 4) << unreachable.err;
  EXPECT_NE(unreachable.err.find("Network error"), std::string::npos) << unreachable.err;
  // No version file, and the built-in address answers nobody in here.
  fs::remove(alice_->Folder() / "config/version.ini");
  auto noVersion = Cli(*alice_, {"login"}, std::string(kPassword) + "\n");
  EXPECT_EQ(noVersion.code, 4) << noVersion.err;
  EXPECT_NE(noVersion.err.find("version information"), std::string::npos) << noVersion.err;
}

TEST_F(CliE2e, UpdateCheckTellsWithoutInstalling) {
  auto current = Cli(*alice_, {"update-check"});
  EXPECT_EQ(current.code, 0) << current.err;
  EXPECT_NE(current.out.find("up to date"), std::string::npos) << current.out;

  PointAtService(*alice_, "1.0.0.1");
  auto newer = Cli(*alice_, {"update-check"});
  EXPECT_EQ(newer.code, 11) << newer.err;
  // The program folder is root's: this copy cannot update itself.
  EXPECT_NE(newer.out.find("This copy cannot update itself"), std::string::npos) << newer.out;
  EXPECT_FALSE(fs::exists(alice_->Folder() / "mvupdate.log")) << "nothing was handed over";
  // A log-in still goes ahead, and says so too.
  auto login = Cli(*alice_, {"login", "--user", "alice"}, std::string(kPassword) + "\n");
  EXPECT_EQ(login.code, 0) << login.err;
  EXPECT_NE(login.err.find("This copy cannot update itself"), std::string::npos) << login.err;

  PointAtService(*alice_, "1.1.2.1231", 1);
  auto failed = Cli(*alice_, {"update-check"});
  EXPECT_EQ(failed.code, 4) << failed.err;
}

// On a terminal the password is asked for and never shown.
TEST_F(CliE2e, ThePasswordPromptShowsNothingOfIt) {
  bool typed = false;
  const auto run = alice_->RunOnTerminal(MV_CLI_BIN, {"login", "--user", "alice"}, [&](const std::string& shown) {
    if (typed || shown.find("Password for alice:") == std::string::npos) return std::string();
    typed = true;
    return std::string(kPassword) + "\r";
  });
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_TRUE(typed) << run.out;
  EXPECT_NE(run.out.find("Logged in as alice."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("sesame"), std::string::npos) << run.out;

  // Ctrl+C at the prompt ends the command.
  bool interrupted = false;
  const auto stopped = alice_->RunOnTerminal(MV_CLI_BIN, {"login", "--user", "alice"}, [&](const std::string& shown) {
    if (interrupted || shown.find("Password for alice:") == std::string::npos) return std::string();
    interrupted = true;
    return std::string("\x03");
  });
  EXPECT_EQ(stopped.code, 130) << stopped.out;
}

}  // namespace
}  // namespace mv::test
