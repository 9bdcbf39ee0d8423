#include "tressle/line_buffer.h"

#include <chrono>

namespace tressle {

lineBuffer::lineBuffer(std::shared_ptr<Writer> dst, corvane::Duration every,
                       std::function<void(const corvane::Error&)> failed, size_t limit)
    : dst_(std::move(dst)), every_(every), failed_(std::move(failed)), limit_(limit) {}

lineBuffer::~lineBuffer() {
  if (corvane::Error err = Close(); err && failed_) failed_(err);
}

namespace {
// Takes the lock, trying for a short while before sleeping on it: the
// buffer holds it only to append a line, and on a sweep every walker
// thread writes a line per file, so a sleep and a wake per line would cost
// more than the line.
void lockBriefly(std::mutex& mu) {
  for (int i = 0; i < 128; ++i) {
    if (mu.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  mu.lock();
}
}  // namespace

WriteResult lineBuffer::Write(std::string_view bytes) {
  bool full = false;
  {
    lockBriefly(mu_);
    std::lock_guard lock(mu_, std::adopt_lock);
    if (!closed_) {
      const bool wasEmpty = pend_.empty();
      pend_.append(bytes);
      full = pend_.size() >= limit_;
      if (!full) {
        if (!started_) {
          started_ = true;
          thread_ = std::thread([this] { run(); });
        } else if (wasEmpty) {
          cv_.notify_one();
        }
        return {bytes.size(), {}};
      }
    }
  }
  if (full) return {bytes.size(), Flush()};
  // Closed: straight to the outputs, after every batch already written.
  std::lock_guard out(outMu_);
  return dst_->Write(bytes);
}

corvane::Error lineBuffer::Flush() {
  std::lock_guard out(outMu_);
  {
    std::lock_guard lock(mu_);
    out_.swap(pend_);
  }
  if (out_.empty()) return {};
  corvane::Error err = dst_->Write(out_).err;
  out_.clear();
  // A burst does not pin its size on the buffer for good.
  if (out_.capacity() > 4 * limit_) std::string().swap(out_);
  return err;
}

corvane::Error lineBuffer::Close() {
  std::thread t;
  corvane::Error err;
  {
    // Under outMu_, so that no write made after this call can pass the
    // last batch.
    std::lock_guard out(outMu_);
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      out_.swap(pend_);
      t = std::move(thread_);
      cv_.notify_all();
    }
    if (!out_.empty()) err = dst_->Write(out_).err;
    std::string().swap(out_);
  }
  if (t.joinable()) t.join();
  return err;
}

void lineBuffer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !pend_.empty(); });
    if (closed_) return;
    // Gathers what comes within `every` into one batch.
    cv_.wait_for(lock, every_, [&] { return closed_; });
    if (closed_) return;
    lock.unlock();
    corvane::Error err = Flush();
    if (err && failed_) failed_(err);
    lock.lock();
  }
}

}  // namespace tressle
