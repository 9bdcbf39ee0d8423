// The store server's lane for log inserts: one thread, marked as
// background work, on which every log insert is read and written in turn.
//
// The log rows come from daemons on the same machine, most of them while a
// sweep deletes files: read and written on the request's own thread, they
// took the processors from the sweep as much as the sweep's own threads
// did. On the lane the sweep goes first and the rows follow; the poster
// that sent them waits for its answer as before, with its records kept in
// its spool. Job and run rows stay on the request threads: a daemon waits
// for those.
//
// Threads: Run may be called from any number of threads at once; each call
// waits for its own work, which runs after the work queued before it.
// Destroying the lane requires that no Run is waiting.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel::store {

class IngestLane {
 public:
  IngestLane();
  ~IngestLane();
  IngestLane(const IngestLane&) = delete;
  IngestLane& operator=(const IngestLane&) = delete;

  // Runs `work` on the lane's thread and returns once it has run; an
  // exception it throws is thrown again here.
  void Run(const std::function<void()>& work);

 private:
  struct job {
    const std::function<void()>* work;
    std::exception_ptr failed;
    bool done = false;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable queued_;  // a job was queued, or stop_ was set
  std::condition_variable done_;    // a job is done
  std::deque<job*> jobs_;           // guarded by mu_; oldest first
  bool stop_ = false;               // guarded by mu_
  std::thread thread_;
};

}  // namespace vantrel::store
