/*
 * Passes work from many calling threads to one lane thread through a queue of pointers. The jobs
 * live on the callers' stacks, so Run may not return before its job is done.
 */
#include "store/ingest.h"

#include "corvane/background.h"

namespace vantrel::store {

// The thread uses the mutex, conditions and queue at once, so thread_ must stay the last member
// declared.
IngestLane::IngestLane() : thread_([this] { loop(); }) {}

IngestLane::~IngestLane() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void IngestLane::Run(const std::function<void()>& work) {
  job j{&work, nullptr, false};
  std::unique_lock lock(mu_);
  jobs_.push_back(&j);
  queued_.notify_one();
  done_.wait(lock, [&] { return j.done; });
  if (j.failed) std::rethrow_exception(j.failed);
}

void IngestLane::loop() {
  corvane::BackgroundThread();
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stop_, and nothing left to run
    job* j = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    try {
      (*j->work)();
    } catch (...) {
      j->failed = std::current_exception();
    }
    lock.lock();
    j->done = true;
    // Callers share done_; waking just one could pick a caller whose job is still queued.
    done_.notify_all();
  }
}

}  // namespace vantrel::store
