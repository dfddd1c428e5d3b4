// The tunnel's texts as keys, and as the window puts them into words.
#include <gtest/gtest.h>

#include "tunnel/openvpn_config.h"
#include "tunnel/tunnel_text.h"

namespace mv::tunnel {
namespace {

// Stands in for the window's lookup. Three keys have fixed translations with # marks, any other
// str_ or msg_ key comes back in angle brackets, and anything else gives an empty string. For an
// empty string the formatter shows the key itself, which is how "template.dll not exist" passes
// unchanged.
std::string Words(std::string_view key) {
  if (key == "str_tap_installing") return "installing the # adapter (#)";
  if (key == "str_call_failed") return "dial refused: ";
  if (key == "str_percent") return "100% #";
  return key.starts_with("str_") || key.starts_with("msg_") ? "<" + std::string(key) + ">" : "";
}

// Each case pairs a text (key, then an optional argument and an optional number) with what
// FormatTunnelText must show. With "64bit", both # marks in the translation take the argument, and
// without an argument they stay. For "str_call_failed" the number 633 follows the translation and
// a newline ends the line. A fixed text with %s takes the argument there, and one with no marker
// drops it. The % in "100% #" stays literal, and the argument's own %s is not expanded again.
TEST(TunnelText, PutIntoWords) {
  struct Case {
    TunnelText text;
    std::string shown;
  } cases[] = {
      {{"str_connecting"}, "<str_connecting>"},
      {{"str_tap_installing", "64bit"}, "installing the 64bit adapter (64bit)"},
      {{"str_tap_installing"}, "installing the # adapter (#)"},  // no argument: the text as it is
      {{"str_call_failed", "", 633}, "dial refused: 633\n"},
      {{kDialErrorKey, "The port is already in use.", 602}, "错误602-The port is already in use."},
      {{"template.dll not exist"}, "template.dll not exist"},  // a fixed text
      {{"配置文件%s不存在,请检查安装目录", "openvpn/template.ovpn"}, "配置文件openvpn/template.ovpn不存在,请检查安装目录"},
      {{"Error: CreatePipe", "ignored"}, "Error: CreatePipe"},
      {{"str_percent", "a%sb"}, "100% a%sb"},  // a translation's percent sign stays
      {{"str_unknown_key_x"}, "<str_unknown_key_x>"},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace names the key of the case that failed.
    SCOPED_TRACE(c.text.key);
    EXPECT_EQ(FormatTunnelText(c.text, Words), c.shown);
  }
}

// The shipped client file must pass. With a folder, each file a directive names is rewritten to an
// absolute path in that folder and reported in files, and comment lines are kept as written.
TEST(OpenVpnConfig, OnlyTheTunnelsOwnDirectivesPass) {
  const std::string shipped =
      "# comment\n; other comment\n\nclient\ndev marevo0\ndev-type tap\nproto udp\nremote 10.0.0.1 1194\n"
      "nobind\npersist-key\nauth-user-pass\nauth-retry none\nremote-cert-tls server\nca ca.crt\nverb 3\n"
      "explicit-exit-notify 1\nserver-poll-timeout 10\nconnect-retry 2 8\nconnect-retry-max 5\nhand-window 30\n";
  const auto ok = CheckClientConfig(shipped, "/usr/lib/marevo/openvpn");
  ASSERT_TRUE(ok.ok) << ok.refused;
  // Only ca names a file here, so files has one entry. A bare auth-user-pass reads no file and
  // adds nothing.
  EXPECT_EQ(ok.files, std::vector<std::string>{"/usr/lib/marevo/openvpn/ca.crt"});
  EXPECT_NE(ok.config.find("\nca /usr/lib/marevo/openvpn/ca.crt\n"), std::string::npos);
  EXPECT_NE(ok.config.find("# comment\n"), std::string::npos);
  // Without a folder the names stay.
  EXPECT_EQ(CheckClientConfig(shipped, "").config, shipped);

  // Each line is appended to the otherwise good file. The check must fail and report the directive
  // word, with a leading -- dropped, so "--up" reports "up". It must also return no config at all.
  // The refused lines cover script hooks, plugins, the management socket, other configs, output
  // files, a user switch, files outside the folder, files behind .. or a leading dot, a missing
  // argument, escapes, quotes, environment changes, hidden separators, unknown words and unclosed
  // blocks.
  struct Case {
    std::string line;
    std::string refused;
  } refused[] = {
      {"up /bin/sh", "up"},
      {"--up /bin/sh", "up"},
      {"route-up /tmp/x", "route-up"},
      {"plugin /usr/lib/x.so", "plugin"},
      {"script-security 2", "script-security"},
      {"management 0.0.0.0 7505", "management"},
      {"config /etc/other.conf", "config"},
      {"log /etc/passwd", "log"},
      {"writepid /etc/shadow", "writepid"},
      {"user nobody", "user"},
      {"auth-user-pass /root/creds", "auth-user-pass"},
      {"ca /etc/ssl/evil.crt", "ca"},
      {"ca ../ca.crt", "ca"},
      {"ca .hidden", "ca"},
      {"ca", "ca"},
      {"tls-auth ta.key\\ 1", "tls-auth"},
      {"remote \"10.0.0.1\" 1194", "remote"},
      {"setenv FOO bar", "setenv"},
      // OpenVPN splits at these where a check would see one word.
      {"ca ca.crt\r /etc/shadow", "ca"},
      {"verb 3\vup /bin/sh", "verb"},
      {std::string("ca ca.crt\0x", 11), "ca"},
      {"totally-unknown 1", "totally-unknown"},
      {"<connection>", "<connection>"},
      {"<ca>", "<ca>"},  // never closed
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.line);
    const auto r = CheckClientConfig(shipped + c.line + "\n", "/usr/lib/marevo/openvpn");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.refused, c.refused);
    // An empty config on refusal means no part of a refused file can be written out.
    EXPECT_TRUE(r.config.empty());
  }
  // Windows line ends, even doubled, are line ends: a checked text checks the same again.
  const auto crlf = CheckClientConfig("# note\r\r\nca ca.crt\r\r\nverb 3\r\n", "");
  ASSERT_TRUE(crlf.ok) << crlf.refused;
  EXPECT_EQ(crlf.config, "# note\nca ca.crt\nverb 3\n");
  EXPECT_EQ(CheckClientConfig(crlf.config, "").config, crlf.config);
  // Inline key blocks are data; what stands in them is not a directive.
  const auto inlined = CheckClientConfig(shipped + "<tls-auth>\nup /bin/sh\n</tls-auth>\nkey-direction 1\n", "/d");
  EXPECT_TRUE(inlined.ok) << inlined.refused;
  // ConfigFiles gives the names as written, without a folder, in file order. An "[inline]"
  // argument names no file.
  EXPECT_EQ(ConfigFiles(shipped + "cert [inline]\nkey client.key\n"), (std::vector<std::string>{"ca.crt", "client.key"}));
}

}  // namespace
}  // namespace mv::tunnel
