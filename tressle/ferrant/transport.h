// The shipping machinery behind the sink: a bounded queue of encoded records
// and one background task that posts them to ClickHouse in batches.
//
// With a spool (config.spoolDir set, see spool.h) every record goes
// through the spool instead of the queue: the logging thread copies it into
// its own stage, moved into the spool's memory buffer a few dozen records
// at a time (no system call), the spool's writer thread collects every
// stage and writes what it holds within a few milliseconds (a thread's
// first record into an empty stage pokes it), and the task ships the
// spool, oldest first, and deletes what has shipped. Records thus keep
// their order per thread, survive the loss of the process once written (a
// kill, a crash: the operating system holds what write() took) and, once
// flushed, the loss of power. Logging never waits for the network. A
// chunk whose posts all fail stays in the spool and is tried again on the
// next drain. Only at the spool's cap are records of rank low given up
// (counted as dropped); a record of rank high then waits for room
// (backpressure). A spool that cannot be written keeps what it takes in
// memory and the task posts it from there (see spool.h); records wait for
// room there only when that memory is full too, that is when the server
// does not take them. From release on (the process is stopping) nothing
// waits, nor does a thread that holds a lock others wait for (LockHeld,
// tressle/sink.h): what does not fit is kept up to a bound, and past it
// given up and counted. At shutdown what the last drain could not ship stays in the
// spool for the next start, which ships it before its own records.
// The rules below about the queue and the stages apply without a spool.
//
// The queue holds each record with its rank (see rec.h). When it is full it
// drops its oldest record of rank low, and only when it holds none, its
// oldest record; a record of rank low that meets a queue holding only
// records of rank high is itself the one dropped. Records leave the queue
// in the order it took them in, whatever their rank.
//
// Threads: log may be called from any thread at once and never waits on the
// network. A record first joins the logging thread's own stage (see
// stage.h), which moves into the queue, under mu_, a few dozen records at a
// time; every take of a batch collects all stages first. The background
// task does all posting, holding drainMu_ for a whole drain. shutdown is
// called once, by the sink's Close; its last drain runs on the closing
// thread, under drainMu_, after the task has ended. Lock order: drainMu_,
// then the stage set's mutex, then a stage's mu, then mu_.
//
// Because of the stages, the queue and the stages together can hold up to
// stage::kRecords records per logging thread beyond queueCap until those
// are moved into the queue, which then drops (and counts) as above; and
// the wake at a batch's worth counts the calling thread's stage but not
// those of other threads. With one logging thread the wake is exact.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvane/error.h"
#include "corvane/http.h"
#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "tressle/ferrant/meter.h"
#include "tressle/ferrant/rec.h"
#include "tressle/ferrant/spool.h"
#include "tressle/ferrant/stage.h"
#include "tressle/handler.h"

namespace tressle::ferrant {

// The transport's settings. Only `stream` and `password` come from the
// caller; the program uses the values of defaultConfig for the rest, tests
// shorten the waits and point `endpoint` at a server of their own.
struct config {
  std::string endpoint;                          // base URL of the ClickHouse HTTP interface
  std::string stream;                            // table inserted into; part of the user name
  std::string password;                          // of the write-only user
  corvane::Duration batchInterval = corvane::kSecond * 3;   // period of the task's timer
  size_t batchSize = 200;                        // records taken at a time; queue length that wakes
  size_t batchBytes = 819200;                    // bytes per post; queued bytes that wake
  size_t queueCap = 10000;                       // most records queued
  corvane::Duration requestTimeout = corvane::kSecond * 5;  // limit of one post
  int maxRetries = 3;                            // retries after a failed post
  corvane::Duration backoffBase = corvane::kSecond;         // first retry wait; tripled each time
  corvane::Duration closeTimeout = corvane::kSecond * 5;    // limit of the last drain at Close
  std::shared_ptr<Writer> errors;                // standard error: the sink's own complaints
  // The spool: none when spoolDir is empty.
  std::string spoolDir;
  uint64_t spoolCap = uint64_t{1} << 30;         // most bytes the spool keeps
  size_t spoolSegmentBytes = size_t{8} << 20;    // size of one segment file
  size_t spoolMemory = size_t{32} << 20;         // most bytes held in memory while the spool cannot be written
  corvane::Duration spoolFlush = corvane::kMillisecond * 500;  // most time before written records reach the disk
  size_t behindRecords = 0;                      // records taken at a time while behind; 0: batchSize
  bool gzip = false;                             // posts bodies gzip-compressed
  bool dedupToken = false;                       // posts carry insert_deduplication_token (the body's hash)
  // Posts ask for an asynchronous insert that answers once the rows are
  // stored (async_insert=1, wait_for_async_insert=1) and keeps the
  // token's deduplication (async_insert_deduplicate=1).
  bool asyncInsert = false;
};

// The fixed settings with the caller's password and stream, posting to the
// build's ClickHouse endpoint and complaining on standard error.
config defaultConfig(std::string_view password, std::string_view stream);

// The error of a chunk given up because the deadline passed while it waited
// to be retried: "<last post error>; retries stopped: <deadline error>".
// Its cause carries the post error's text and unwraps to the deadline's
// reason (the post error itself when that already does).
corvane::Error retriesStopped(const corvane::Error& last, const corvane::Error& reason);

class transport {
 public:
  // newTransport: builds the insert URL and user and starts the background
  // task.
  explicit transport(config cfg);
  // Stops the background task when shutdown never ran (no last drain).
  ~transport();
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;

