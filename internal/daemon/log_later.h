// Records logged once the locks of a scope are released: logging can wait
// (a log spool that is full while its store refuses), and a lock held
// meanwhile would hold every panel request and instance that needs it.
//
// A logLater is declared before the locks of its scope, so that it is
// destroyed after them; its destructor logs what was added, in order.
// Whatever a record shows is captured by value when it is added.
//
// Threads: one logLater belongs to the thread of its scope.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace vantrel::daemon {

class logLater {
 public:
  logLater() = default;
  logLater(const logLater&) = delete;
  logLater& operator=(const logLater&) = delete;
  ~logLater() {
    for (auto& f : records_) f();
  }

  void add(std::function<void()> record) { records_.push_back(std::move(record)); }

 private:
  std::vector<std::function<void()>> records_;
};

}  // namespace vantrel::daemon
