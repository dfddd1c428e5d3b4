// Built only while the split-route helpers are not part of the tunnel
// library: records the calls instead of running the route helper.
#include <mutex>

#include "route_log.h"
#include "tunnel/routes.h"

namespace {
std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}
void Record(std::string call) {
  std::lock_guard lock(Lock());
  Calls().push_back(std::move(call));
}
}  // namespace

namespace mv::tunnel {
void AddRoutes(int mode) { Record("add " + std::to_string(mode)); }
void DeleteRoutes() { Record("delete"); }
}  // namespace mv::tunnel

namespace mv::test {
std::vector<std::string> RouteCalls() {
  std::lock_guard lock(Lock());
  return Calls();
}
void ClearRouteCalls() {
  std::lock_guard lock(Lock());
  Calls().clear();
}
}  // namespace mv::test
