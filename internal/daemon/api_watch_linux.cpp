// Watching a request's connection on Linux (/proc, eventfd, poll): the
// connection is found among the process's descriptors by its two addresses,
// and polled for a reset beside an event descriptor that ends the watch.

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/daemon/api_socket.h"
#include "internal/daemon/api_watch.h"

namespace vantrel::daemon {

void connectionTrack(socket_t) {}

void connectionUntrack(socket_t) {}

socket_t connectionFind(const std::string& localAddr, int localPort, const std::string& remoteAddr, int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    std::string lh, rh;
    int lp = 0, rp = 0;
    if (!sockets::address(static_cast<int>(fd), false, lh, lp) || !sockets::address(static_cast<int>(fd), true, rh, rp)) {
      continue;
    }
    if (lp == localPort && rp == remotePort && lh == localAddr && rh == remoteAddr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

clientWatch::clientWatch(const httplib::Request& req, const corvane::Stop& parent) : stop_(parent.Child()) {
  const int conn = connectionFind(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  if (conn < 0) return;
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return;
  thread_ = std::thread([conn, wake = wake_, stop = stop_] {
    // No events asked of the connection: poll reports an error or a hang-up
    // of both directions (a reset) whatever is asked, and a half-closed
    // client must not count as gone.
    pollfd fds[2] = {{conn, 0, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        stop.Raise();
        return;
      }
    }
  });
}

clientWatch::~clientWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of overflow.
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
}

}  // namespace vantrel::daemon
