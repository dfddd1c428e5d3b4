#pragma once
// What the dial-up tunnels asked of the split routes, in order ("add 1",
// "add 2", "delete").
#include <string>
#include <vector>

namespace mv::test {

std::vector<std::string> RouteCalls();
void ClearRouteCalls();

}  // namespace mv::test
