/*
 * Reads the INI-like data text into a ServiceData one line at a time, carrying the current section
 * kind and name from line to line. A section header picks the kind and creates the account, server
 * or misbehave entry it names; key=value lines then fill in that entry, while the three release
 * list sections keep whole lines. Values are trimmed, numbers are read leniently by Number, and
 * unknown sections or keys fall through to nothing. MisbehaviourFor then picks the switches for a
 * request path, with "*" as the fallback.
 */
#include "service_data.h"

#include <algorithm>
#include <cctype>

namespace mv::service {
namespace {

// The unsigned char cast keeps isspace defined for bytes above 0x7F.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads only the leading digits of the trimmed value, so "12ms" gives 12, while "-5" and "" give
// 0.
long long Number(std::string_view v) {
  long long n = 0;
  for (const char c : Trim(v)) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Clamping at one billion stops n from overflowing and keeps later int casts in range.
    if (n > 1'000'000'000) return 1'000'000'000;
  }
  return n;
}

// Any nonzero number is true; words such as "yes" read as 0 and so are false.
bool Flag(std::string_view v) { return Number(v) != 0; }

// Empty items are dropped: "a, ,b," gives {"a", "b"}.
std::vector<std::string> SplitList(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    const auto cut = v.find(',');
    const std::string_view item = Trim(v.substr(0, cut));
    if (!item.empty()) out.emplace_back(item);
    if (cut == std::string_view::npos) break;
    v.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

ServiceData ParseServiceData(std::string_view text) {
  ServiceData data;
  enum class Kind { None, Service, Account, Server, Pages, Translate, Misbehave, Release, ReleaseUpdate, ReleaseAdd, ReleaseDelete };
  Kind kind = Kind::None;
  std::string name;
  // Skips a leading UTF-8 byte order mark so the first header or key still matches.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    // The rest of the text is taken before any continue below, so every path through the loop
    // advances.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A header without "]" uses the rest of the line; "[account  bob ]" gives the word "account"
      // and the name "bob".
      const std::string_view header = Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      const auto space = header.find(' ');
      const std::string_view word = header.substr(0, space);
      name = space == std::string_view::npos ? std::string() : std::string(Trim(header.substr(space + 1)));
      // Unknown sections, and named sections without a name, leave kind None, so their key lines
      // are ignored.
      kind = Kind::None;
      if (word == "service") kind = Kind::Service;
      else if (word == "account" && !name.empty()) kind = Kind::Account;
      else if (word == "server" && !name.empty()) kind = Kind::Server;
      else if (word == "pages") kind = Kind::Pages;
      else if (word == "translate" && !name.empty()) kind = Kind::Translate;
      else if (word == "misbehave" && !name.empty()) kind = Kind::Misbehave;
      else if (word == "release") kind = Kind::Release;
      else if (word == "release.UPDATE") kind = Kind::ReleaseUpdate;
      else if (word == "release.ADD") kind = Kind::ReleaseAdd;
      else if (word == "release.DELETE") kind = Kind::ReleaseDelete;
      // Login is set only the first time a name is seen, so a repeated section adds to the earlier
      // entry.
      if (kind == Kind::Account && !data.accounts.count(name)) data.accounts[name].login = name;
      if (kind == Kind::Server) {
        bool found = false;
        // Servers stay in file order and are unique by id; a repeated section updates the existing
        // server.
        for (const auto& s : data.servers) found = found || s.id == name;
        if (!found) data.servers.push_back(Server{name, {}, {}, {}, {}, {}, {}, {}, {}, {}});
      }
      // Creates a default entry so a section with no keys still matches its path.
      if (kind == Kind::Misbehave) data.misbehave[name];
      continue;
    }
    // Release file lists keep their lines as written.
    if (kind == Kind::ReleaseUpdate) { data.release.updateLines.emplace_back(line); continue; }
    if (kind == Kind::ReleaseAdd) { data.release.addLines.emplace_back(line); continue; }
    if (kind == Kind::ReleaseDelete) { data.release.deleteLines.emplace_back(line); continue; }
    // Lines without "=" outside the release lists are ignored.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(Trim(line.substr(0, eq)));
    const std::string value(Trim(line.substr(eq + 1)));
    switch (kind) {
      case Kind::Service:
        if (key == "refuse_message") data.refuseMessage = value;
        else if (key == "disabled_message") data.disabledMessage = value;
        break;
      case Kind::Account: {
        Account& a = data.accounts[name];
        if (key == "password") a.password = value;
        else if (key == "disabled") a.disabled = Flag(value);
        else if (key == "record") a.record = value;
        else if (key == "message_flag") a.messageFlag = value;
        else if (key == "kill_code") a.killCode = value;
        else if (key == "servers") {
          // An empty value or "*" means every server and clears any earlier list.
          a.allServers = value.empty() || value == "*";
          a.servers = a.allServers ? std::vector<std::string>() : SplitList(value);
        } else {
          // Other keys become record fields, kept in file order with duplicates.
          a.fields.emplace_back(key, value);
        }
        break;
      }
      case Kind::Server: {
        for (auto& s : data.servers) {
          if (s.id != name) continue;
          if (key == "region") s.region = value;
          else if (key == "name") s.name = value;
          else if (key == "address") s.address = value;
          else if (key == "description") s.description = value;
          else if (key == "availability") s.availability = value;
          else if (key == "load") s.load = value;
          else if (key == "capacity") s.capacity = value;
          else if (key == "udp_port") s.udpPort = value;
          else if (key == "tcp_port") s.tcpPort = value;
        }
        break;
      }
      // The key is the page path; a later line with the same path replaces the earlier one.
      case Kind::Pages: data.pages[key] = value; break;
      case Kind::Translate: data.translations[name][key] = value; break;
      case Kind::Misbehave: {
        Misbehaviour& m = data.misbehave[name];
        if (key == "delay_ms") m.delayMs = static_cast<int>(Number(value));
        else if (key == "status") m.status = static_cast<int>(Number(value));
        else if (key == "no_bar") m.noBar = Flag(value);
        else if (key == "huge_body") m.hugeBody = static_cast<std::size_t>(std::min<long long>(Number(value), 64 << 20));
        else if (key == "drop") m.drop = Flag(value);
        else if (key == "no_length") m.noLength = Flag(value);
        else if (key == "answer") m.hasAnswer = true, m.answer = value;
        break;
      }
      case Kind::Release:
        if (key == "folder") data.release.folder = value;
        else if (key == "version_missing") data.release.versionMissing = Flag(value);
        else if (key == "serial") data.release.serial = value;
        else if (key == "signing_key") data.release.signingKey = value;
        else if (key == "unsigned") data.release.unsignedRelease = Flag(value);
        else if (key == "wrong_key") data.release.wrongKey = Flag(value);
        else if (key == "bad_hash") data.release.badHash = Flag(value);
        else if (key == "tamper") data.release.tamper = Flag(value);
        else data.release.url[key] = value;
        break;
      default: break;
    }
  }
  return data;
}

Misbehaviour MisbehaviourFor(const ServiceData& data, std::string_view path) {
  // Only an exact path match counts; there is no prefix matching.
  if (auto it = data.misbehave.find(std::string(path)); it != data.misbehave.end()) return it->second;
  if (auto it = data.misbehave.find("*"); it != data.misbehave.end()) return it->second;
  return {};
}

}  // namespace mv::service
