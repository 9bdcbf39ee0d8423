// The platform-free socket calls: the HTTP library's header brings each
// platform's socket declarations, which agree on these.

#include <cstdlib>

#include "internal/daemon/api_socket.h"

namespace vantrel::daemon::sockets {

bool address(socket_t s, bool peer, std::string& host, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return false;
  char h[NI_MAXHOST];
  char p[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, h, sizeof h, p, sizeof p,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  host = h;
  port = std::atoi(p);
  return true;
}

}  // namespace vantrel::daemon::sockets
