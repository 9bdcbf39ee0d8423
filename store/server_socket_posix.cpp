/*
 * Carries the socket calls out with POSIX functions; a wait or transfer that a signal interrupts
 * starts over instead of failing.
 */
#include "store/server_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::store {

void listenSocketPrepare(socket_t s) {
  int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

corvane::Error listenBacklogRaise(socket_t s) {
  if (::listen(s, SOMAXCONN) != 0) return corvane::ErrnoError(errno);
  return {};
}

corvane::Result<socket_t> socketDuplicate(socket_t s) {
  // Duplicates and sets close-on-exec in one call, so a program started meanwhile by another
  // thread cannot inherit the copy.
  const int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return corvane::Fail(corvane::ErrnoError(errno));
  return fd;
}

void socketShutdown(socket_t s) { ::shutdown(s, SHUT_RDWR); }

void socketClose(socket_t s) { ::close(s); }

bool socketReady(socket_t s, bool write, std::chrono::milliseconds timeout) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    // poll reports errors and hang-ups unasked, so a broken connection gives true; a timeout gives
    // false.
    return n > 0;
  }
}

ssize_t socketReceive(socket_t s, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t socketSend(socket_t s, const char* data, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a peer that went away would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void socketShutdownSend(socket_t s) { ::shutdown(s, SHUT_WR); }

}  // namespace vantrel::store
