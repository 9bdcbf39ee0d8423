// Test helper: makes the process-wide default logger record every record
// into a Capture for the lifetime of the object, then puts the previous one
// back. Test code only.
#pragma once

#include <memory>

#include "internal/daemon/sweep_testing.h"
#include "tressle/logger.h"

namespace vantrel::daemon::testing {

class DefaultCapture {
 public:
  DefaultCapture() : prev_(tressle::Default()), cap_(std::make_shared<Capture>()) {
    tressle::SetDefault(CaptureLogger(cap_));
  }
  ~DefaultCapture() { tressle::SetDefault(prev_); }
  DefaultCapture(const DefaultCapture&) = delete;
  DefaultCapture& operator=(const DefaultCapture&) = delete;

  Capture& operator*() const { return *cap_; }
  Capture* operator->() const { return cap_.get(); }

 private:
  tressle::Logger prev_;
  std::shared_ptr<Capture> cap_;
};

}  // namespace vantrel::daemon::testing
