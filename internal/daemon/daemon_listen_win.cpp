// The panel's listening socket on Winsock: its options, and a probe of an
// address with them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <httplib.h>

#include <string>

#include "corvane/strconv.h"
#include "corvane/wide_win.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_listen.h"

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

namespace listening {

socketsReady::socketsReady() {
  WSADATA wsa;
  failed_ = WSAStartup(MAKEWORD(2, 2), &wsa);
}

socketsReady::~socketsReady() {
  if (failed_ == 0) WSACleanup();
}

int listenProbe(const addrinfo& a) {
  const SOCKET s = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  int code = 0;
  if (::bind(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0 || ::listen(s, 1) != 0) code = WSAGetLastError();
  ::closesocket(s);
  return code;
}

corvane::Error codeError(int code) { return corvane::Error::New(winsockText(code)); }

std::string lookupText(int rc) { return winsockText(rc); }

}  // namespace listening

}  // namespace vantrel::daemon
