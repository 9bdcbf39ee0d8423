// One lock per job directory, so that the changes to one job (add, remove,
// start or stop, new settings) happen one after the other: each holds its
// directory's lock around its lookup, its store write and its change to the
// instance. Changes to different directories do not wait for each other.
//
// A directory's entry lives only while somebody holds or waits for its lock.
// A lock is held by the thread that took it, and released on that thread.
//
// Threads: any thread. The table's own mutex is held only to find or drop an
// entry, never while a directory's lock is waited for. A directory's lock is
// taken before the daemon's mu and an instance's lock, never while either is
// held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tressle/sink.h"

namespace vantrel::daemon {

class dirLocks {
 public:
  // Holds one directory's lock until it is destroyed.
  class held {
   public:
    held(held&& o) noexcept : locks_(o.locks_), key_(std::move(o.key_)), mark_(std::move(o.mark_)) {
      o.locks_ = nullptr;
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    held& operator=(held&&) = delete;
    ~held();

   private:
    friend class dirLocks;
    held(dirLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    dirLocks* locks_;
    std::string key_;
    // Records logged meanwhile (by the store's calls, say) never wait for
    // room: the requests for the same directory wait for this lock.
    tressle::LockHeld mark_;
  };

  // Waits for the lock of `dir` (the job's stored path) and gives it.
  [[nodiscard]] held lock(const std::string& dir);

  // How many directories have an entry (held or waited for).
  size_t size();

 private:
  struct entry {
    std::mutex m;
    int64_t users = 0;  // guarded by dirLocks::mu_
  };
  void unlock(const std::string& dir);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<entry>> entries_;  // guarded by mu_
};

}  // namespace vantrel::daemon
