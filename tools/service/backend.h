#pragma once
// The answers of the stand-in back end, without any networking: account
// pages, message flag, kill user and plain pages. Thread-safe.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service_data.h"

namespace mv::service {

struct Reply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// "a=b&c=d" without percent-decoding (the client sends fields as they are).
std::map<std::string, std::string> ParseForm(std::string_view body);

// The user record of an account: "username,<v>|srvname,<v>|…".
std::string UserRecord(const Account& account);
// One server entry: nine "name,value" items separated by "|".
std::string ServerEntry(const Server& server);
// "yes|0000" (eight characters, the head among them), the record, "_", and
// the server entries separated by ";".
std::string LoginAnswer(const ServiceData& data, const Account& account);
// The same in the language of a request's locale: texts listed under
// [translate <locale>] are replaced.
std::string LoginAnswer(const ServiceData& data, const Account& account, std::string_view locale);
std::string UserRecord(const ServiceData& data, const Account& account, std::string_view locale);

// The inverse of the client's address cipher: the stored form of `plain`.
std::string ScrambleAddress(std::string_view plain);

// The published version file: section URL with every address scrambled
// ("{host}" in a value stands for `hostPort`), then UPDATE, and ADD and
// DELETE when they hold lines, then SHA256 with `sha256` (name -> hex) and
// SERIAL with the release's serial.
std::string VersionFileText(const Release& release, std::string_view hostPort,
                            const std::map<std::string, std::string>& sha256 = {});

// The names of the files a release publishes: those of UPDATE and ADD.
std::vector<std::string> PublishedNames(const Release& release);

// Whether a path asks for a version file ("/" or ".../version.ini"), or for
// its signature (the same + ".sig").
bool IsVersionPath(std::string_view path);
bool IsSignaturePath(std::string_view path);

// The file of the release folder a download path names ("/release/<name>"),
// "" when the path names none or leaves the folder.
std::string ReleaseFilePath(const Release& release, std::string_view dataDir, std::string_view path);

class Backend {
 public:
  // `path` without query; pages are told apart by how the path ends.
  Reply Handle(const ServiceData& data, std::string_view method, std::string_view path, std::string_view body);

 private:
  const Account* Authenticate(const ServiceData& data, const std::map<std::string, std::string>& form) const;

  std::mutex mutex_;
  std::set<std::string> online_;  // accounts with a session after a log-in
};

bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace mv::service
