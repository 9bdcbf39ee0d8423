/*
 * Implements a signal as a shared node with a flag, a reason, callbacks and weak links to the
 * nodes derived from it. Raise on a node flips the flag under its mutex, then wakes waiters, runs
 * callbacks and descends to the children with no lock held. Deadlines end in the same Raise,
 * called from one background thread, so whichever raise comes first fixes the reason. Parents and
 * the deadline queue hold nodes weakly; handles and callback registrations are what keep a node
 * alive.
 */
#include "corvane/stop.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Stop::Node {
  // Atomic so that Raised() can read it without mu. It is still written under mu, otherwise a
  // waiter could miss the wake between its test and its sleep.
  std::atomic<bool> raised{false};
  std::optional<Clock::time_point> deadline;  // fixed at creation

  std::mutex mu;
  std::condition_variable cv;
  Error reason;                                          // guarded by mu
  std::vector<std::weak_ptr<Node>> children;             // guarded by mu
  // Child count at which Attach sweeps out expired links.
  size_t compact_at = 8;                                 // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                  // guarded by mu
  // True from the moment a raise takes the callbacks until the last of them has returned; Reset
  // waits on it.
  bool running_callbacks = false;                        // guarded by mu
  std::thread::id callback_thread;                       // guarded by mu

  void Raise(const Error& why) {
    std::vector<std::weak_ptr<Node>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (raised.load(std::memory_order_relaxed)) return;
      reason = why;
      raised.store(true, std::memory_order_release);
      // Taking both lists out lets the callbacks run unlocked, so a callback may call Reason() or
      // OnRaise() on this same signal without deadlock.
      kids.swap(children);
      fns.swap(callbacks);
      running_callbacks = !fns.empty();
      callback_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    if (!fns.empty()) {
      std::lock_guard lock(mu);
      running_callbacks = false;
      cv.notify_all();
    }
    // Children are raised after this node's own callbacks have finished; links whose node is gone
    // are skipped.
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Raise(why);
    }
  }
};

namespace {

// One thread for all deadlines, started with the first one.
class DeadlineThread {
 public:
  static DeadlineThread& Get() {
    // The detached loop uses this object until the process ends, so destroying it at exit would
    // pull it from under the thread.
    static DeadlineThread* t = new DeadlineThread();  // never destroyed
    return *t;
  }

  void Add(Stop::Clock::time_point when, const std::shared_ptr<Stop::Node>& n) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // Compared before the insert: the loop needs a wake only when its present sleep would end too
    // late.
    bool earliest = due_.empty() || when < due_.begin()->first;
    due_.emplace(when, n);
    if (earliest) cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Stop::Clock::now() < first->first) {
        // Every wake goes back to the top, since an earlier deadline may have been added. The key
        // stays valid while the lock is released because entries are erased only by this loop.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Stop::Node> w = first->second;
      due_.erase(first);
      // Raise runs callbacks, and one that creates a timed signal calls Add, which needs mu_.
      lock.unlock();
      if (auto n = w.lock()) n->Raise(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                                                     // guarded by mu_
  std::multimap<Stop::Clock::time_point, std::weak_ptr<Stop::Node>> due_;  // guarded by mu_
};

// The test of the parent's flag and the insert share one lock, so a concurrent raise either finds
// the child in the list or is seen here and passed on.
void Attach(const std::shared_ptr<Stop::Node>& parent, const std::shared_ptr<Stop::Node>& child) {
  Error why;
  {
    std::lock_guard lock(parent->mu);
    if (parent->raised.load(std::memory_order_relaxed)) {
      why = parent->reason;
    } else {
      if (parent->children.size() >= parent->compact_at) {
        std::erase_if(parent->children, [](const std::weak_ptr<Stop::Node>& w) { return w.expired(); });
        // Doubling spreads the cost of sweeping: 20 survivors put the next sweep at 40, 3
        // survivors at the minimum of 8.
        parent->compact_at = std::max<size_t>(8, parent->children.size() * 2);
      }
      parent->children.push_back(child);
      return;
    }
  }
  child->Raise(why);
}

}  // namespace

Stop::Stop() : node_(std::make_shared<Node>()) {}

Stop Stop::Child() const {
  auto n = std::make_shared<Node>();
  n->deadline = node_->deadline;
  Attach(node_, n);
  return Stop(n);
}

Stop Stop::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->deadline = node_->deadline && *node_->deadline < deadline ? *node_->deadline : deadline;
  Attach(node_, n);
  // A deadline already past raises before the handle is returned. If Attach has passed on the
  // parent's raise, this one does nothing and the parent's reason stays.
  if (Clock::now() >= *n->deadline) {
    n->Raise(DeadlineExceeded());
  } else if (!n->raised.load()) {
    DeadlineThread::Get().Add(*n->deadline, n);
  }
  return Stop(n);
}

Stop Stop::WithTimeout(Duration d) const {
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

void Stop::Raise() const { node_->Raise(Canceled()); }
void Stop::RaiseWith(const Error& reason) const { node_->Raise(reason); }

bool Stop::Raised() const { return node_->raised.load(std::memory_order_acquire); }

Error Stop::Reason() const {
  std::lock_guard lock(node_->mu);
  return node_->reason;
}

// No lock: the deadline is set before the node is shared.
std::optional<Stop::Clock::time_point> Stop::Deadline() const { return node_->deadline; }

void Stop::Wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->raised.load(std::memory_order_relaxed); });
}

bool Stop::WaitFor(Duration d) const {
  return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

bool Stop::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(node_->mu);
  return node_->cv.wait_until(lock, t, [&] { return node_->raised.load(std::memory_order_relaxed); });
}

Stop::Callback Stop::OnRaise(std::function<void()> fn) const {
  Callback cb;
  {
    std::lock_guard lock(node_->mu);
    if (!node_->raised.load(std::memory_order_relaxed)) {
      cb.id_ = node_->next_id++;
      node_->callbacks.emplace(cb.id_, std::move(fn));
      cb.node_ = node_.get();
      cb.keep_ = node_;
      // Keeps the node alive for Reset even after the last Stop handle is gone.
      return cb;
    }
  }
  // Runs unlocked, and the returned Callback is empty, so its Reset does nothing.
  fn();
  return cb;
}

Stop::Callback::Callback(Callback&& o) noexcept
    : node_(std::exchange(o.node_, nullptr)), keep_(std::move(o.keep_)), id_(std::exchange(o.id_, 0)) {}

Stop::Callback& Stop::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::exchange(o.node_, nullptr);
    keep_ = std::move(o.keep_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Stop::Callback::~Callback() { Reset(); }

void Stop::Callback::Reset() {
  if (node_ == nullptr) return;
  {
    std::unique_lock lock(node_->mu);
    // Nothing to erase means a raise has taken the callback, so wait for that whole batch to end.
    // The raising thread itself must not wait: a callback resetting its own registration would
    // block forever.
    if (node_->callbacks.erase(id_) == 0 && node_->callback_thread != std::this_thread::get_id()) {
      node_->cv.wait(lock, [&] { return !node_->running_callbacks; });
    }
  }
  node_ = nullptr;
  // Done after the lock's scope has ended, because this may free the node together with its mutex.
  keep_.reset();
  id_ = 0;
}

}  // namespace corvane
