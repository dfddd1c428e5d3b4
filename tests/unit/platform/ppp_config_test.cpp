// What the dialer hands to pppd, xl2tpd and the IKE daemon, byte for byte,
// and how it reads the phonebook entries they come from.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/ini_document.h"
#include "platform/linux/ppp_config.h"
#include "platform/ras_errors.h"
#include "test_support.h"

namespace mv::platform::ppp {
namespace {

// The entries as shipped, so the tests follow the real template.
std::vector<std::string> ShippedEntry(const std::string& name) {
  // Reads the shipped template from the source tree; a missing section gives an empty list of
  // lines.
  const std::string bytes = test::ReadBytes(std::filesystem::path(MV_SOURCE_DIR) / "res/config/template.dll");
  return ini::Document::Parse(bytes).Section(name).value_or(std::vector<std::string>{});
}

// Fixed tool paths keep the expected command lines and options below independent of the machine.
ToolPaths FixedTools() {
  ToolPaths t;
  t.pppd = "/usr/sbin/pppd";
  t.pptp = "/usr/sbin/pptp";
  t.xl2tpd = "/usr/sbin/xl2tpd";
  t.ip = "/usr/sbin/ip";
  return t;
}

TEST(PppEntry, ShippedTemplateEntriesParse) {
  // The dial number passed here is taken as the server address.
  const auto pptp = ParseEntry("marevo-pptp", ShippedEntry("marevo-pptp"), "10.8.0.1");
  ASSERT_EQ(pptp.error, 0);
  EXPECT_EQ(pptp.settings.protocol, Protocol::Pptp);
  EXPECT_EQ(pptp.settings.server, "10.8.0.1");
  EXPECT_EQ(pptp.settings.auth, kAuthMsChapV2);
  // The PPTP entry allows only MS-CHAPv2 and demands the strongest encryption, which the options
  // test below relies on.
  EXPECT_EQ(pptp.settings.encryption, Encryption::RequireMax);

  const auto l2tp = ParseEntry("marevo-l2tp", ShippedEntry("marevo-l2tp"), "10.8.0.2");
  ASSERT_EQ(l2tp.error, 0);
  EXPECT_EQ(l2tp.settings.protocol, Protocol::L2tp);
  EXPECT_EQ(l2tp.settings.auth, kAuthChap | kAuthMsChapV2);
  EXPECT_EQ(l2tp.settings.encryption, Encryption::Optional);
}

TEST(PppEntry, RefusesBrokenEntries) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> lines;
    std::string phone;
    int error;
  } cases[] = {
      {"no section", "marevo-pptp", {}, "1.2.3.4", ras::kCannotFindPhonebookEntry},
      {"entry name not a file name", "../etc", {"VpnProtocol=pptp"}, "1.2.3.4", ras::kCannotFindPhonebookEntry},
      {"no protocol", "e", {"PhoneNumber=1.2.3.4"}, "", ras::kCorruptPhonebook},
      {"unknown protocol", "e", {"VpnProtocol=sstp"}, "1.2.3.4", ras::kCorruptPhonebook},
      {"unknown auth", "e", {"VpnProtocol=pptp", "Authentication=mschap-v3"}, "1.2.3.4", ras::kCorruptPhonebook},
      {"empty auth item", "e", {"VpnProtocol=pptp", "Authentication=pap,"}, "1.2.3.4", ras::kCorruptPhonebook},
      {"mtu too small", "e", {"VpnProtocol=pptp", "Mtu=64"}, "1.2.3.4", ras::kCorruptPhonebook},
      {"mtu not a number", "e", {"VpnProtocol=pptp", "Mtu=-1"}, "1.2.3.4", ras::kCorruptPhonebook},
      {"gateway flag", "e", {"VpnProtocol=pptp", "DefaultGateway=yes"}, "1.2.3.4", ras::kCorruptPhonebook},
      {"no server at all", "e", {"VpnProtocol=pptp", "PhoneNumber="}, "", ras::kServerNameNotResolved},
      {"server with a blank", "e", {"VpnProtocol=pptp"}, "1.2.3.4 --x", ras::kServerNameNotResolved},
      {"server with a quote", "e", {"VpnProtocol=pptp"}, "a\"b", ras::kServerNameNotResolved},
      {"octet too big", "e", {"VpnProtocol=pptp"}, "1.2.3.256", ras::kServerNameNotResolved},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEntry(c.name, c.lines, c.phone).error, c.error) << c.what;
}

