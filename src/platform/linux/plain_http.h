#pragma once
// Plain HTTP/1.1 over a TCP socket, for the requests that need neither TLS
// nor a proxy: every request the client makes to its default addresses. It
// answers in the same steps and with the same numbers as the libcurl path,
// which stays for the rest and is loaded only when such a request comes.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/http_transport.h"
#include "platform/linux/http_wire.h"

namespace mv::http {

struct PlainSettings {
  std::string agent;
  Timeouts timeouts;
  std::stop_token cancel;
  // Whether a plain http request to a host goes direct (no proxy applies).
  std::function<bool(const std::string& host)> direct;
  // Takes over a redirect the plain path cannot follow (https, or a host
  // reached through a proxy): a request for `url` not yet sent, allowed
  // `redirectsLeft` more redirects.
  std::function<std::unique_ptr<Request>(const std::string& url, const std::string& verb, int redirectsLeft,
                                         unsigned& error)>
      handover;
};

// Redirects followed before the request fails with kErrRedirectFailed.
inline constexpr int kMaxRedirects = 10;

std::unique_ptr<Request> MakePlainRequest(PlainSettings settings, wire::Target target, std::string verb);

}  // namespace mv::http
