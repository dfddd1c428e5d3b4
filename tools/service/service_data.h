#pragma once
// The data file of marevo-service: accounts, servers, answers, pages and the
// switches that make it misbehave for tests. An INI-like text:
//
//   [service]            refuse_message, disabled_message
//   [account <name>]     password, disabled, record fields (username,
//                        srvname, comblimit, expiration, LastLoginTime,
//                        srvtype, notifyinterval), record (verbatim user
//                        record), servers (ids separated by ",", default all),
//                        message_flag (verbatim answer), kill_code
//   [server <id>]        region, name, address, description, availability,
//                        load, capacity, udp_port, tcp_port
//   [translate <locale>] <text>=<text in that language>: the shown account
//                        fields (srvname, comblimit, expiration,
//                        LastLoginTime) and server texts (region, name,
//                        description) of a log-in or user-info request whose
//                        locale is chs, cht or eng
//   [pages]              <path>=<html>
//   [release]            folder (published files, relative to the data
//                        file), version_missing, and the plain addresses of
//                        section URL (mainUpdate, downloadURL, loginURL,
//                        site, adURL; "{host}" stands for the service itself);
//                        serial (of the publication, default 1),
//                        signing_key (PEM private Ed25519 key, relative to
//                        the data file; without it nothing is signed), and
//                        the forgeries for tests: unsigned (no signature is
//                        published), wrong_key (signed with a key made up
//                        at start), bad_hash (every SHA-256 is wrong),
//                        tamper (one byte of the signed file is changed)
//   [release.UPDATE], [release.ADD], [release.DELETE]: lines as published
//   [misbehave <path>]   delay_ms, status, no_bar, huge_body, drop, no_length,
//                        answer (verbatim answer text); path "*" applies to
//                        every path without a section of its own
//
// Lines starting with ";" or "#" are comments; names and values are trimmed.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mv::service {

struct Server {
  std::string id;
  std::string region, name, address, description, availability, load, capacity, udpPort, tcpPort;
};

struct Account {
  std::string login;
  std::string password;
  bool disabled = false;
  std::vector<std::pair<std::string, std::string>> fields;  // record fields in file order
  std::string record;                                       // verbatim record, overrides fields
  bool allServers = true;
  std::vector<std::string> servers;
  std::string messageFlag = "false,|false,";
  std::string killCode;  // "" = worked out from the session state
};

struct Misbehaviour {
  int delayMs = 0;
  int status = 0;  // 0 = the normal status
  bool noBar = false;
  std::size_t hugeBody = 0;  // bytes of padding appended to the answer
  bool drop = false;         // send half of the answer, then close
  bool noLength = false;     // chunked, without a content length
  bool hasAnswer = false;    // answer with `answer` instead of the page's own
  std::string answer;
};

// What a release publishes (the version server and downloads).
struct Release {
  std::map<std::string, std::string> url;  // plain addresses of section URL, stored scrambled when served
  std::vector<std::string> updateLines;     // "name=version" of section UPDATE, as written
  std::vector<std::string> addLines;
  std::vector<std::string> deleteLines;
  std::string folder;                       // folder of the published files
  bool versionMissing = false;
  std::string serial = "1";                 // as written, so tests can publish bad ones
  std::string signingKey;                   // PEM file of the private key, "" = unsigned
  bool unsignedRelease = false;
  bool wrongKey = false;
  bool badHash = false;
  bool tamper = false;
};

struct ServiceData {
  std::string refuseMessage = "用户名或密码错误";
  std::string disabledMessage = "账号已停用或过期";
  std::map<std::string, Account> accounts;
  std::vector<Server> servers;
  std::map<std::string, std::string> pages;
  std::map<std::string, std::map<std::string, std::string>> translations;  // locale -> text -> text
  std::map<std::string, Misbehaviour> misbehave;
  Release release;
};

// Never fails: unknown sections and keys are ignored, bad numbers read as 0.
ServiceData ParseServiceData(std::string_view text);

// The switches for a path: its own section, else "*", else none.
Misbehaviour MisbehaviourFor(const ServiceData& data, std::string_view path);

}  // namespace mv::service
