// The insert deduplication of a ClickHouse table with a non-replicated
// deduplication window: an insert carrying a token already seen on the same
// table, among the last `window` tokens that table got, is answered as done
// and keeps nothing, so that a client's retry of an insert that had in fact
// arrived adds no second copy.
//
// Threads: Run may be called from any number of threads at once; it holds
// its lock across the check, the insert and the recording of the token, so
// two inserts with one token never both land.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "corvane/error.h"

namespace vantrel::store {

class Dedup {
 public:
  explicit Dedup(size_t window = 1000) : window_(window) {}

  // Runs `insert` unless `token` (non-empty) was recorded for `table`;
  // records it when the insert succeeded. An empty token always runs.
  corvane::Error Run(const std::string& table, const std::string& token,
                     const std::function<corvane::Error()>& insert);

 private:
  struct Seen {
    std::set<std::string> tokens;
    std::deque<std::string> order;  // oldest first
  };
  const size_t window_;
  std::mutex mu_;
  std::map<std::string, Seen> seen_;  // guarded by mu_; by table
};

}  // namespace vantrel::store
