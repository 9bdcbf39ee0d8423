// The listening socket's calls that differ between POSIX and Winsock, for
// the store's HTTP server (server.cpp).
//
// Threads: any; each call acts on the socket given only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// As the HTTP library names it.
using socket_t = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
using socket_t = int;
#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif
#endif

#include "corvane/error.h"

namespace vantrel::store {

// Reuses an address left in TIME_WAIT after a restart, but never shares a
// port another socket listens on: a second server on the same address
// fails to bind rather than split the requests. No program started later
// inherits it.
void listenSocketPrepare(socket_t s);
// Listens again with the system's largest backlog (the HTTP library asks
// for 5: with more clients connecting at once, handshakes would be dropped).
corvane::Error listenBacklogRaise(socket_t s);
// A second handle of the same socket, closed apart from the first, not
// inherited.
corvane::Result<socket_t> socketDuplicate(socket_t s);
// Shuts both directions down: a listening socket's accept ends at once.
void socketShutdown(socket_t s);
void socketClose(socket_t s);

}  // namespace vantrel::store
