// Watching a request's connection on Winsock: the connection is found among
// those the panel's server serves, and polled (WSAPoll) beside a loopback
// datagram socket that ends the watch.
//
// What the poll reports is told apart by peeking at the connection: an
// error (a reset, an abort) is a departure; the end of the client's sending
// (a read of nothing) is not, and since nothing but an answer written to
// the client can bring a reset after it, the watch then waits only for its
// end; bytes the client sent ahead (its next request) are left where they
// are and only errors are asked for from then on.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <set>
#include <string>

#include "internal/daemon/api_socket.h"
#include "internal/daemon/api_watch.h"

namespace vantrel::daemon {

namespace {

std::mutex trackedMu;
std::set<SOCKET> tracked;  // guarded by trackedMu; the connections being served

}  // namespace

void connectionTrack(socket_t s) {
  std::lock_guard lock(trackedMu);
  tracked.insert(s);
}

void connectionUntrack(socket_t s) {
  std::lock_guard lock(trackedMu);
  tracked.erase(s);
}

socket_t connectionFind(const std::string& localAddr, int localPort, const std::string& remoteAddr, int remotePort) {
  std::lock_guard lock(trackedMu);
  for (const SOCKET s : tracked) {
    std::string lh, rh;
    int lp = 0, rp = 0;
    if (!sockets::address(s, false, lh, lp) || !sockets::address(s, true, rh, rp)) continue;
    if (lp == localPort && rp == remotePort && lh == localAddr && rh == remoteAddr) return s;
  }
  return INVALID_SOCKET;
}

clientWatch::clientWatch(const httplib::Request& req, const corvane::Stop& parent) : stop_(parent.Child()) {
  const SOCKET conn = connectionFind(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  if (conn == INVALID_SOCKET) return;
  wake_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake_ == INVALID_SOCKET) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  if (bind(wake_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(wake_, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      connect(wake_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    closesocket(wake_);
    wake_ = INVALID_SOCKET;
    return;
  }
  thread_ = std::thread([conn, wake = wake_, stop = stop_] {
    WSAPOLLFD fds[2] = {{wake, POLLRDNORM, 0}, {conn, POLLRDNORM, 0}};
    ULONG watched = 2;
    for (;;) {
      if (WSAPoll(fds, watched, -1) < 0 || fds[0].revents != 0) return;
      const SHORT got = fds[1].revents;
      if (got == 0) continue;
      if (got & POLLNVAL) return;
      char c;
      const int n = recv(conn, &c, 1, MSG_PEEK);
      if (n < 0) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        stop.Raise();
        return;
      }
      if (n == 0 || (got & (POLLHUP | POLLERR))) {
        // The client's sending is over (with or without bytes left to
        // read): it stays until the answer, and only the end is awaited.
        watched = 1;
      } else {
        fds[1].events = 0;
      }
    }
  });
}

clientWatch::~clientWatch() {
  if (thread_.joinable()) {
    const char one = 1;
    // A datagram to itself on the loopback, which the poll takes as the end.
    [[maybe_unused]] const int n = send(wake_, &one, 1, 0);
    thread_.join();
  }
  if (wake_ != INVALID_SOCKET) closesocket(wake_);
}

}  // namespace vantrel::daemon
