/*
 * Builds every piece of text a dial needs without making system calls. It reads an entry's
 * key=value phonebook lines into EntrySettings and checks names, addresses and words before they
 * reach a file or command line. It then turns those settings into a pppd options file, an xl2tpd
 * configuration, IKE vici messages and argv vectors. FilesFor fixes the per-entry paths, so the
 * builders and the commands name the same files. ParseDefaultRoute reads /proc/net/route text into
 * the gateway and device that ServerRouteCommand routes the server through.
 */
#include "platform/linux/ppp_config.h"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/ras_errors.h"

namespace mv::platform::ppp {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so a CRLF line keeps no '\r'; whitespace
// inside is kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ASCII only: bytes outside A-Z pass unchanged, so comparison beyond letters is byte-exact.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Decimal in [lo, hi]; nullopt for anything else.
std::optional<int> Number(std::string_view s, int lo, int hi) {
  // At most nine digits keeps v below 10^9, inside int. Signs and spaces are refused: "08" gives
  // 8, " 8" gives nullopt.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

struct AuthName {
  const char* name;
  unsigned bit;
  const char* refuse;
};
// Table order is also the order in which PppdOptions writes the refuse lines.
constexpr std::array<AuthName, 5> kAuthNames{{
    {"pap", kAuthPap, "refuse-pap"},
    {"chap", kAuthChap, "refuse-chap"},
    {"mschap", kAuthMsChap, "refuse-mschap"},
    {"mschap-v2", kAuthMsChapV2, "refuse-mschap-v2"},
    {"eap", kAuthEap, "refuse-eap"},
}};

// Items are comma-separated, trimmed and matched ignoring case: "PAP, MsChap-V2" gives kAuthPap |
// kAuthMsChapV2. Any unknown or empty item rejects the whole list, as in "pap,,chap", a trailing
// comma, or an empty value.
std::optional<unsigned> ParseAuth(std::string_view list) {
  unsigned mask = 0;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = Trim(list.substr(0, comma));
    bool known = false;
    for (const auto& a : kAuthNames) {
      if (EqualNoCase(item, a.name)) mask |= a.bit, known = true;
    }
    if (!known) return std::nullopt;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return mask;
}

std::optional<Encryption> ParseEncryption(std::string_view s) {
  if (EqualNoCase(s, "none")) return Encryption::None;
  if (EqualNoCase(s, "optional")) return Encryption::Optional;
  if (EqualNoCase(s, "require")) return Encryption::Require;
  if (EqualNoCase(s, "require-max")) return Encryption::RequireMax;
  return std::nullopt;
}

bool IsIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !Number(part, 0, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string Ipv4FromHex(std::string_view hex) {
  // /proc/net/route prints addresses as the host-order view of network-order
  // bytes: on little-endian machines the first octet is the lowest byte.
  std::uint32_t v = 0;
  for (char c : hex) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
  }
  return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) +
         "." + std::to_string((v >> 24) & 0xFF);
}

bool IsHex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits on runs of spaces and tabs and never yields an empty field: "eth0\t00000000  0102" gives
// three fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool IsValidServerAddress(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (IsIpv4(text)) return true;
  // A host name: labels of letters, digits and '-', not all-numeric.
  bool hasLetter = false;
  // Length of the current label, reset at each dot.
  std::size_t label = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      // Refuses an empty label (a leading dot or "..") and a label that ends in '-'.
      if (label == 0 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
    if (c == '-' && label == 0) return false;
    hasLetter = hasLetter || letter;
    if (++label > 63) return false;
  }
  // Refuses a trailing dot (label 0) and a trailing '-'. It also needs one letter, so digit
  // strings that failed IsIpv4, such as "1.2.3", are not taken as names; "vpn-1.example.org"
  // passes.
  return label > 0 && text.back() != '-' && hasLetter;
}

