/*
 * Carries the same socket calls out with Winsock, whose failures come from WSAGetLastError rather
 * than errno and whose lengths are int rather than size_t.
 */
#include "store/server_socket.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>

namespace vantrel::store {

namespace {

corvane::Error winsockError(int code) { return corvane::Error::Format("socket error {}", code); }

// A plain cast would make 3 GiB a negative length; clamped, one call moves at most 2147483647
// bytes and returns its count.
int clampSize(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

void listenSocketPrepare(socket_t s) {
  // Winsock's SO_REUSEADDR would let a second socket take the port; Windows
  // binds a port left in TIME_WAIT without it.
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  // Sockets are inheritable by default, and a child process holding this one could keep the port
  // taken.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

corvane::Error listenBacklogRaise(socket_t s) {
  if (::listen(s, SOMAXCONN) != 0) return winsockError(WSAGetLastError());
  return {};
}

corvane::Result<socket_t> socketDuplicate(socket_t s) {
  WSAPROTOCOL_INFOW info{};
  // Describes the socket for this same process; WSASocketW then opens the second handle from that
  // description, family, type and protocol included.
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) {
    return corvane::Fail(winsockError(WSAGetLastError()));
  }
  const SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_NO_HANDLE_INHERIT);
  if (d == INVALID_SOCKET) return corvane::Fail(winsockError(WSAGetLastError()));
  return d;
}

void socketShutdown(socket_t s) { ::shutdown(s, SD_BOTH); }

void socketClose(socket_t s) { ::closesocket(s); }

bool socketReady(socket_t s, bool write, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{s, static_cast<short>(write ? POLLWRNORM : POLLRDNORM), 0};
  // A timeout (0) and SOCKET_ERROR (-1) both come out false.
  return ::WSAPoll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

ssize_t socketReceive(socket_t s, char* buf, size_t size) { return ::recv(s, buf, clampSize(size), 0); }

ssize_t socketSend(socket_t s, const char* data, size_t size) { return ::send(s, data, clampSize(size), 0); }

void socketShutdownSend(socket_t s) { ::shutdown(s, SD_SEND); }

}  // namespace vantrel::store
