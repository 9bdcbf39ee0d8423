// The panel's HTTP server: the HTTP library's server, with the reading of
// request heads taken off its request threads.
//
// Every accepted connection first waits at a gate, one thread that reads
// the heads of all waiting connections at once: a head must be complete
// within headDeadline of the connection's acceptance, in total, and hold at
// most headBytes bytes and headLines header lines; otherwise the client is
// answered 408 or 431 and the connection closes. Only a complete head
// reaches a request thread, so clients that send slowly, or send much, never
// hold the threads that answer the others.
//
// Threads: serve() runs on one thread (the serve task) and returns once
// stop() was called and every request in progress has ended; stop() and
// connectionsCut() may be called from any thread. The gate and the request
// threads live inside serve().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <httplib.h>

namespace vantrel::daemon {

struct headLimits {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  size_t bytes = 16 << 10;  // the request line, the header lines and the empty line ending them
  size_t lines = 100;       // header lines, the request line not counted
};

class headGate;

class panelServer : public httplib::Server {
 public:
  explicit panelServer(headLimits limits = {});
  ~panelServer() override;
  panelServer(const panelServer&) = delete;
  panelServer& operator=(const panelServer&) = delete;

  // Serves on the socket bound before (bind_to_port and the like) until
  // stop(); then drops the connections still sending their heads and waits
  // for every request in progress. False when the listening socket failed.
  bool serve();

  // Shuts down the connection of every request in progress, and of every
  // one that starts from now on, so that each one's reading and writing
  // fail at once and its thread ends; for a stop whose grace period ran
  // out.
  void connectionsCut();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers the one request of a connection whose head the gate has read
  // (`head`, with any body bytes that came with it), then closes it.
  void connectionServe(socket_t fd, std::string head);

  const headLimits limits_;
  std::mutex mu_;
  std::shared_ptr<headGate> gate_;              // guarded by mu_; set while serve() runs
  std::unique_ptr<httplib::ThreadPool> pool_;   // guarded by mu_; set while serve() runs
  std::set<socket_t> active_;                   // guarded by mu_; connections of requests in progress
  bool cut_ = false;                            // guarded by mu_; connectionsCut was called
};

}  // namespace vantrel::daemon
