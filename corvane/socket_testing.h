// Test helpers for tests that talk to a server over the loopback interface
// with sockets of their own: a free TCP port, whether a port accepts, and a
// plain connection that sends and reads raw bytes (a request head sent a
// byte at a time, a half-close, a reset). Test code only; each object is
// used by one thread at a time.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

namespace corvane::testing {

#if defined(_WIN32)
using socketHandle = SOCKET;
inline bool socketOk(socketHandle s) { return s != INVALID_SOCKET; }
inline void socketClose(socketHandle s) { ::closesocket(s); }
// Winsock is started once for the process; it stays started.
inline bool socketsReady() {
  static const bool ready = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return ready;
}
#else
using socketHandle = int;
inline bool socketOk(socketHandle s) { return s >= 0; }
inline void socketClose(socketHandle s) { ::close(s); }
inline bool socketsReady() { return true; }
#endif

// Sends without a SIGPIPE on Linux (Windows raises none).
#if defined(_WIN32)
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Fills `st` with the loopback address of `family` (AF_INET6: ::1, else
// 127.0.0.1) and `port`; answers the address's length.
inline socklen_t loopback(sockaddr_storage& st, int family, int port) {
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&st);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof *a;
}

// A loopback TCP port nobody listens on at the moment of the call (of the
// IPv6 loopback when `family` is AF_INET6); -1 when there is none (no such
// loopback here).
inline int FreePort(int family = AF_INET) {
  if (!socketsReady()) return -1;
  const socketHandle s = ::socket(family, SOCK_STREAM, 0);
  if (!socketOk(s)) return -1;
  sockaddr_storage st{};
  socklen_t len = loopback(st, family, 0);
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&st), len) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&st), &len) == 0) {
    port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
  }
  socketClose(s);
  return port;
}

// Whether 127.0.0.1:`port` accepts a connection now.
inline bool Accepts(int port) {
  if (!socketsReady()) return false;
  const socketHandle s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!socketOk(s)) return false;
  sockaddr_storage st{};
  const socklen_t len = loopback(st, AF_INET, port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&st), len) == 0;
  socketClose(s);
  return ok;
}

// A TCP connection to 127.0.0.1:`port` (::1 when `family` is AF_INET6);
// ok() says whether it was made. Closed when the object goes.
class Conn {
 public:
  explicit Conn(int port, int family = AF_INET) {
    if (!socketsReady()) return;
    s_ = ::socket(family, SOCK_STREAM, 0);
    if (!socketOk(s_)) return;
    sockaddr_storage st{};
    const socklen_t len = loopback(st, family, port);
    ok_ = ::connect(s_, reinterpret_cast<sockaddr*>(&st), len) == 0;
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }

  // Sends all of `data`; false when the connection refused some of it.
  bool send(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      const auto n = ::send(s_, data.data() + off, static_cast<int>(data.size() - off), kSendFlags);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to `size` bytes into `buf` once something came (peeking leaves them
  // to be read again); 0 at the end, negative on a failure.
  long receive(char* buf, size_t size, bool peek = false) {
    return static_cast<long>(::recv(s_, buf, static_cast<int>(size), peek ? MSG_PEEK : 0));
  }
  // Whether something can be read (or the end seen) right now.
  bool readable() {
#if defined(_WIN32)
    WSAPOLLFD p{s_, POLLRDNORM, 0};
    return WSAPoll(&p, 1, 0) == 1;
#else
    pollfd p{s_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
#endif
  }
  // Everything the server sends until it closes the connection.
  std::string readAll() {
    std::string got;
    char buf[4096];
    long n;
    while ((n = receive(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // Ends this side's sending; the server may still answer.
  bool shutdownWrite() {
#if defined(_WIN32)
    return ::shutdown(s_, SD_SEND) == 0;
#else
    return ::shutdown(s_, SHUT_WR) == 0;
#endif
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    if (!socketOk(s_)) return;
    const linger abort{1, 0};
    ::setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    close();
  }
  void close() {
    if (socketOk(s_)) socketClose(s_);
#if defined(_WIN32)
    s_ = INVALID_SOCKET;
#else
    s_ = -1;
#endif
  }

 private:
#if defined(_WIN32)
  socketHandle s_ = INVALID_SOCKET;
#else
  socketHandle s_ = -1;
#endif
  bool ok_ = false;
};

}  // namespace corvane::testing
