// Writers for the logging tests: one that records every write, one that
// fails.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tressle/handler.h"

namespace tressle::testing {

// Records every write; stands in for a terminal unless made with false.
class Capture final : public Writer {
 public:
  explicit Capture(bool terminal = true) : terminal_(terminal) {}
  bool Terminal() const override { return terminal_; }
  WriteResult Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    data_.append(b);
    pieces_.emplace_back(b);
    return {b.size(), {}};
  }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<std::string> pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  const bool terminal_;
  mutable std::mutex mu_;
  std::string data_;                 // guarded by mu_
  std::vector<std::string> pieces_;  // guarded by mu_
};

class Failing final : public Writer {
 public:
  explicit Failing(std::string text, size_t n = 0) : text_(std::move(text)), n_(n) {}
  WriteResult Write(std::string_view b) override {
    if (text_.empty()) return {std::min(n_, b.size()), {}};  // a short write without an error
    return {0, corvane::Error::New(text_)};
  }

 private:
  std::string text_;
  size_t n_;
};

}  // namespace tressle::testing