  // Queues a copy of one record's line, of rank `rk` (in a buffer kept
  // from a record the queue dropped, or in the record's one allocation);
  // when the queue is full drops a record as the top of this file says;
  // discards the record once shutdown has begun. Wakes the task at once
  // when a batch's worth of records or bytes is queued.
  void log(std::string_view line, rank rk = rank::high);

  // Stops taking records, waits for the task (the batch it is sending runs
  // to its end, retries and waits included, and it takes no further one),
  // then drains once more until `deadline` is raised; what is still queued
  // then is abandoned. In that last drain a post whose connection is
  // refused is not retried: its chunk is reported lost at once, so that a
  // process whose server is down exits without waiting out the deadline.
  // A second call does nothing.
  void shutdown(const corvane::Stop& deadline);

  // Records dropped because the queue (or the spool, at its cap) was full.
  uint64_t droppedCount();

  // The error of opening the spool; the transport then ships from memory
  // alone, dropping as without a spool.
  const corvane::Error& spoolError() const { return spoolErr_; }
  // The spool's directory, or empty.
  std::string spoolDir() const;
  // Records kept in the spool's files for the next start: set by shutdown.
  uint64_t spooledCount();
  // Records that only memory held at shutdown, lost with the process
  // because the spool could not be written, and why.
  uint64_t lostAtClose();
  corvane::Error lostWhy();

  // Ends every wait of logging for room in the spool, now and later: the
  // process is stopping. Any thread; never waits.
  void release();

  // Whether a record of rank low would be given up now: the queue is full
  // and holds only records of rank high. A hint read without a lock, so
  // that the caller can skip encoding a record that would be dropped; it
  // may lag a batch taken a moment ago. Any thread.
  bool lowRefused() const { return lowRefused_.load(std::memory_order_relaxed); }
  // Counts a record of rank low given up before it was queued, because
  // lowRefused() said so; once shutdown has begun it is discarded without
  // being counted, like any record logged then. Any thread.
  void lowGiveUp() {
    if (!stopped_.load(std::memory_order_acquire)) {
      droppedEarly_.fetch_add(1, std::memory_order_relaxed);
      meter_.dropped(false);
    }
  }

  // The counts of the daemon's metrics (meter.h).
  const shipMeter& meter() const { return meter_; }
  // The bytes waiting to ship: the spool's (on disk and in memory), or
  // without one the queue's. Atomic reads and the spool's own accessor.
  uint64_t spoolBytes() const;
  // The spool's cap, or 0 without a spool.
  uint64_t spoolLimit() const { return spool_ ? cfg_.spoolCap : 0; }

  // Whether shutdown has told the background task to end; from then on the
  // task takes no further batch. Any thread.
  bool stopRaised();

  // Whether the background task is alive: it came round its loop, or began
  // a post or the wait before a retry, within twice the longest a healthy
  // task goes between those (its tick, one post's limit, its longest wait
  // before a retry). A task that has ended is not alive. Atomic reads
  // only: it never waits on the task's locks or its posts. Any thread.
  bool posterAlive() const;

  const config& cfg() const { return cfg_; }
  const std::string& baseURL() const { return baseURL_; }
  const std::string& user() const { return user_; }

 private:
  // A ring of records, oldest first, holding at most `limit` records. It
  // grows by doubling up to the limit and never shrinks, so queueing
  // allocates nothing once the ring has reached its working size.
  class ring {
   public:
    explicit ring(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
    size_t size() const { return n_; }
    // Requires size() < limit.
    void push(rec r);
    // Both require size() > 0.
    const rec& front() const { return slots_[head_]; }
    rec pop();

   private:
    size_t next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

    const size_t limit_;
    std::vector<rec> slots_;
    size_t head_ = 0;
    size_t n_ = 0;
  };

  // Adds the record to the stage, moving the stage into the queue when it
  // is due or `now`; answers whether a batch's worth waits.
  bool stageLog(stage& s, std::string_view line, rank rk, bool now);
  // log from a thread whose stages are gone (it is ending).
  [[gnu::noinline]] void logEnding(std::string_view line, rank rk);
  // Moves the stage's records into the queue, dropping one record for each
  // beyond queueCap. Requires the stage's mu; takes mu_.
  void publishLocked(stage& s);
  // With a spool: takes the record into it, as the top of this file says.
  void spoolLog(std::string_view line, rank rk);
  // With a spool: moves the stage's records into it. Requires the stage's
  // mu; takes the spool's memory lock.
  void spoolPublishLocked(stage& s);
  // With a spool: moves every stage's records into it; with `skipBusy`,
  // only those of stages whose lock is free, answering false when one was
  // not.
  bool spoolCollect(bool skipBusy = false);
  // At shutdown: what the spool holds in memory goes to disk, and is
  // counted for Close's message.
  void keepRest();
  // Posts a body with the retries of sendChunk; the last error, or none.
  // `gzipped`: the body is compressed already (the spool's chunks).
  corvane::Error trySend(const std::string& body, bool gzipped, const corvane::Stop& deadline, bool closing);
  void reportKept(size_t records, const corvane::Error& err);

