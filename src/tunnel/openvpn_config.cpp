/*
 * Checks and rewrites an OpenVPN client configuration for a privileged run, and lists the files a
 * configuration names. Both functions walk the text through ForEachLine, which strips CRs and
 * splits words on blanks and tabs, giving comments and blank lines an empty word list.
 * CheckClientConfig copies lines as they are, except that a file directive's parameter becomes a
 * path under fileFolder. It accepts only directives in kAllowed, and inline blocks only for file
 * directives. It stops at the first bad line and then returns an empty config and file list.
 * ConfigFiles only collects file parameters, without checking them.
 */
#include "tunnel/openvpn_config.h"

#include <algorithm>
#include <array>

namespace mv::tunnel {
namespace {

// Directives that only shape the tunnel, its encryption and its timers.
constexpr std::array<std::string_view, 102> kAllowed = {
    "allow-compression", "allow-pull-fqdn", "auth", "auth-nocache", "auth-retry", "auth-user-pass",
    "block-ipv6", "block-outside-dns", "ca", "cert", "cipher", "client", "comp-lzo", "compress",
    "connect-retry", "connect-retry-max", "connect-timeout", "data-ciphers", "data-ciphers-fallback",
    "dev", "dev-type", "dhcp-option", "explicit-exit-notify", "extra-certs", "fast-io", "float",
    "fragment", "hand-window", "ifconfig-nowarn", "ignore-unknown-option", "inactive", "ip-win32",
    "keepalive", "key", "key-direction", "key-method", "link-mtu", "lport", "mssfix", "mtu-disc",
    "mute", "mute-replay-warnings", "ncp-ciphers", "ncp-disable", "nobind", "ns-cert-type",
    "peer-fingerprint", "persist-key", "persist-tun", "ping", "ping-exit", "ping-restart",
    "ping-timer-rem", "pkcs12", "port", "proto", "pull", "pull-filter", "rcvbuf", "redirect-gateway",
    "redirect-private", "register-dns", "remote", "remote-cert-eku", "remote-cert-ku", "remote-cert-tls",
    "remote-random", "remote-random-hostname", "reneg-bytes", "reneg-pkts", "reneg-sec", "replay-window",
    "resolv-retry", "route", "route-delay", "route-ipv6", "route-method", "route-metric", "route-nopull",
    "rport", "server-poll-timeout", "sndbuf", "socket-flags", "tap-sleep", "tls-auth", "tls-cert-profile",
    "tls-cipher", "tls-ciphersuites", "tls-client", "tls-crypt", "tls-crypt-v2", "tls-timeout",
    "tls-version-max", "tls-version-min", "topology", "tran-window", "tun-mtu", "tun-mtu-extra",
    "txqueuelen", "verb", "verify-x509-name", "persist-remote-ip",
};

// Directives whose first parameter is a file; "[inline]" means a block below.
constexpr std::array<std::string_view, 8> kFileDirectives = {
    "ca", "cert", "extra-certs", "key", "pkcs12", "tls-auth", "tls-crypt", "tls-crypt-v2",
};

bool Contains(auto& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    const auto end = line.find_first_of(" \t", at);
    // Runs of spaces and tabs separate words, so "  ca\tca.crt " gives "ca" and "ca.crt". Quotes
    // are not understood, which is why quoted lines are refused.
    words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

// A file of the data folder's own: no folders, nothing hidden, no quoting.
bool PlainFileName(std::string_view name) {
  // Allows up to 128 letters, digits, dots, underscores and hyphens. Slashes and backslashes are
  // refused, and so are "." and ".." because of the leading-dot rule.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

struct Line {
  std::string_view text;
  std::vector<std::string_view> words;  // empty for blank lines and comments
};

template <typename F>
void ForEachLine(std::string_view config, F&& f) {
  std::size_t at = 0;
  while (at < config.size()) {
    auto end = config.find('\n', at);
    if (end == std::string_view::npos) end = config.size();
    std::string_view text = config.substr(at, end - at);
    at = end + 1;
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    Line line{text, {}};
    const auto first = text.find_first_not_of(" \t");
    // A first non-blank of # or ; marks a comment; like a blank line it keeps empty words and is
    // copied through unchanged.
    if (first != std::string_view::npos && text[first] != '#' && text[first] != ';') line.words = Words(text);
    // The callback returns false to end the walk; CheckClientConfig does so at its first refusal.
    if (!f(line)) return;
  }
}

std::string_view Directive(std::string_view word) {
  // A leading "--" is dropped, so "--ca x" is checked and rebuilt as "ca x".
  if (word.starts_with("--")) word.remove_prefix(2);
  return word;
}

}  // namespace

CheckedConfig CheckClientConfig(std::string_view config, std::string_view fileFolder) {
  CheckedConfig out;
  std::string inlineTag;  // inside <tag> ... </tag>
  bool ok = true;
  ForEachLine(config, [&](const Line& line) {
    // Inside an inline block every line is copied unchecked until one whose first word is the
    // closing tag, e.g. "</ca>".
    if (!inlineTag.empty()) {
      out.config.append(line.text).append("\n");
      if (!line.words.empty() && line.words[0] == "</" + inlineTag + ">") inlineTag.clear();
      return true;
    }
    if (line.words.empty()) {
      out.config.append(line.text).append("\n");
      return true;
    }
    const std::string_view first = line.words[0];
    // An opening tag such as "<ca>" must stand alone and name a file directive; otherwise the
    // whole line text is reported as refused.
    if (first.size() > 2 && first.front() == '<' && first.back() == '>' && first[1] != '/') {
      const std::string_view tag = first.substr(1, first.size() - 2);
      if (line.words.size() != 1 || !Contains(kFileDirectives, tag)) {
        out.refused = std::string(line.text);
        return ok = false;
      }
      inlineTag = tag;
      out.config.append(line.text).append("\n");
      return true;
    }
    const std::string_view name = Directive(first);
    // Quotes and escapes could hide a parameter from the checks below, and
    // OpenVPN splits words at control characters where we would not.
    const bool quoted = line.text.find_first_of("\"'\\") != std::string_view::npos;
    const bool control = std::any_of(line.text.begin(), line.text.end(), [](char c) {
      return c != '\t' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    });
    // Here and below, refused holds only the directive name.
    if (!Contains(kAllowed, name) || quoted || control) {
      out.refused = std::string(name);
      return ok = false;
    }
    // Credentials come over the management socket, never from a file.
    if (name == "auth-user-pass" && line.words.size() > 1) {
      out.refused = std::string(name);
      return ok = false;
    }
    if (Contains(kFileDirectives, name)) {
      if (line.words.size() < 2) {
        out.refused = std::string(name);
        return ok = false;
      }
      const std::string_view file = line.words[1];
      if (file != "[inline]") {
        if (!PlainFileName(file)) {
          out.refused = std::string(name);
          return ok = false;
        }
        // Example: with fileFolder "/opt/x/openvpn", "ca ca.crt 1" becomes "ca
        // /opt/x/openvpn/ca.crt 1", and the full path is added to files.
        const std::string path = fileFolder.empty() ? std::string(file) : std::string(fileFolder) + "/" + std::string(file);
        out.files.push_back(path);
        std::string rebuilt = std::string(name) + " " + path;
        for (std::size_t i = 2; i < line.words.size(); ++i) rebuilt.append(" ").append(line.words[i]);
        out.config.append(rebuilt).append("\n");
        return true;
      }
    }
    out.config.append(line.text).append("\n");
    return true;
  });
  // A block left open at the end is refused under its opening tag.
  if (ok && !inlineTag.empty()) {
    out.refused = "<" + inlineTag + ">";
    ok = false;
  }
  out.ok = ok;
  // After a refusal, nothing partial is returned.
  if (!ok) {
    out.config.clear();
    out.files.clear();
  }
  return out;
}

std::vector<std::string> ConfigFiles(std::string_view config) {
  std::vector<std::string> files;
  ForEachLine(config, [&](const Line& line) {
    // Names are kept as written and not joined with a folder; the caller adds the folder.
    if (line.words.size() >= 2 && Contains(kFileDirectives, Directive(line.words[0])) && line.words[1] != "[inline]")
      files.emplace_back(line.words[1]);
    return true;
  });
  return files;
}

}  // namespace mv::tunnel