TEST(PppEntry, DialNumberOverridesPhonebookAndKeysIgnoreCase) {
  // Key names in odd case and blanks around '=' still parse; the quotes around the phone number
  // are stripped, and an unknown key such as Comment is ignored.
  const std::vector<std::string> lines = {"vpnprotocol = L2TP", "PHONENUMBER=\"192.0.2.7\"", "dataencryption=none",
                                          "defaultgateway=0", "Comment=anything"};
  // With an empty dial number the entry's own PhoneNumber is used as the server.
  auto r = ParseEntry("e", lines, "");
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.settings.server, "192.0.2.7");
  EXPECT_EQ(r.settings.protocol, Protocol::L2tp);
  EXPECT_FALSE(r.settings.defaultGateway);
  // A non-empty dial number takes the place of the phonebook's number.
  EXPECT_EQ(ParseEntry("e", lines, "198.51.100.1").settings.server, "198.51.100.1");
}

TEST(PppEntry, ServerAddressForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"10.0.0.1", true},   {"vpn.example.net", true}, {"a-b.c", true},  {"1.2.3", false},
               {"1.2.3.4.5", false}, {"01234.1.1.1", false},    {"-a.b", false},  {"a..b", false},
               {"a.b-", false},      {"", false},               {"a b", false},   {"x;rm", false},
               {"1.2.3.4/32", false}, {"999.1.1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidServerAddress(c.text), c.ok) << c.text;
}

TEST(PppOptions, ExactFilesForEachShippedEntry) {
  const ToolPaths tools = FixedTools();
  const auto pptp = ParseEntry("marevo-pptp", ShippedEntry("marevo-pptp"), "10.8.0.1").settings;
  // For PPTP, pppd runs the pptp client as its pty. Only MS-CHAPv2 is allowed, so the other
  // protocols are refused, and RequireMax becomes require-mppe-128. The name and password are
  // quoted as single words.
  EXPECT_EQ(PppdOptions(pptp, "alice", "s3cret", tools),
            "# dial-up link marevo-pptp, written for one dial\n"
            "pty \"/usr/sbin/pptp 10.8.0.1 --nolaunchpppd\"\n"
            "nodetach\nlogfd 2\ndebug\n"
            "noauth\nnoipdefault\n"
            "name \"alice\"\npassword \"s3cret\"\n"
            "remotename marevo-pptp\nipparam marevo-pptp\n"
            "refuse-pap\nrefuse-chap\nrefuse-mschap\nrefuse-eap\n"
            "require-mppe-128\n"
            "nobsdcomp\nnodeflate\n"
            "defaultroute\nreplacedefaultroute\n"
            "mtu 1400\nmru 1400\n"
            "lcp-echo-interval 30\nlcp-echo-failure 4\n");

  const auto l2tp = ParseEntry("marevo-l2tp", ShippedEntry("marevo-l2tp"), "10.8.0.2").settings;
  // For L2TP there is no pty line, since xl2tpd supplies the device. CHAP and MS-CHAPv2 are
  // allowed, so refuse-chap is absent, and Optional encryption writes no mppe line.
  EXPECT_EQ(PppdOptions(l2tp, "bob", "pw", tools),
            "# dial-up link marevo-l2tp, written for one dial\n"
            "nodetach\nlogfd 2\ndebug\n"
            "noauth\nnoipdefault\n"
            "name \"bob\"\npassword \"pw\"\n"
            "remotename marevo-l2tp\nipparam marevo-l2tp\n"
            "refuse-pap\nrefuse-mschap\nrefuse-eap\n"
            "nobsdcomp\nnodeflate\n"
            "defaultroute\nreplacedefaultroute\n"
            "mtu 1400\nmru 1400\n"
            "lcp-echo-interval 30\nlcp-echo-failure 4\n");
  const LinkFiles files = FilesFor("/run/marevo", "marevo-pptp");
  // pppd reads its options from the options file inside the link's folder under the given run
  // folder.
  EXPECT_EQ(PppdCommand(tools, files),
            (std::vector<std::string>{"/usr/sbin/pppd", "file", "/run/marevo/marevo-pptp/options"}));
}

