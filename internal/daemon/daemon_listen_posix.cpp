// The cause of a failed listen, on POSIX sockets.
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/daemon/daemon.h"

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

int panelBind(httplib::Server& srv, const std::string& host, int64_t port) {
  const auto bind = [&](const std::string& h, int flags) {
    if (port == 0) return srv.bind_to_any_port(h, flags);
    return srv.bind_to_port(h, static_cast<int>(port), flags) ? static_cast<int>(port) : -1;
  };
  if (!host.empty()) return bind(host, 0);
  // The library turns off IPV6_V6ONLY, so the IPv6 wildcard takes IPv4
  // clients too.
  const int bound = bind("::", 0);
  return bound >= 0 ? bound : bind("", AI_PASSIVE);
}

corvane::Error listenError(const std::string& host, int64_t port) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return corvane::Error::Format("lookup {}: {}", host, ::gai_strerror(rc));
  }
  int first = 0;
  bool listened = false;
  for (auto* a = list; a != nullptr && !listened; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (first == 0) first = errno;
      continue;
    }
    // As the server does it, so that the answer is the server's.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      listened = true;
    } else if (first == 0) {
      first = errno;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (first != 0 && !listened) return corvane::ErrnoError(first);
  // It worked this time: whatever stood in the way went meanwhile.
  return corvane::Error::New("the server could not bind the address");
}

}  // namespace vantrel::daemon
