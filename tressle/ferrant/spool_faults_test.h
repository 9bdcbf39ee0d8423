// Failures of the system on cue for the spool's tests: while a rule is
// set, the spool's file calls it names fail with its errno, as a full disk,
// a read-only mount or a process out of descriptors would make them fail.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tressle/ferrant/spool_file.h"

namespace tressle::ferrant::testing {

class Faults {
 public:
  Faults() {
    spoolfile::faultsSet([this](spoolfile::op o, std::string_view path) { return answer(o, path); });
  }
  ~Faults() { spoolfile::faultsSet(nullptr); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // From now on the calls of `ops` on a path holding `match` fail with `err`.
  void fail(std::set<spoolfile::op> ops, int err, std::string match = "") {
    std::lock_guard lock(mu_);
    ops_ = std::move(ops);
    err_ = err;
    match_ = std::move(match);
  }
  // Every call runs again.
  void clear() { fail({}, 0); }
  // How many calls were failed so far.
  size_t failed() const { return failed_.load(); }

 private:
  corvane::Error answer(spoolfile::op o, std::string_view path) {
    std::lock_guard lock(mu_);
    if (!ops_.contains(o) || path.find(match_) == std::string_view::npos) return {};
    ++failed_;
    return corvane::ErrnoError(err_);
  }

  std::mutex mu_;
  std::set<spoolfile::op> ops_;  // guarded by mu_
  int err_ = 0;                  // guarded by mu_
  std::string match_;            // guarded by mu_
  std::atomic<size_t> failed_{0};
};

// How many times `what` appears in `text` (a line the spool writes once,
// say, in what it wrote on its error output).
inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace tressle::ferrant::testing