TEST(PppOptions, EncryptionAndGatewayChoices) {
  EntrySettings e;
  e.name = "e";
  e.server = "1.2.3.4";
  // Every authentication protocol is allowed, so no refuse- line may appear in any case below.
  e.auth = kAuthPap | kAuthChap | kAuthMsChap | kAuthMsChapV2 | kAuthEap;
  struct Case {
    Encryption enc;
    bool gateway;
    const char* has;
    const char* hasNot;
  } cases[] = {
      {Encryption::None, true, "nomppe\n", "require-mppe"},
      {Encryption::Optional, true, "nobsdcomp\n", "mppe"},
      {Encryption::Require, false, "require-mppe\nnobsdcomp", "require-mppe-128"},
      {Encryption::RequireMax, false, "nodefaultroute\n", "replacedefaultroute"},
  };
  for (const auto& c : cases) {
    e.encryption = c.enc;
    e.defaultGateway = c.gateway;
    const std::string o = PppdOptions(e, "u", "p", FixedTools());
    EXPECT_NE(o.find(c.has), std::string::npos) << o;
    EXPECT_EQ(o.find(c.hasNot), std::string::npos) << o;
    EXPECT_EQ(o.find("refuse-"), std::string::npos) << "every protocol allowed";
  }
}

TEST(PppOptions, CredentialsAreQuotedAsOneWord) {
  EXPECT_EQ(QuotePppWord("a b"), "\"a b\"");
  // Backslashes and double quotes inside a word are escaped with a backslash, and the word is
  // wrapped in quotes; a leading # is quoted too.
  EXPECT_EQ(QuotePppWord("q\"uo\\te"), "\"q\\\"uo\\\\te\"");
  EXPECT_EQ(QuotePppWord("#x"), "\"#x\"");
  // Blanks, # and non-ASCII text are allowed, while a line break, a NUL or a length of 256 bytes
  // is refused.
  EXPECT_TRUE(IsValidPppWord("用户 name#1"));
  EXPECT_FALSE(IsValidPppWord("line\nbreak"));
  EXPECT_FALSE(IsValidPppWord(std::string("nul\0x", 5)));
  EXPECT_FALSE(IsValidPppWord(std::string(256, 'a')));
}

TEST(Xl2tpd, ExactConfigurationAndCommand) {
  const auto l2tp = ParseEntry("marevo-l2tp", ShippedEntry("marevo-l2tp"), "10.8.0.2").settings;
  const LinkFiles files = FilesFor("/run/marevo", "marevo-l2tp");
  // The auth file, the pppd options file and the lac section all point into the link's own folder,
  // and lns is the parsed server.
  EXPECT_EQ(Xl2tpdConf(l2tp, files),
            "; dial-up link marevo-l2tp, written for one dial\n"
            "[global]\n"
            "port = 1701\n"
            "access control = no\n"
            "auth file = /run/marevo/marevo-l2tp/l2tp-secrets\n"
            "\n[lac marevo-l2tp]\n"
            "lns = 10.8.0.2\n"
            "autodial = yes\n"
            "redial = no\n"
            "require authentication = no\n"
            "length bit = yes\n"
            "ppp debug = no\n"
            "pppoptfile = /run/marevo/marevo-l2tp/options\n");
  // -D keeps xl2tpd in the foreground; the config, pid and control files all live in the link's
  // folder.
  EXPECT_EQ(Xl2tpdCommand(FixedTools(), files),
            (std::vector<std::string>{"/usr/sbin/xl2tpd", "-D", "-c", "/run/marevo/marevo-l2tp/xl2tpd.conf", "-p",
                                      "/run/marevo/marevo-l2tp/xl2tpd.pid", "-C",
                                      "/run/marevo/marevo-l2tp/l2tp-control"}));
}