bool IsValidEntryName(std::string_view text) {
  // The character set has no '/', and a leading '.' is refused, which rules out "." and "..";
  // FilesFor joins this name straight into a path.
  if (text.empty() || text.size() > 64 || text.front() == '.') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsValidPppWord(std::string_view text) {
  // Control bytes below 0x20, newline among them, and DEL are refused, so a word cannot break the
  // option file's lines. Bytes of 0x80 and above pass, and so does the empty string.
  if (text.size() > 255) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Only '\' and '"' are escaped: a"b\c becomes "a\"b\\c".
std::string QuotePppWord(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ParsedEntry ParseEntry(std::string_view entryName, const std::vector<std::string>& lines,
                       std::string_view phoneNumber) {
  ParsedEntry r;
  r.settings.name = std::string(entryName);
  // A bad name or an empty section is reported as a missing entry, not as a corrupt one.
  if (!IsValidEntryName(entryName) || lines.empty()) {
    r.error = ras::kCannotFindPhonebookEntry;
    return r;
  }
  bool haveProtocol = false;
  std::string server;
  for (const std::string& raw : lines) {
    const auto eq = raw.find('=');
    // Lines without '=' are skipped; when a key repeats, its last value wins.
    if (eq == std::string::npos) continue;
    const std::string_view key = Trim(std::string_view(raw).substr(0, eq));
    std::string_view value = Trim(std::string_view(raw).substr(eq + 1));
    // Strips one pair of enclosing double quotes; nothing inside is unescaped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool ok = true;
    if (EqualNoCase(key, "VpnProtocol")) {
      haveProtocol = true;
      if (EqualNoCase(value, "pptp")) r.settings.protocol = Protocol::Pptp;
      else if (EqualNoCase(value, "l2tp")) r.settings.protocol = Protocol::L2tp;
      else ok = false;
    } else if (EqualNoCase(key, "PhoneNumber")) {
      // Kept aside rather than checked here, because a non-empty phoneNumber replaces it below.
      server = std::string(value);
    } else if (EqualNoCase(key, "Authentication")) {
      const auto mask = ParseAuth(value);
      ok = mask.has_value();
      if (ok) r.settings.auth = *mask;
    } else if (EqualNoCase(key, "DataEncryption")) {
      const auto enc = ParseEncryption(value);
      ok = enc.has_value();
      if (ok) r.settings.encryption = *enc;
    } else if (EqualNoCase(key, "DefaultGateway")) {
      const auto v = Number(value, 0, 1);
      ok = v.has_value();
      if (ok) r.settings.defaultGateway = *v == 1;
    } else if (EqualNoCase(key, "Mtu") || EqualNoCase(key, "Mru")) {
      // 0 means pppd's own value; otherwise the value must be 128 to 16384, so 64 makes the
      // phonebook corrupt.
      auto v = Number(value, 0, 16384);
      ok = v && (*v == 0 || *v >= 128);
      if (ok) (EqualNoCase(key, "Mtu") ? r.settings.mtu : r.settings.mru) = *v;
    } else if (EqualNoCase(key, "LcpEchoInterval")) {
      const auto v = Number(value, 0, 3600);
      ok = v.has_value();
      if (ok) r.settings.lcpEchoInterval = *v;
    } else if (EqualNoCase(key, "LcpEchoFailure")) {
      const auto v = Number(value, 0, 100);
      ok = v.has_value();
      if (ok) r.settings.lcpEchoFailure = *v;
    }
    // A known key with a bad value stops parsing; unknown keys never reach this.
    if (!ok) {
      r.error = ras::kCorruptPhonebook;
      return r;
    }
  }
  // VpnProtocol must be present, even though settings.protocol has a default.
  if (!haveProtocol) {
    r.error = ras::kCorruptPhonebook;
    return r;
  }
  r.settings.server = phoneNumber.empty() ? server : std::string(phoneNumber);
  // The server is checked last, so this error is returned with settings already filled from every
  // key.
  if (!IsValidServerAddress(r.settings.server)) r.error = ras::kServerNameNotResolved;
  return r;
}

// The name is joined as given; only a name that passes IsValidEntryName keeps every path inside
// dir.
LinkFiles FilesFor(const std::string& runtimeDir, const std::string& entryName) {
  LinkFiles f;
  f.dir = runtimeDir + "/" + entryName;
  f.pppOptions = f.dir + "/options";
  f.xl2tpdConf = f.dir + "/xl2tpd.conf";
  f.l2tpSecrets = f.dir + "/l2tp-secrets";
  f.xl2tpdControl = f.dir + "/l2tp-control";
  f.xl2tpdPid = f.dir + "/xl2tpd.pid";
  f.ikeConf = f.dir + "/ike.conf";
  return f;
}

std::string PppdOptions(const EntrySettings& entry, const std::string& userName, const std::string& password,
                        const ToolPaths& tools) {
  std::string o = "# dial-up link " + entry.name + ", written for one dial\n";
  // entry.server goes unescaped into the quoted pty command; IsValidServerAddress allows only
  // letters, digits, '.' and '-' there.
  if (entry.protocol == Protocol::Pptp) o += "pty \"" + tools.pptp + " " + entry.server + " --nolaunchpppd\"\n";
  // Stay in the foreground and log to standard error, which the dialer
  // reads; "debug" adds the negotiation steps it reports as progress.
  o += "nodetach\nlogfd 2\ndebug\n";
  // The peer is not asked to authenticate to us, and the local address comes from the peer.
  o += "noauth\nnoipdefault\n";
  // Quoting keeps spaces and quotes in credentials as one word; line breaks are kept out only by
  // IsValidPppWord.
  o += "name " + QuotePppWord(userName) + "\n";
  o += "password " + QuotePppWord(password) + "\n";
  // The name goes in unquoted; its character set keeps it a single word.
  o += "remotename " + entry.name + "\n";
  o += "ipparam " + entry.name + "\n";
  // Every protocol whose bit is clear is refused: with kAuthMsChapV2 alone, this writes
  // refuse-pap, refuse-chap, refuse-mschap and refuse-eap.
  for (const auto& a : kAuthNames) {
    if (!(entry.auth & a.bit)) o += std::string(a.refuse) + "\n";
  }
  switch (entry.encryption) {
    case Encryption::None: o += "nomppe\n"; break;
    // Optional writes nothing and leaves MPPE to pppd's own negotiation.
    case Encryption::Optional: break;
    case Encryption::Require: o += "require-mppe\n"; break;
    case Encryption::RequireMax: o += "require-mppe-128\n"; break;
  }
  o += "nobsdcomp\nnodeflate\n";
  // replacedefaultroute lets pppd take the default route even when one already exists.
  o += entry.defaultGateway ? "defaultroute\nreplacedefaultroute\n" : "nodefaultroute\n";
  if (entry.mtu > 0) o += "mtu " + std::to_string(entry.mtu) + "\n";
  if (entry.mru > 0) o += "mru " + std::to_string(entry.mru) + "\n";
  // Always written, zero included, unlike mtu and mru.
  o += "lcp-echo-interval " + std::to_string(entry.lcpEchoInterval) + "\n";
  o += "lcp-echo-failure " + std::to_string(entry.lcpEchoFailure) + "\n";
  return o;
}

std::vector<std::string> PppdCommand(const ToolPaths& tools, const LinkFiles& files) {
  // Everything except the options file path comes from the options file itself.
  return {tools.pppd, "file", files.pppOptions};
}

std::string Xl2tpdConf(const EntrySettings& entry, const LinkFiles& files) {
  std::string c = "; dial-up link " + entry.name + ", written for one dial\n";
  c += "[global]\n";
  // UDP 1701 matches the traffic selectors in IkeConnection, so the L2TP traffic is the traffic
  // IPsec protects.
  c += "port = 1701\n";
  c += "access control = no\n";
  c += "auth file = " + files.l2tpSecrets + "\n";
  c += "\n[lac " + entry.name + "]\n";
  c += "lns = " + entry.server + "\n";
  // The call is placed as soon as xl2tpd starts, and xl2tpd does not redial after the call ends.
  c += "autodial = yes\n";
  c += "redial = no\n";
  c += "require authentication = no\n";
  c += "length bit = yes\n";
  c += "ppp debug = no\n";
  // Points the pppd that xl2tpd starts at the same options file that PppdOptions writes.
  c += "pppoptfile = " + files.pppOptions + "\n";
  return c;
}

std::vector<std::string> Xl2tpdCommand(const ToolPaths& tools, const LinkFiles& files) {
  // -D keeps xl2tpd in the foreground, so ChildProcess can read its output and reap it; the pid
  // and control files sit in the link's folder.
  return {tools.xl2tpd, "-D", "-c", files.xl2tpdConf, "-p", files.xl2tpdPid, "-C", files.xl2tpdControl};
}

// One connection named after the entry: IKE version 1 with a pre-shared key on both sides, and one
// transport-mode child whose selectors cover only UDP 1701 at each end.
vici::Message IkeConnection(const EntrySettings& entry) {
  vici::Message child;
  child.Add("mode", "transport")
      .AddList("local_ts", {"dynamic[udp/1701]"})
      .AddList("remote_ts", {"dynamic[udp/1701]"})
      .AddList("esp_proposals", {"aes256-sha1", "aes128-sha1", "3des-sha1"});
  vici::Message children;
  children.AddSection(entry.name, std::move(child));
  vici::Message local, remote;
  local.Add("auth", "psk");
  remote.Add("auth", "psk");
  vici::Message conn;
  conn.Add("version", "1")
      .AddList("remote_addrs", {entry.server})
      .AddList("proposals", {"aes256-sha1-modp2048", "aes128-sha1-modp2048", "aes256-sha1-modp1024",
                             "3des-sha1-modp1024"})
      .AddSection("local", std::move(local))
      .AddSection("remote", std::move(remote))
      .AddSection("children", std::move(children));
  vici::Message m;
  m.AddSection(entry.name, std::move(conn));
  return m;
}

vici::Message IkeSharedKey(const EntrySettings& entry, const std::string& preSharedKey) {
  vici::Message m;
  // The key's owners field ties it to the server address, so it applies only to that peer.
  m.Add("id", entry.name).Add("type", "IKE").Add("data", preSharedKey).AddList("owners", {entry.server});
  return m;
}

// Keeps the lowest-metric default route; the first line is the column header and is skipped.
std::optional<DefaultRoute> ParseDefaultRoute(std::string_view text) {
  std::optional<DefaultRoute> best;
  long bestMetric = -1;
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (header) {  // "Iface Destination Gateway ..."
      header = false;
      continue;
    }
    const auto f = Fields(line);
    // Fields: Iface Destination Gateway Flags RefCnt Use Metric Mask, so at least eight are
    // needed; interface names over 15 characters are skipped.
    if (f.size() < 8 || f[0].size() > 15) continue;
    // An all-zero destination and mask mark a default route.
    if (f[1] != "00000000" || f[7] != "00000000" || !IsHex8(f[2])) continue;
    // Flags in hex: RTF_UP 1 and RTF_GATEWAY 2 must both be set.
    if (f[3].empty() || f[3].size() > 8 || !IsHex8(std::string(8 - f[3].size(), '0') + std::string(f[3]))) continue;
    // Flags were checked just above by left-padding them to eight digits ("3" becomes "00000003")
    // so IsHex8 could validate them; only the last digit is needed for the two low bits.
    const char last = Lower(f[3].back());
    const unsigned low = last >= 'a' ? static_cast<unsigned>(last - 'a' + 10) : static_cast<unsigned>(last - '0');
    // "0003" passes; "0001" (up, but no gateway) is skipped.
    if ((low & 3u) != 3u) continue;
    const auto metric = Number(f[6], 0, 999999999);
    if (!metric) continue;
    // The strict comparison keeps the first route listed when metrics are equal.
    if (!best || *metric < bestMetric) {
      best = DefaultRoute{Ipv4FromHex(f[2]), std::string(f[0])};
      bestMetric = *metric;
    }
  }
  return best;
}

std::vector<std::string> ServerRouteCommand(const ToolPaths& tools, bool add, const std::string& server,
                                            const DefaultRoute& route) {
  // "replace" adds the /32 route or overwrites an existing one, so adding twice does not fail;
  // "del" removes it.
  return {tools.ip, "route", add ? "replace" : "del", server + "/32", "via", route.gateway, "dev", route.device};
}

}  // namespace mv::platform::ppp
