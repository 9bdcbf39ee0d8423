/*
 * Carries out the listening socket's calls on POSIX, one system call each, with reported failures
 * taken from errno.
 */
#include "store/server_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::store {

void listenSocketPrepare(socket_t s) {
  int yes = 1;
  // Must precede bind to have effect.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

corvane::Error listenBacklogRaise(socket_t s) {
  if (::listen(s, SOMAXCONN) != 0) return corvane::ErrnoError(errno);
  return {};
}

corvane::Result<socket_t> socketDuplicate(socket_t s) {
  // Sets close-on-exec atomically, leaving no gap for a concurrent fork and exec.
  const int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return corvane::Fail(corvane::ErrnoError(errno));
  return fd;
}

// Acts on the socket itself, so it reaches every duplicate descriptor, unlike close.
void socketShutdown(socket_t s) { ::shutdown(s, SHUT_RDWR); }

void socketClose(socket_t s) { ::close(s); }

}  // namespace vantrel::store
