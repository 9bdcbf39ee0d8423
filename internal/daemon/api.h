// The control panel's HTTP API and page files.
//
// routes() installs every route of the panel on an HTTP server: the JSON
// API under /api/ and the page's files, embedded in the program, for every
// other GET. Before any handler runs, requests from other sites and, while
// the panel listens on a loopback address, requests naming a host other
// than a loopback one are refused with 403 (a web page open in the user's
// browser must not drive the daemon).
//
// Threads: the server runs each request on a thread of its pool; handlers
// share the Daemon and rely on its locking. The server must be stopped
// before the Daemon is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "internal/daemon/daemon.h"

namespace vantrel::daemon {

// Limit of a POST body; a larger one is refused with 413 unread.
inline constexpr size_t kBodyLimit = 1 << 20;

// Installs the routes and the refusals on `srv` and sets its limits (10 s
// to read a request's headers, no other time limit). `listenHost` is the
// host the server listens on; it decides whether Host headers are checked.
void routes(httplib::Server& srv, Daemon& d, const std::string& listenHost);

// A query value as a whole number; `fallback` when empty or unreadable
// (the latter logged at WARN).
int64_t intFromQuery(std::string_view text, int64_t fallback);

struct logPage {
  std::string path;
  std::string run;
  int64_t before = 0;
  int64_t limit = 500;
};
logPage logPageFrom(const httplib::Request& req);

}  // namespace vantrel::daemon
