// The stop signal of one panel request, raised when its client goes away.
//
// A clientWatch derives a signal from the daemon's and, while it lives,
// watches the request's connection from a thread of its own: when the
// connection is reset or fails, the signal is raised, so the store query
// the request waits on ends early. The end of the client's sending side is
// not a departure: a client may send its request, shut its side down and
// wait for the answer, and a plain close cannot be told from that; a client
// that closed is found out when the answer is written to it. When the
// connection cannot be found, the signal is raised only with the daemon's.
//
// Threads: made and destroyed on the request's thread, which must not
// return (closing the connection) before the watch is destroyed; stop() may
// be used from any thread while the watch lives.
#pragma once

#include <thread>

#include <httplib.h>

#include "corvane/stop.h"

namespace vantrel::daemon {

class clientWatch {
 public:
  clientWatch(const httplib::Request& req, const corvane::Stop& parent);
  ~clientWatch();
  clientWatch(const clientWatch&) = delete;
  clientWatch& operator=(const clientWatch&) = delete;

  const corvane::Stop& stop() const { return stop_; }

 private:
  corvane::Stop stop_;
  // Written once by the destructor to end the watch: an event descriptor on
  // Linux, a loopback datagram socket on Windows.
  socket_t wake_ = INVALID_SOCKET;
  std::thread thread_;
};

// The descriptor of this process's connection from remote addr:port to
// local addr:port (numeric texts as the HTTP library gives them), or
// INVALID_SOCKET (-1 on POSIX).
socket_t connectionFind(const std::string& localAddr, int localPort, const std::string& remoteAddr, int remotePort);

// The panel's server names each connection while a request is served on
// it. Windows keeps no list of a process's sockets to search, and
// connectionFind searches those there; Linux searches the process's own
// descriptors and needs no names. Any thread.
void connectionTrack(socket_t s);
void connectionUntrack(socket_t s);

}  // namespace vantrel::daemon
