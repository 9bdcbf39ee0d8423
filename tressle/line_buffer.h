// lineBuffer: the console's lines gathered in memory and written to the
// outputs in batches, one write per batch instead of one (or, with colours,
// dozens) per line.
//
// A line waits at most `every`: the buffer's own thread, woken by the first
// line into an empty buffer, writes the batch `every` later. Flush writes
// what waits at once (the console handler calls it after each WARN, ERROR
// and DUMP record, so that a line that matters is out before Handle
// returns); a line that brings the buffer to `limit` bytes is written by
// the logging thread itself, which then waits for the outputs as it would
// unbuffered. Close writes what waits and ends the thread; later lines go
// straight to the outputs. Bytes reach the outputs in the order Write took
// them, whichever thread writes the batch.
//
// What a crash or SIGKILL can lose is what waits: at most `every` of INFO
// and DEBUG lines, never a WARN or ERROR line once its Handle has returned.
//
// Threads: Write, Flush and Close from any thread. The thread is started by
// the first line that waits (a process that forks before logging has none
// to lose). Lock order: outMu_, then mu_. A failed batch write on the
// buffer's thread is given to `failed`; on a caller's thread it is answered.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/timeutil.h"
#include "tressle/handler.h"

namespace tressle {

class lineBuffer final : public Writer {
 public:
  static constexpr size_t kLimit = 64 * 1024;

  lineBuffer(std::shared_ptr<Writer> dst, corvane::Duration every,
             std::function<void(const corvane::Error&)> failed, size_t limit = kLimit);
  // Close.
  ~lineBuffer() override;
  lineBuffer(const lineBuffer&) = delete;
  lineBuffer& operator=(const lineBuffer&) = delete;

  // Keeps the bytes to be written with the next batch; answers their whole
  // length, and the error of the batch when this call wrote it.
  WriteResult Write(std::string_view bytes) override;
  // One Write's bytes join the batch whole, under mu_.
  bool Serialised() const override { return true; }
  // Writes what waits.
  corvane::Error Flush();
  // Writes what waits and ends the thread. A second call does nothing.
  corvane::Error Close();

 private:
  void run();

  const std::shared_ptr<Writer> dst_;
  const corvane::Duration every_;
  const std::function<void(const corvane::Error&)> failed_;
  const size_t limit_;

  std::mutex outMu_;  // held across each write to dst_
  std::string out_;   // guarded by outMu_: the batch being written

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pend_;      // guarded by mu_: lines not yet in a batch
  bool closed_ = false;   // guarded by mu_
  bool started_ = false;  // guarded by mu_: thread_ runs
  std::thread thread_;    // started and joined under the rules above
};

}  // namespace tressle
