/*
 * Builds the back end's text answers from parsed service data and does no networking of its own.
 * Backend::Handle chooses an answer from the method and the end of the path. The account pages
 * authenticate with the fields that ParseForm splits, then build records and server lists through
 * UserRecord, ServerEntry and LoginAnswer, which translate for the locale after copying the data.
 * The log-in page and the kill-user page share the set of online logins, which the mutex guards.
 */
#include "backend.h"

#include <cstdint>

#include "net/md5.h"

namespace mv::service {

namespace {

// Escapes the four characters that could end an HTML text or an attribute value; every other byte,
// non-ASCII included, passes through unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ScrambleAddress(std::string_view plain) {
  // Each byte is XORed with bits 8 to 15 of a running key, and the earlier bytes change that key,
  // so the same character scrambles differently at different positions.
  std::uint32_t key = 8317;
  std::string out;
  for (const char ch : plain) {
    const auto c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(ch) ^ ((key >> 8) & 0xFF));
    // Two characters from "=" upwards whose combination gives the byte back.
    out += static_cast<char>('=' + c / 31);
    // A byte is at most 255, so the first character lies between '=' and '=' + 8 and the second
    // between '=' and '=' + 30. For example, byte 100 gives '=' + 3 and '=' + 7, which is "@D".
    // The output is always twice the input length.
    out += static_cast<char>('=' + c % 31);
    // The key advances by the scrambled byte read as signed, so 0xFF adds -1 (wrapping in 32 bits)
    // rather than 255.
    key = (key + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)))) * 62113 + 18457;
  }
  return out;
}

std::vector<std::string> PublishedNames(const Release& release) {
  std::vector<std::string> out;
  for (const auto* lines : {&release.updateLines, &release.addLines})
    for (const auto& l : *lines) out.push_back(l.substr(0, l.find('=')));
  return out;
}

bool IsVersionPath(std::string_view path) { return path == "/" || EndsWith(path, "/version.ini"); }

bool IsSignaturePath(std::string_view path) {
  // Strips the four characters of ".sig" and tests the rest, so "/.sig" and "/a/version.ini.sig"
  // match while "/x.sig" does not.
  return EndsWith(path, ".sig") && IsVersionPath(path.substr(0, path.size() - 4));
}

std::string VersionFileText(const Release& release, std::string_view hostPort,
                            const std::map<std::string, std::string>& sha256) {
  std::string out = "[URL]\n";
  for (const auto& [key, value] : release.url) {
    std::string plain = value;
    // Every "{host}" is replaced before scrambling, so the scrambled value holds the real host and
    // port.
    for (std::size_t at; (at = plain.find("{host}")) != std::string::npos;) plain.replace(at, 6, hostPort);
    out += key + "=" + ScrambleAddress(plain) + "\n";
  }
  out += "[UPDATE]\n";
  for (const auto& l : release.updateLines) out += l + "\n";
  if (!release.addLines.empty()) {
    out += "[ADD]\n";
    for (const auto& l : release.addLines) out += l + "\n";
  }
  if (!release.deleteLines.empty()) {
    out += "[DELETE]\n";
    for (const auto& l : release.deleteLines) out += l + "\n";
  }
  out += "[SHA256]\n";
  // The map orders the hash lines by file name, not by their order in UPDATE and ADD.
  for (const auto& [name, hex] : sha256) out += name + "=" + hex + "\n";
  out += "[SERIAL]\nserial=" + release.serial + "\n";
  return out;
}

