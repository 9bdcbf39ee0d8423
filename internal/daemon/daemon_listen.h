// The platform's part of the panel's listening socket
// (daemon_listen_posix.cpp, daemon_listen_win.cpp): daemon_listen.cpp
// writes the binding and the cause of a failed listen once over these.
// Any thread.
#pragma once

#include <httplib.h>

#include <string>

#include "corvane/error.h"

namespace vantrel::daemon::listening {

// Holds the socket library ready while it lives (Winsock asks for that).
class socketsReady {
 public:
  socketsReady();
  ~socketsReady();
  socketsReady(const socketsReady&) = delete;
  socketsReady& operator=(const socketsReady&) = delete;
  // The system's code when the library could not be readied, else 0.
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

// Makes a socket for `a`, with the options the server gives its own, binds
// and listens on it, and closes it: 0 when all of that worked, else the
// system's code of the first failure.
int listenProbe(const addrinfo& a);

// A failure code of listenProbe or socketsReady as an error.
corvane::Error codeError(int code);

// The text of a getaddrinfo failure.
std::string lookupText(int rc);

}  // namespace vantrel::daemon::listening
