#pragma once
// The subscriber's user name and password for one connect. They travel with
// the connect request to the worker that needs them and are wiped when the
// last copy goes; the engine keeps no credentials of its own.
#include <string>

#include "platform/secret.h"

namespace mv::tunnel {

struct Credentials {
  std::string userName;
  std::string password;

  Credentials() = default;
  Credentials(std::string user, std::string pass) : userName(std::move(user)), password(std::move(pass)) {}
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials() { secret::Wipe(password); }
};

}  // namespace mv::tunnel