std::string ReleaseFilePath(const Release& release, std::string_view dataDir, std::string_view path) {
  constexpr std::string_view kPrefix = "/release/";
  // A release without a folder publishes no downloads, so every path yields "" here.
  if (release.folder.empty() || path.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view name = path.substr(kPrefix.size());
  // Each '/'-separated part of the name must be non-empty and neither "." nor "..". This refuses
  // "a/../b", "a//b", a trailing slash and an empty name, so the result cannot leave the folder.
  for (std::string_view rest = name;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return {};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string folder = release.folder;
  // The folder is non-empty here because of the first check. A relative folder goes under dataDir:
  // "rel" with dataDir "/d" and path "/release/x.bin" gives "/d/rel/x.bin".
  if (folder.front() != '/') folder = std::string(dataDir) + "/" + folder;
  return folder + "/" + std::string(name);
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view item = body.substr(0, amp);
    const auto eq = item.find('=');
    // Items without '=' are dropped, and emplace keeps an existing key, so the first of duplicate
    // fields wins; "a=1&a=2&b" gives only a=1.
    if (eq != std::string_view::npos) form.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return form;
}

std::string UserRecord(const Account& account) {
  // A stored record is sent as it stands and takes precedence over the fields.
  if (!account.record.empty()) return account.record;
  static const char* const kOrder[] = {"username", "srvname", "comblimit", "expiration",
                                       "LastLoginTime", "srvtype", "notifyinterval"};
  auto value = [&account](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : account.fields)
      if (k == key) return &v;
    return nullptr;
  };
  std::string out;
  for (const char* key : kOrder) {
    const std::string* v = value(key);
    // Missing fields are left out, except username, which falls back to the login; fields
    // {expiration: X} with login bob give "username,bob|expiration,X".
    if (!v && std::string_view(key) != "username") continue;
    if (!out.empty()) out += '|';
    out += key;
    out += ',';
    out += v ? *v : account.login;
  }
  return out;
}

std::string ServerEntry(const Server& s) {
  return "area," + s.region + "|name," + s.name + "|ip," + s.address + "|desc," + s.description + "|state," +
         s.availability + "|load," + s.load + "|max," + s.capacity + "|udp," + s.udpPort + "|tcp," + s.tcpPort;
}

std::string LoginAnswer(const ServiceData& data, const Account& account) {
  std::string out = "yes|0000" + UserRecord(account) + "_";
  bool first = true;
  for (const Server& s : data.servers) {
    // Servers keep the order of data.servers; an account without allServers sees only the servers
    // whose id is in its list.
    if (!account.allServers) {
      bool listed = false;
      for (const auto& id : account.servers) listed = listed || id == s.id;
      if (!listed) continue;
    }
    if (!first) out += ';';
    first = false;
    out += ServerEntry(s);
  }
  return out;
}

namespace {

// A copy of the account and servers with their texts in `locale`.
struct Translated {
  ServiceData data;
  Account account;
};

Translated Translate(const ServiceData& data, const Account& account, std::string_view locale) {
  // Works on copies so the shared data stays untouched; a locale without a table returns the
  // copies unchanged.
  Translated t{data, account};
  const auto table = data.translations.find(std::string(locale));
  if (table == data.translations.end()) return t;
  auto tr = [&table](std::string& text) {
    if (auto it = table->second.find(text); it != table->second.end()) text = it->second;
  };
  // Only texts the client shows; the kind and the interval drive it.
  for (auto& [key, value] : t.account.fields)
    if (key == "srvname" || key == "comblimit" || key == "expiration" || key == "LastLoginTime") tr(value);
  for (auto& s : t.data.servers) {
    tr(s.region);
    tr(s.name);
    tr(s.description);
  }
  return t;
}

}  // namespace

std::string LoginAnswer(const ServiceData& data, const Account& account, std::string_view locale) {
  const Translated t = Translate(data, account, locale);
  return LoginAnswer(t.data, t.account);
}

std::string UserRecord(const ServiceData& data, const Account& account, std::string_view locale) {
  return UserRecord(Translate(data, account, locale).account);
}

const Account* Backend::Authenticate(const ServiceData& data, const std::map<std::string, std::string>& form) const {
  const auto user = form.find("username");
  const auto hash = form.find("password");
  if (user == form.end() || hash == form.end()) return nullptr;
  const auto it = data.accounts.find(user->second);
  if (it == data.accounts.end()) return nullptr;
  // The back end keeps the password and compares the MD5 the client sends.
  if (net::Md5Hex(it->second.password) != hash->second) return nullptr;
  return &it->second;
}

Reply Backend::Handle(const ServiceData& data, std::string_view method, std::string_view path, std::string_view body) {
  Reply r;
  const auto form = ParseForm(body);
  // POST only; a GET to these pages falls through to the plain-page branch below.
  if (method == "POST" && EndsWith(path, "windows.php")) {
    const auto lang = form.find("locale");
    const std::string locale = lang == form.end() ? std::string() : lang->second;
    const Account* a = Authenticate(data, form);
    if (!a) {
      r.body = "no|" + data.refuseMessage;
    } else if (a->disabled) {
      r.body = "no|" + data.disabledMessage;
    } else if (auto m = form.find("module"); m != form.end() && m->second == "userinfo") {
      r.body = "yes|" + UserRecord(data, *a, locale);
    } else {
      r.body = LoginAnswer(data, *a, locale);
      // Only a full log-in marks the login online; a user-info request does not.
      std::lock_guard lock(mutex_);
      online_.insert(a->login);
    }
    return r;
  }
  if (method == "POST" && EndsWith(path, "winmessageflag.php")) {
    const Account* a = Authenticate(data, form);
    // This fixed answer is also sent when authentication fails.
    r.body = a ? a->messageFlag : "false,|false,";
    return r;
  }
  if (method == "POST" && EndsWith(path, "WinClientKillUser.php")) {
    const Account* a = Authenticate(data, form);
    if (!a) {
      r.body = "0|2";
    } else if (a->disabled) {
      r.body = "0|4";
    } else if (!a->killCode.empty()) {
      r.body = a->killCode == "0" ? "1|" : "0|" + a->killCode;
    } else {
      std::lock_guard lock(mutex_);
      // Succeeds only if the login logged in since this back end started and has not been killed
      // since; a second kill answers "0|1".
      r.body = online_.erase(a->login) ? "1|" : "0|1";
    }
    return r;
  }
  if (EndsWith(path, ".php") || EndsWith(path, ".htm") || EndsWith(path, ".html")) {
    r.contentType = "text/html; charset=utf-8";
    if (auto it = data.pages.find(std::string(path)); it != data.pages.end()) {
      r.body = it->second;
    } else {
      // An unknown page echoes its escaped path, so the answer shows which path was asked for.
      r.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>marevo</title></head><body><p>" +
               HtmlEscape(path) + "</p></body></html>";
    }
    return r;
  }
  // Anything else, such as a GET with another ending, gets 404.
  r.status = 404;
  r.body = "not found";
  return r;
}

}  // namespace mv::service
