// Stand-in until the dial-up tunnels arrive: every dial is refused.
#include "app/language.h"
#include "tunnel/dialup.h"
#include "tunnel/tunnel_state.h"

namespace mv::tunnel {

void DialServer(int, int, const std::string&) {
  if (auto window = State().Window()) window->OnConnectFailed(lang::Translate("str_call_failed"));
}

}  // namespace mv::tunnel
