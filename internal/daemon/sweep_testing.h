// Test helpers for the sweep: a log handler that keeps every record (with
// the attributes of its logger) and can react to one; the present at the
// file system's resolution of times, and paths below a directory in the
// platform's form. Test code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/fs.h"
#include "tressle/handler.h"
#include "tressle/logger.h"

namespace vantrel::daemon::testing {

// Unix nanoseconds now, in the steps the file system keeps times in (100 ns
// on Windows), so that a file time set exactly a limit before it is kept as
// set and not rounded further back.
inline int64_t FileTimeNow() {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
#if defined(_WIN32)
  ns -= ns % 100;
#endif
  return ns;
}

// `rel` (written with '/') below `dir`, in the platform's form, as the sweep
// writes the paths it logs.
inline std::string PathBelow(const std::string& dir, std::string rel) {
  for (char& c : rel) {
    if (c == '/') c = corvane::kPathSeparator;
  }
  return dir + corvane::kPathSeparator + rel;
}

struct Logged {
  tressle::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // plain text forms

  bool has(const std::string& k) const { return attrs.count(k) != 0; }
  std::string operator[](const std::string& k) const {
    auto it = attrs.find(k);
    return it == attrs.end() ? std::string() : it->second;
  }
};

class Capture {
 public:
  // Sets what is called with every record as it is logged, from the
  // logging thread; may be set while other threads log.
  void onRecord(std::function<void(const Logged&)> fn) {
    std::lock_guard lock(mu_);
    hook_ = std::make_shared<const std::function<void(const Logged&)>>(std::move(fn));
  }
  // Records below this level are not made at all (set before logging).
  tressle::Level minLevel = tressle::kDump;

  std::vector<Logged> records() const {
    std::lock_guard lock(mu_);
    return recs_;
  }
  std::vector<Logged> withMessage(const std::string& m) const {
    std::vector<Logged> out;
    for (auto& r : records()) {
      if (r.message == m) out.push_back(r);
    }
    return out;
  }
  void add(Logged l) {
    std::shared_ptr<const std::function<void(const Logged&)>> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook && *hook) (*hook)(l);
    std::lock_guard lock(mu_);
    recs_.push_back(std::move(l));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Logged> recs_;  // guarded by mu_
  std::shared_ptr<const std::function<void(const Logged&)>> hook_;  // guarded by mu_
};

class captureHandler final : public tressle::Handler {
 public:
  captureHandler(std::shared_ptr<Capture> c, std::vector<std::pair<std::string, std::string>> base)
      : c_(std::move(c)), base_(std::move(base)) {}
  bool Enabled(tressle::Level l) const override { return l >= c_->minLevel; }
  corvane::Error Handle(const tressle::Record& r) const override {
    Logged l{r.level, std::string(r.message), {}};
    for (const auto& [k, v] : base_) l.attrs[k] = v;
    for (const auto& a : r.attrs) l.attrs[std::string(a.key)] = a.value.Text();
    c_->add(std::move(l));
    return {};
  }
  std::shared_ptr<const tressle::Handler> WithAttrs(std::span<const tressle::Attr> attrs) const override {
    auto base = base_;
    for (const auto& a : attrs) base.emplace_back(std::string(a.key), a.value.Text());
    return std::make_shared<captureHandler>(c_, std::move(base));
  }
  std::shared_ptr<const tressle::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<captureHandler>(c_, base_);
  }

 private:
  std::shared_ptr<Capture> c_;
  std::vector<std::pair<std::string, std::string>> base_;
};

// A logger that records everything into `c`.
inline tressle::Logger CaptureLogger(const std::shared_ptr<Capture>& c) {
  return tressle::Logger(std::make_shared<captureHandler>(c, std::vector<std::pair<std::string, std::string>>{}));
}

}  // namespace vantrel::daemon::testing
