// The open connections of the store's HTTP server, each idle (waiting for
// its next request) or busy (a request is being read or answered), so that
// a stop closes the idle ones at once and lets the busy ones finish within
// their grace period.
//
// A connection's own thread calls Open, then Busy and Idle around each of
// its requests, then Close before it closes the socket; Stop and Drain come
// from any thread. Every socket is shut down only under mu_ and only while
// registered, so no call reaches a descriptor number after its close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "store/server_socket.h"

namespace vantrel::store {

class Connections {
 public:
  // Registers a new connection, idle; false once the server stops (the
  // caller closes it unserved).
  bool Open(socket_t s);
  // Its next request began to arrive; false once the server stops (the
  // request was not begun, the caller closes the connection).
  bool Busy(socket_t s);
  // Its request was answered; false once the server stops.
  bool Idle(socket_t s);
  void Close(socket_t s);

  // From now on no connection becomes busy, and every idle one is shut
  // down at once: its wait for a next request ends.
  void Stop();
  // Waits until no connection is busy or `deadline` passes; then shuts down
  // the ones still busy, whose reads and writes fail from then on. Answers
  // how many were.
  int Drain(std::chrono::steady_clock::time_point deadline);

  // Set by Stop, and by Drain when it cut connections; for waits that a
  // shutdown does not wake (Winsock's poll, under wine at least).
  const std::atomic<bool>& Stopping() const { return stopping_; }
  const std::atomic<bool>& Cut() const { return cut_; }

 private:
  std::mutex mu_;
  std::condition_variable idle_;  // a busy connection went idle or closed
  std::map<socket_t, bool> open_;  // guarded by mu_; true while busy
  int busy_ = 0;                   // guarded by mu_
  std::atomic<bool> stopping_{false};  // written under mu_
  std::atomic<bool> cut_{false};       // written under mu_
};

}  // namespace vantrel::store
