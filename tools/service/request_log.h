#pragma once
// Every request the service receives, appended as one JSON line.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::service {

struct LoggedRequest {
  std::string method;
  std::string target;  // as received: a path, or an absolute URI when asked as a proxy
  std::string path;
  std::string query;
  bool proxied = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A JSON string literal; bytes that are not UTF-8 become \u00XX.
std::string JsonString(std::string_view text);
std::string ToJsonLine(const LoggedRequest& r);

class RequestLog {
 public:
  explicit RequestLog(const std::string& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;
  void Append(const LoggedRequest& r);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace mv::service
