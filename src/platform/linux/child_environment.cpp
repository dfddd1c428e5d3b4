/*
 * Copies the process environment without the variables only the program's own web views read, and
 * turns such a copy into the null-terminated pointer array that exec-style calls take; the
 * pointers point into the strings, so those must outlive the array.
 */
#include "platform/child_environment.h"

extern char** environ;

namespace mv::platform {
namespace {

// Read by the browser engine of our web views only.
constexpr std::string_view kOwnVariables[] = {"QTWEBENGINE_DISABLE_SANDBOX"};

}  // namespace

std::vector<std::string> WithoutVariables(const char* const* environment, const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  // A null environment yields an empty list.
  for (const char* const* e = environment; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry with no '=' is taken whole as its name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (std::string_view n : names) dropped = dropped || n == name;
    if (!dropped) out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> ChildEnvironment() {
  return WithoutVariables(environ, std::vector<std::string_view>(std::begin(kOwnVariables), std::end(kOwnVariables)));
}

std::vector<char*> EnvironmentPointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (std::string& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace mv::platform
