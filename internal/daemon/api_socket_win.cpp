// The panel server's socket calls on Winsock: WSAPoll, and a loopback
// datagram socket as the wake, Winsock having no pipe to poll.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "internal/daemon/api_socket.h"

namespace vantrel::daemon::sockets {

namespace {

// Winsock takes lengths as int, and a larger size_t could turn negative; a 3 GiB buffer is passed
// as 2147483647 bytes, and the returned count tells how much went.
int clampSize(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

bool ready(socket_t s, bool write, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{s, static_cast<short>(write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool pollReadable(const std::vector<socket_t>& socks, int timeoutMs, std::vector<char>& readable) {
  // An entry with no events is passed over by WSAPoll.
  std::vector<WSAPOLLFD> fds;
  fds.reserve(socks.size());
  for (socket_t s : socks) {
    fds.push_back({s, static_cast<short>(s == kNoSocket ? 0 : POLLRDNORM), 0});
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) < 0) return false;
  readable.assign(socks.size(), 0);
  // SOCKET is unsigned, so the sign test of the POSIX form would let kNoSocket through; comparing
  // the socket itself keeps whatever WSAPoll reports for such an entry out of the answer.
  for (size_t i = 0; i < fds.size(); ++i) readable[i] = socks[i] != kNoSocket && fds[i].revents != 0;
  return true;
}

ssize_t receive(socket_t s, char* buf, size_t size) { return ::recv(s, buf, clampSize(size), 0); }

ssize_t receiveNow(socket_t s, char* buf, size_t size, bool& again) {
  // Called only after the poll said there is something: the read does not
  // wait.
  const int n = ::recv(s, buf, clampSize(size), 0);
  again = n < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  return n;
}

ssize_t sendSome(socket_t s, const char* data, size_t size) { return ::send(s, data, clampSize(size), 0); }

void sendNow(socket_t s, std::string_view data) {
  // Winsock has no flag for a single nonwaiting send, so the socket itself is switched and stays
  // that way: a later receive() or sendSome() on it fails instead of waiting.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  [[maybe_unused]] const int n = ::send(s, data.data(), clampSize(data.size()), 0);
}

void shutdownSend(socket_t s) { ::shutdown(s, SD_SEND); }

void shutdownBoth(socket_t s) { ::shutdown(s, SD_BOTH); }

void close(socket_t s) { ::closesocket(s); }

void keepFromChildren(socket_t s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

wakeup::wakeup() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  u_long nonblocking = 1;
  // Port 0 lets the system choose one, getsockname() learns it, and connect() to that address
  // makes the socket its own peer, which also shuts out datagrams of other senders.
  if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    ::closesocket(s);
    return;
  }
  read_ = write_ = s;
}

wakeup::~wakeup() {
  // write_ holds the same socket, so one close ends both.
  if (read_ != kNoSocket) ::closesocket(read_);
}

void wakeup::raise() {
  const char one = 1;
  if (write_ != kNoSocket) {
    // A send refused for lack of room can be ignored: the datagrams already queued keep the socket
    // readable.
    [[maybe_unused]] const int n = ::send(write_, &one, 1, 0);
  }
}

void wakeup::drain() {
  char drain[64];
  // Each recv takes one datagram, so three raises need three rounds; the nonblocking socket then
  // gives -1, which ends the loop.
  while (::recv(read_, drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace vantrel::daemon::sockets
