// The cause of a failed listen, on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <httplib.h>

#include <string>

#include "corvane/strconv.h"
#include "corvane/wide_win.h"
#include "internal/daemon/daemon.h"

namespace vantrel::daemon {

namespace {

// The text of a Winsock error: the usual causes in the words the POSIX
// build gives, the system's own message for the rest.
std::string winsockText(int code) {
  switch (code) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAEACCES: return "permission denied";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    default: break;
  }
  wchar_t* msg = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) text = std::string(corvane::TrimSpace(corvane::Narrow(std::wstring_view(msg, n))));
  if (msg != nullptr) LocalFree(msg);
  if (text.empty()) return "socket error " + std::to_string(code);
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

void listenOptionsSet(httplib::Server& srv) {
  // Winsock's SO_REUSEADDR lets a second socket take a port another one
  // listens on; exclusive use is what refuses a second daemon, and Windows
  // already binds a port left in TIME_WAIT.
  srv.set_socket_options([](socket_t sock) {
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    // No program the daemon starts inherits the listening socket.
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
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
  WSADATA wsa;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return corvane::Error::New(winsockText(rc));
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    WSACleanup();
    return corvane::Error::Format("lookup {}: {}", host, winsockText(rc));
  }
  int first = 0;
  bool listened = false;
  for (auto* a = list; a != nullptr && !listened; a = a->ai_next) {
    const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      if (first == 0) first = WSAGetLastError();
      continue;
    }
    // As the server does it, so that the answer is the server's.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(s, 1) == 0) {
      listened = true;
    } else if (first == 0) {
      first = WSAGetLastError();
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(list);
  WSACleanup();
  if (first != 0 && !listened) return corvane::Error::New(winsockText(first));
  // It worked this time: whatever stood in the way went meanwhile.
  return corvane::Error::New("the server could not bind the address");
}

}  // namespace vantrel::daemon