  void run();
  void notify();
  // The task's sign of life, read by posterAlive.
  void beat();
  // One drain: batches until the queue is empty, the deadline is raised,
  // or (for the background task) shutdown has begun.
  void drainOnce(const corvane::Stop& deadline, bool background);
  std::vector<rec> takeBatch();
  // `closing`: the last drain of shutdown, which gives a chunk up at its
  // first refused connection (see shutdown).
  void sendBatch(std::span<const rec> batch, const corvane::Stop& deadline, bool closing);
  void sendChunk(std::span<const rec> chunk, const corvane::Stop& deadline, bool closing);
  corvane::Error post(const std::string& body, const corvane::Stop& deadline, bool gzipped = false);
  void reportFailure(size_t records, int attempts, const corvane::Error& err);
  void stopTask();

  const config cfg_;
  corvane::http::Client client_;
  const std::string baseURL_;
  const std::string user_;

  stageSet stages_;

  // The queue's lock and what it guards share one cache line, so that a
  // thread moving its stage in finds the queue's state where it found the
  // lock.
  // The queue: its records of each rank, oldest first; together at most
  // queueCap (each ring's limit, since either may hold them all).
  alignas(64) ring lows_;   // guarded by mu_
  ring highs_;              // guarded by mu_
  uint64_t nextSeq_ = 0;    // guarded by mu_; seq of the next record queued
  size_t qBytes_ = 0;       // guarded by mu_
  uint64_t dropped_ = 0;    // guarded by mu_
  spinMutex mu_;
  bool closed_ = false;     // guarded by mu_
  // The queue's length and bytes as of the last change, for log's test of
  // a batch's worth without taking mu_. Written under mu_.
  // A line of their own, apart from the queue's: read for every record,
  // written once per stage moved in.
  alignas(64) std::atomic<size_t> queued_{0};
  std::atomic<size_t> queuedBytes_{0};
  // Whether the queue is full of records of rank high. Written under mu_.
  std::atomic<bool> lowRefused_{false};
  // Records of rank low given up by lowGiveUp, beside dropped_.
  std::atomic<uint64_t> droppedEarly_{0};
  shipMeter meter_;  // atomics, on lines of their own

  // Written under mu_; read by log under a stage's mu, which orders it
  // against the collection of that stage (see shutdown). A line of its
  // own: read for every record, written once, it must not share the
  // queue's line, which the other logging threads write.
  alignas(64) std::atomic<bool> stopped_{false};

  alignas(64) std::mutex drainMu_;      // held for a whole drain

  // wake: room for one pending notice. Set by log without a lock; the task
  // clears it when it takes the notice. Posting takes sigMu_ only on the
  // change from clear to set, so that the task cannot miss it.
  alignas(64) std::atomic<bool> wake_{false};
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool stop_ = false;       // guarded by sigMu_; raised once, at shutdown

  std::thread task_;        // the background task (the one counted task)
  // steady_clock's count at the task's last sign of life (beat)
  std::atomic<int64_t> beat_{0};
  // Set by the task as it returns: an ended task is never alive.
  std::atomic<bool> ended_{false};

  // The spool, when one was configured and opened.
  std::unique_ptr<spool> spool_;
  corvane::Error spoolErr_;
  // Raised at shutdown: ends the background task's retries when there is
  // a spool to keep the records in.
  corvane::Stop bgStop_;
  // Set by the logging thread that warned of a full spool, cleared by
  // the one that says it has room again.
  std::atomic<bool> waitWarned_{false};
  spool::chunk chunk_;      // guarded by drainMu_
  // guarded by drainMu_: chunk_ failed to post and goes again as it is, so
  // that a server which took it before the failure (a post cut short at
  // shutdown, an answer lost) gets the same rows under the same
  // deduplication token and drops the repeat
  bool resend_ = false;
  bool failing_ = false;    // guarded by drainMu_; the last post failed
  std::atomic<uint64_t> spooled_{0};  // records kept in the spool at shutdown
  std::atomic<uint64_t> lostAtClose_{0};  // records memory alone held at shutdown
  corvane::Error lostWhy_;  // guarded by mu_
  // The pauses of drainOnce after a failed read of the spool.
  static constexpr corvane::Duration kReadPauseFirst = corvane::kMillisecond * 10;
  static constexpr corvane::Duration kReadPauseMost = corvane::kSecond;
};

}  // namespace tressle::ferrant
