// The panel's listening address: binding it, and the cause when the server
// could not listen, over the platform's calls (daemon_listen.h).

#include "internal/daemon/daemon_listen.h"

#include <string>

#include "internal/daemon/daemon.h"

namespace vantrel::daemon {

int panelBind(httplib::Server& srv, const std::string& host, int64_t port) {
  const auto bind = [&](const std::string& h, int flags) {
    if (port == 0) return srv.bind_to_any_port(h, flags);
    return srv.bind_to_port(h, static_cast<int>(port), flags) ? static_cast<int>(port) : -1;
  };
  if (!host.empty()) return bind(host, 0);
  // The library turns off IPV6_V6ONLY, so the IPv6 wildcard takes IPv4
  // clients too.
  const int bound = bind("::", 0);
  return bound >= 0 ? bound : bind("", AI_PASSIVE);
}

corvane::Error listenError(const std::string& host, int64_t port) {
  const listening::socketsReady ready;
  if (ready.failed() != 0) return listening::codeError(ready.failed());
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return corvane::Error::Format("lookup {}: {}", host, listening::lookupText(rc));
  }
  int first = 0;
  bool listened = false;
  for (auto* a = list; a != nullptr && !listened; a = a->ai_next) {
    // As the server does it, so that the answer is the server's.
    const int code = listening::listenProbe(*a);
    if (code == 0) {
      listened = true;
    } else if (first == 0) {
      first = code;
    }
  }
  ::freeaddrinfo(list);
  if (first != 0 && !listened) return listening::codeError(first);
  // It worked this time: whatever stood in the way went meanwhile.
  return corvane::Error::New("the server could not bind the address");
}

}  // namespace vantrel::daemon