TEST(Ike, TransportConnectionAndKeyForTheServer) {
  const auto l2tp = ParseEntry("marevo-l2tp", ShippedEntry("marevo-l2tp"), "10.8.0.2").settings;
  // IKEv1 with a pre-shared key on both sides and a transport-mode child limited to UDP port 1701,
  // the L2TP port, with the listed proposals in order of preference.
  EXPECT_EQ(vici::RenderConf(IkeConnection(l2tp)),
            "marevo-l2tp {\n"
            "    version = 1\n"
            "    remote_addrs = 10.8.0.2\n"
            "    proposals = aes256-sha1-modp2048, aes128-sha1-modp2048, aes256-sha1-modp1024, 3des-sha1-modp1024\n"
            "    local {\n        auth = psk\n    }\n"
            "    remote {\n        auth = psk\n    }\n"
            "    children {\n"
            "        marevo-l2tp {\n"
            "            mode = transport\n"
            "            local_ts = dynamic[udp/1701]\n"
            "            remote_ts = dynamic[udp/1701]\n"
            "            esp_proposals = aes256-sha1, aes128-sha1, 3des-sha1\n"
            "        }\n"
            "    }\n"
            "}\n");
  const vici::Message key = IkeSharedKey(l2tp, "qarnel");
  // The shared key is tied to the entry name and to the server address as its owner.
  EXPECT_EQ(vici::RenderConf(key), "id = marevo-l2tp\ntype = IKE\ndata = qarnel\nowners = 10.8.0.2\n");
}

TEST(ServerRoute, DefaultRouteFromKernelTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t01FEA8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t00FEA8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "ppp9\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  // Of the two default routes with a gateway, the test expects eth0 (metric 100) over wlan0
  // (metric 600). The gateway is stored in host byte order, so 01FEA8C0 reads back to front as
  // 192.168.254.1. ppp9 has no gateway and is not chosen.
  const auto route = ParseDefaultRoute(table);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->gateway, "192.168.254.1");
  EXPECT_EQ(route->device, "eth0");
  // true adds or replaces a host route to the server through the current gateway; false puts del
  // in its place.
  EXPECT_EQ(ServerRouteCommand(FixedTools(), true, "10.8.0.1", *route),
            (std::vector<std::string>{"/usr/sbin/ip", "route", "replace", "10.8.0.1/32", "via", "192.168.254.1",
                                      "dev", "eth0"}));
  EXPECT_EQ(ServerRouteCommand(FixedTools(), false, "10.8.0.1", *route)[2], "del");
  // A table with only a header, or no table at all, yields no route.
  EXPECT_FALSE(ParseDefaultRoute("Iface\tDestination\n"));
  EXPECT_FALSE(ParseDefaultRoute(""));
}

// The real pppd reads the options we write: it stops with status 2 on any
// option it does not accept, and gets past them to the kernel check (status
// 4 without PPP support, or 0 in dry-run mode with it) otherwise.
TEST(PppOptions, RealPppdAcceptsThem) {
  // Runs only as root with pppd at the standard path; otherwise the test is skipped.
  if (::geteuid() != 0 || ::access("/usr/sbin/pppd", X_OK) != 0) GTEST_SKIP() << "needs root and pppd";
  test::TempDir dir;
  for (const char* name : {"marevo-pptp", "marevo-l2tp"}) {
    const auto entry = ParseEntry(name, ShippedEntry(name), "192.0.2.1").settings;
    const std::string options = (dir.path() / name).string();
    // The user name carries quotes and the password a blank and a backslash, so pppd must parse
    // the quoted words as written.
    test::WriteBytes(options, PppdOptions(entry, "user \"x\"", "pa ss\\", FixedTools()));
    // For L2TP, xl2tpd supplies the device; stand in for it with a pty
    // command that is never run.
    std::string cmd = "/usr/sbin/pppd file '" + options + "' dryrun";
    if (entry.protocol == Protocol::L2tp) cmd += " pty /bin/true";
    cmd += " >/dev/null 2>&1";
    // std::system returns a wait status, hence WIFEXITED and WEXITSTATUS.
    const int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << name;
    // Status 2 would mean pppd rejected an option; 4 or 0 mean it got past them.
    EXPECT_TRUE(WEXITSTATUS(raw) == 4 || WEXITSTATUS(raw) == 0) << name << " status " << WEXITSTATUS(raw);
  }
}

}  // namespace
}  // namespace mv::platform::ppp
