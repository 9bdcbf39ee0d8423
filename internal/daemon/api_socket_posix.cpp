// The panel server's socket calls on POSIX: poll, a pipe as the wake, and
// sends that never raise SIGPIPE.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/daemon/api_socket.h"

namespace vantrel::daemon::sockets {

bool ready(socket_t s, bool write, std::chrono::milliseconds timeout) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    // POLLERR and POLLHUP come unasked and count too, so true means the next call will not wait,
    // not that it will succeed; a timeout and a failed poll both give false.
    return n > 0;
  }
}

bool pollReadable(const std::vector<socket_t>& socks, int timeoutMs, std::vector<char>& readable) {
  // poll passes over negative descriptors, kNoSocket among them.
  std::vector<pollfd> fds;
  fds.reserve(socks.size());
  for (socket_t s : socks) fds.push_back({s, POLLIN, 0});
  // A signal counts as a wait that ended early: every revents is still 0, so the caller sees
  // success with nothing readable.
  if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return false;
  readable.assign(socks.size(), 0);
  for (size_t i = 0; i < fds.size(); ++i) readable[i] = fds[i].fd >= 0 && fds[i].revents != 0;
  return true;
}

ssize_t receive(socket_t s, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t receiveNow(socket_t s, char* buf, size_t size, bool& again) {
  const ssize_t n = ::recv(s, buf, size, MSG_DONTWAIT);
  // An interrupted read is reported like an empty one instead of being retried; at the peer's end
  // n is 0 and `again` is false.
  again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  return n;
}

ssize_t sendSome(socket_t s, const char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void sendNow(socket_t s, std::string_view data) {
  // MSG_DONTWAIT holds for this one call, so the socket's blocking mode stays as it was.
  [[maybe_unused]] const ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void shutdownSend(socket_t s) { ::shutdown(s, SHUT_WR); }

void shutdownBoth(socket_t s) { ::shutdown(s, SHUT_RDWR); }

void close(socket_t s) { ::close(s); }

void keepFromChildren(socket_t s) { ::fcntl(s, F_SETFD, ::fcntl(s, F_GETFD) | FD_CLOEXEC); }

wakeup::wakeup() {
  int p[2];
  // Both ends are nonblocking: drain() relies on it to stop at an empty pipe, and raise() to
  // return when the pipe is full.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = p[0];
    write_ = p[1];
  }
}

wakeup::~wakeup() {
  if (read_ != kNoSocket) ::close(read_);
  if (write_ != kNoSocket) ::close(write_);
}

void wakeup::raise() {
  const char one = 1;
  if (write_ != kNoSocket) {
    [[maybe_unused]] const ssize_t n = ::write(write_, &one, 1);
  }
}

void wakeup::drain() {
  char drain[64];
  // Many raises end in one wake: after 100 of them the reads return 64, then 36, then -1.
  while (::read(read_, drain, sizeof drain) > 0) {
  }
}

}  // namespace vantrel::daemon::sockets
