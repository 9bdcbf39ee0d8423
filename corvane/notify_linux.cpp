// Notifications on Linux: one datagram on a unix socket, as the service
// manager documents its protocol. The protocol is these few lines, so no
// client library is linked for it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvane/notify.h"

namespace corvane {

Notifier Notifier::FromEnv(Error* err) {
  return Parse(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
               static_cast<int64_t>(::getpid()), err);
}

Error Notifier::Send(std::string_view state) const {
  if (!enabled()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Parse kept the name within sun_path; an abstract name starts with a
  // zero byte and has no terminating one.
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                          (socket_[0] == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Format("notify {}: socket: {}", socket_, std::system_category().message(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  const int sendErr = errno;
  ::close(fd);
  if (sent < 0) return Error::Format("notify {}: {}", socket_, std::system_category().message(sendErr));
  if (static_cast<size_t>(sent) != state.size()) {
    return Error::Format("notify {}: sent {} of {} bytes", socket_, sent, state.size());
  }
  return {};
}

}  // namespace corvane
