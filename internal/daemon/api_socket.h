// The socket calls of the panel's server, one form per platform
// (api_socket_posix.cpp, api_socket_win.cpp), so that the server's gate and
// request stream (api_server.cpp) are written once over them.
//
// A socket_t is a descriptor on POSIX and a SOCKET on Windows; kNoSocket is
// neither. Every call is safe from any thread on sockets the caller owns;
// a wakeup's raise() may be called from any thread while it lives.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace vantrel::daemon::sockets {

inline constexpr socket_t kNoSocket = INVALID_SOCKET;

// Waits until `s` is readable (or writable) or `timeout` passes.
bool ready(socket_t s, bool write, std::chrono::milliseconds timeout);

// Waits until one of `socks` is readable, or `timeoutMs` passes (negative:
// no limit); `readable[i]` then tells whether socks[i] is (an error or a
// hang-up counts: the read says which). kNoSocket entries are passed over.
// False when the wait itself failed.
bool pollReadable(const std::vector<socket_t>& socks, int timeoutMs, std::vector<char>& readable);

// Reads what has come, waiting for something; the byte count, 0 at the
// peer's end, -1 on failure.
ssize_t receive(socket_t s, char* buf, size_t size);
// Reads what has come without waiting: -1 with `again` set when nothing has.
ssize_t receiveNow(socket_t s, char* buf, size_t size, bool& again);
// Sends some of `data`, waiting for room: the count sent, -1 on failure.
// A peer that went away is a failure, never a signal.
ssize_t sendSome(socket_t s, const char* data, size_t size);
// Sends what fits of `data` without waiting; the rest is lost.
void sendNow(socket_t s, std::string_view data);

void shutdownSend(socket_t s);
void shutdownBoth(socket_t s);
void close(socket_t s);
// No program the process starts inherits `s`.
void keepFromChildren(socket_t s);

// The numeric host and port of a socket's own (or its peer's) address, as
// the HTTP library writes them; false when the system cannot tell.
bool address(socket_t s, bool peer, std::string& host, int& port);

// Something a poll can wait on beside sockets, raised from another thread:
// a pipe on POSIX, a loopback datagram socket that receives what it sends
// itself on Windows (Winsock polls only sockets). Where it cannot be made,
// pollable() is kNoSocket and the poller must wake on its own.
class wakeup {
 public:
  wakeup();
  ~wakeup();
  wakeup(const wakeup&) = delete;
  wakeup& operator=(const wakeup&) = delete;

  socket_t pollable() const { return read_; }
  void raise();
  // Takes back what raise() sent, once the poll said it was raised.
  void drain();

 private:
  socket_t read_ = kNoSocket;
  socket_t write_ = kNoSocket;  // the same as read_ where one socket does both
};

}  // namespace vantrel::daemon::sockets
