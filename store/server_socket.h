// The socket calls that differ between POSIX and Winsock, for the store's
// HTTP server (server.cpp): its listening socket and its connections.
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

#include <sys/types.h>

#include <chrono>
#include <cstddef>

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

// A connection's calls. Waits until `s` can be read (or written) or
// `timeout` passes; an error or the peer's end counts as readable, the read
// then says which.
bool socketReady(socket_t s, bool write, std::chrono::milliseconds timeout);
// Reads what has come: the byte count, 0 at the peer's end, -1 on failure.
ssize_t socketReceive(socket_t s, char* buf, size_t size);
// Sends some of `data`: the count sent, -1 on failure. A peer that went
// away is a failure, never a signal.
ssize_t socketSend(socket_t s, const char* data, size_t size);
void socketShutdownSend(socket_t s);

}  // namespace vantrel::store
