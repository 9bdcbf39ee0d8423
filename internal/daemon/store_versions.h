// The `updated_at` of the rows this daemon writes.
//
// The tables keep, for each job and each run, the row with the largest
// updated_at, so a row written later must carry a larger one even when the
// wall clock went back in between (an NTP step, a manual change): each row
// gets max(now, last + 1 µs), where last is the largest updated_at this
// daemon wrote or read for that job or run. Rows of different jobs and runs
// are independent.
//
// Kept in memory: one entry per job (dropped with the job) and one per run
// until the run's final state is written.
//
// Threads: any thread; every call takes the object's own mutex.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "corvane/timeutil.h"

namespace vantrel::daemon {

// The wall clock the store stamps rows with.
using clockFn = std::function<corvane::Time()>;

class rowVersions {
 public:
  explicit rowVersions(clockFn clock) : clock_(std::move(clock)) {}

  // The updated_at of a new row of `key`, remembered as its last.
  corvane::Time next(const std::string& key);
  // Remembers a row read from the store, so that the next one written is
  // later still.
  void seen(const std::string& key, const corvane::Time& at);
  // Forgets the key: its rows are gone or none is written again.
  void forget(const std::string& key);

 private:
  const clockFn clock_;
  std::mutex mu_;
  std::map<std::string, corvane::Time> last_;  // guarded by mu_
};

}  // namespace vantrel::daemon
