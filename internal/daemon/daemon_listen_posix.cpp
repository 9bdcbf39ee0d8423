// The panel's listening socket on POSIX: its options, and a probe of an
// address with them.
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_listen.h"

namespace vantrel::daemon {

void listenOptionsSet(httplib::Server& srv) {
  // The library's default also sets SO_REUSEPORT, with which a second
  // server binds the same port beside the first.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // No program the daemon starts inherits the listening socket.
    ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
  });
}

namespace listening {

socketsReady::socketsReady() = default;
socketsReady::~socketsReady() = default;

int listenProbe(const addrinfo& a) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return errno;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int code = 0;
  if (::bind(fd, a.ai_addr, a.ai_addrlen) != 0 || ::listen(fd, 1) != 0) code = errno;
  ::close(fd);
  return code;
}

corvane::Error codeError(int code) { return corvane::ErrnoError(code); }

std::string lookupText(int rc) { return ::gai_strerror(rc); }

}  // namespace listening

}  // namespace vantrel::daemon
