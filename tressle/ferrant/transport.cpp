#include "tressle/ferrant/transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corvane/strconv.h"
#include "corvane/background.h"
#include "tressle/ferrant/gzip.h"
#include "tressle/ferrant/segment.h"
#include "tressle/sink.h"

namespace tressle::ferrant {

namespace {

std::string insertURL(const config& c) {
  std::string url = corvane::http::QueryURL(
      c.endpoint, {{"database", "logs"}, {"query", "INSERT INTO " + c.stream + " FORMAT JSONEachRow"}});
  // The server gathers many machines' small posts into one insert and
  // answers each once its rows are stored, so a 2xx still means kept.
  if (c.asyncInsert) url += "&async_insert=1&wait_for_async_insert=1&async_insert_deduplicate=1";
  return url;
}

// Each record's line followed by one line feed.
std::string marshalChunk(std::span<const rec> chunk) {
  size_t n = 0;
  for (const rec& r : chunk) n += r.size + 1;
  std::string body;
  body.reserve(n);
  for (const rec& r : chunk) {
    body += r.line();
    body.push_back('\n');
  }
  return body;
}

// A token naming a body: FNV-1a over its bytes, in hexadecimal. A retried
// post, or the same records shipped again from the spool after a restart,
// carries the same token, so the server drops the repeat.
std::string bodyToken(std::string_view body) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}_{}", h, body.size());
}

// Waits `d`; false when the deadline was raised before or during the wait.
bool waitBackoff(corvane::Duration d, const corvane::Stop& deadline) {
  return !deadline.WaitFor(d);
}

}  // namespace

corvane::Error retriesStopped(const corvane::Error& last, const corvane::Error& reason) {
  std::string text = fmt::format("{}; retries stopped: {}", last.text(), reason.text());
  if (last.Is(reason)) return corvane::Error::WithText(std::move(text), last);
  return corvane::Error::WithText(std::move(text), corvane::Error::WithText(last.text(), reason));
}

config defaultConfig(std::string_view password, std::string_view stream) {
  config c;
  c.endpoint = VANTREL_CLICKHOUSE_URL;
  c.stream = std::string(stream);
  c.password = std::string(password);
  c.errors = std::make_shared<FdWriter>(2);
  return c;
}

void transport::ring::push(rec r) {
  if (n_ == slots_.size()) {
    std::vector<rec> grown(std::min(limit_, slots_.empty() ? size_t{64} : slots_.size() * 2));
    for (size_t i = 0, j = head_; i < n_; ++i, j = next(j)) grown[i] = std::move(slots_[j]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  size_t tail = head_ + n_;
  if (tail >= slots_.size()) tail -= slots_.size();
  slots_[tail] = std::move(r);
  ++n_;
}

rec transport::ring::pop() {
  rec r = std::move(slots_[head_]);
  head_ = next(head_);
  --n_;
  return r;
}

transport::transport(config cfg)
    : cfg_(std::move(cfg)),
      baseURL_(insertURL(cfg_)),
      user_("logs_" + cfg_.stream + "_wo"),
      lows_(cfg_.queueCap),
      highs_(cfg_.queueCap) {
  if (!cfg_.spoolDir.empty()) {
    spool::options o;
    o.dir = cfg_.spoolDir;
    o.cap = cfg_.spoolCap;
    // Room under the cap comes back a segment at a time: several fit in it.
    o.segmentBytes = std::min<uint64_t>(cfg_.spoolSegmentBytes, std::max<uint64_t>(cfg_.spoolCap / 8, 4096));
    o.flushEvery = cfg_.spoolFlush;
    o.heldMax = cfg_.spoolMemory;
    // A chunk is what one post may carry.
    o.chunkBytes = cfg_.batchBytes;
    o.chunkRecords = std::max(cfg_.batchSize, cfg_.behindRecords);
    o.errors = cfg_.errors;
    // The task is woken when a post's worth waits, or when the spool nears
    // its cap; smaller amounts go on its tick.
    o.afterWrite = [this](uint64_t kept) {
      if (kept >= cfg_.batchBytes || spool_->full(cfg_.batchBytes)) notify();
    };
    // What the logging threads hold in their stages is written with the
    // rest: a thread's first record into an empty stage pokes the writer.
    // A stage whose thread holds it is left to the next round rather than
    // waited for: the thread is adding to it or moving it on itself.
    o.beforeWrite = [this] { return spoolCollect(true); };
    auto opened = spool::open(std::move(o));
    if (opened) {
      spool_ = std::move(*opened);
    } else {
      spoolErr_ = opened.error();
    }
  }
  beat();
  task_ = std::thread([this] { run(); });
}

void transport::beat() {
  beat_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool transport::posterAlive() const {
  // The longest a healthy task goes between signs of life: a tick, one
  // post's limit, or its longest wait before a retry; twice that, so that
  // a loaded machine is not taken for a stuck one.
  if (ended_.load(std::memory_order_relaxed)) return false;
  auto longest = std::max(cfg_.batchInterval, cfg_.requestTimeout);
  auto backoff = cfg_.backoffBase;
  for (int k = 1; k < cfg_.maxRetries; ++k) backoff *= 3;
  longest = std::max(longest, backoff);
  const int64_t since = std::chrono::steady_clock::now().time_since_epoch().count() -
                        beat_.load(std::memory_order_relaxed);
  return std::chrono::steady_clock::duration(since) <= 2 * longest;
}

transport::~transport() {
  stopTask();
  if (spool_) {
    // Records still in stages (no shutdown came) are written by the
    // spool's destructor with the rest.
    spoolCollect();
    // The writer calls back into the stages, which go after the spool.
    spool_->stopThreads();
  }
}

void transport::log(std::string_view line, rank rk) {
  meter_.waiting();
  if (spool_) {
    spoolLog(line, rk);
    return;
  }
  stage* s = stages_.mine();
  if (s == nullptr) {
    logEnding(line, rk);
    return;
  }
  if (stageLog(*s, line, rk, false)) notify();
}

void transport::logEnding(std::string_view line, rank rk) {
  // A record logged while this thread ends: queued at once, behind any
  // the thread left in its stages. Out of the common path, whose stack
  // then holds no stage of the moment to set up for every record.
  if (stopped_.load(std::memory_order_acquire)) return;
  const std::thread::id me = std::this_thread::get_id();
  stages_.forEach([&](stage& st) {
    if (st.owner == me && !st.recs.empty()) publishLocked(st);
  });
  stage direct;
  if (stageLog(direct, line, rk, true)) notify();
}

bool transport::stageLog(stage& s, std::string_view line, rank rk, bool now) {
  // The stage's lock is this thread's own (only a drain collecting the
  // stage ever waits for it), so the copy is made under it.
  std::lock_guard lock(s.mu);
  // Read under the stage's lock: a stage collected by shutdown's last
  // drain is only ever added to by a logger that then sees stopped_.
  if (stopped_.load(std::memory_order_acquire)) return false;
  s.add(line, rk);
  if (s.due() || now) publishLocked(s);
  return queued_.load(std::memory_order_relaxed) + s.recs.size() >= cfg_.batchSize ||
         queuedBytes_.load(std::memory_order_relaxed) + s.bytes >= cfg_.batchBytes;
}

void transport::publishLocked(stage& s) {
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < s.recs.size(); ++i) {
      rec& r = s.recs[i];
      const bool low = s.low(i);
      rec old;
      const size_t n = lows_.size() + highs_.size();
      if (n >= cfg_.queueCap && n > 0) {  // dropOldestLocked, low rank first
        ++dropped_;
        meter_.dropped(lows_.size() == 0 && !low);
        if (lows_.size() > 0) {
          old = lows_.pop();
        } else if (low) {
          // No record of its rank is queued: the record itself is given
          // up. It stays in the stage, whose buffer becomes a spare.
          continue;
        } else {
          old = highs_.pop();
        }
        qBytes_ -= old.size;
      }
      r.seq = nextSeq_++;
      qBytes_ += r.size;
      (low ? lows_ : highs_).push(std::move(r));
      r = std::move(old);  // a dropped record's buffer: kept or freed below, after mu_ is released
    }
    queued_.store(lows_.size() + highs_.size(), std::memory_order_relaxed);
    queuedBytes_.store(qBytes_, std::memory_order_relaxed);
    // As in the drop above, a queue always takes a record when it is empty.
    lowRefused_.store(lows_.size() == 0 && highs_.size() >= std::max<size_t>(cfg_.queueCap, 1),
                      std::memory_order_relaxed);
  }
  s.clearPublished();
}

void transport::spoolLog(std::string_view line, rank rk) {
  if (stopped_.load(std::memory_order_acquire)) return;
  if (line.size() > segment::kMaxLine) {
    droppedEarly_.fetch_add(1, std::memory_order_relaxed);
    meter_.dropped(rk == rank::high);
    return;
  }
  const uint64_t more = segment::framedSize(line.size());
  if (spool_->full(more)) {
    if (rk == rank::low) {
      droppedEarly_.fetch_add(1, std::memory_order_relaxed);
      meter_.dropped(false);
      lowRefused_.store(true, std::memory_order_relaxed);
      return;
    }
    if (spool_->released() || LockHeld::Here()) {
      // The process is stopping, or the thread holds a lock others wait
      // for: it does not wait. What does not fit is taken all the same
      // (past the cap on disk, or into memory), up to a bound past which
      // it is given up and counted.
      if (spool_->overBound(more)) {
        droppedEarly_.fetch_add(1, std::memory_order_relaxed);
        meter_.dropped(true);
        return;
      }
    } else {
      // Records of rank high alone fill the spool (or, while it cannot be
      // written, the memory): the logging thread waits until the task
      // ships enough of it, so that nothing is done whose record could not
      // be kept.
      if (!waitWarned_.exchange(true) && cfg_.errors) {
        (void)cfg_.errors->Write(
            spool_->failing()
                ? fmt::format("ferrant: WARN log spool {} cannot be written and memory holds {} bytes: logging "
                              "waits until records ship\n",
                              spool_->dir(), spool_->bytes())
                : fmt::format("ferrant: WARN log spool {} is full ({} bytes): logging waits until records ship\n",
                              spool_->dir(), spool_->bytes()));
      }
      notify();
      spool_->waitRoom(more);
      if (waitWarned_.exchange(false) && cfg_.errors) {
        (void)cfg_.errors->Write(
            fmt::format("ferrant: WARN log spool {} has room again: logging goes on\n", spool_->dir()));
      }
    }
  }
  // A disk that does not keep up holds the thread here, before its stage's
  // lock, which the spool's writer takes to collect the stage.
  spool_->waitMemory();
  stage* s = stages_.mine();
  if (s == nullptr) {
    // A record logged while this thread ends: taken at once, behind any
    // the thread left in its stages.
    const std::thread::id me = std::this_thread::get_id();
    stages_.forEach([&](stage& st) {
      if (st.owner == me && !st.recs.empty()) spoolPublishLocked(st);
    });
    spool_->add(line);
    return;
  }
  // The records of a thread reach the spool in its order: a stage is moved
  // whole, under its lock, by its thread when due and by the writer before
  // each write.
  bool poke = false;
  {
    std::lock_guard lock(s->mu);
    // Read under the stage's lock: a stage collected at shutdown is only
    // ever added to by a logger that then sees stopped_.
    if (stopped_.load(std::memory_order_acquire)) return;
    s->add(line, rk);
    if (s->due()) {
      spoolPublishLocked(*s);
    } else {
      poke = s->recs.size() == 1;
    }
  }
  if (poke) spool_->poke();
}

void transport::spoolPublishLocked(stage& s) {
  std::string_view lines[stage::kRecords];
  for (size_t i = 0; i < s.recs.size(); ++i) lines[i] = s.recs[i].line();
  spool_->addLines(std::span<const std::string_view>(lines, s.recs.size()));
  s.clearPublished();
}

bool transport::spoolCollect(bool skipBusy) {
  const auto publish = [this](stage& s) {
    if (!s.recs.empty()) spoolPublishLocked(s);
  };
  if (skipBusy) return stages_.forEachFree(publish);
  stages_.forEach(publish);
  return true;
}

void transport::notify() {
  // A notice is pending: nothing to post. The plain load first keeps the
  // flag's cache line shared while the task is busy and loggers keep
  // finding the queue full.
  if (wake_.load(std::memory_order_relaxed)) return;
  if (wake_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(sigMu_);
  sigCv_.notify_one();
}

void transport::run() {
  using clock = std::chrono::steady_clock;
  // With a spool every record is kept until it ships: posting can yield
  // the processors to the threads that log.
  if (spool_) corvane::BackgroundThread();
  // With a spool the tick ships what is less than a post's worth, at least
  // as often as the spool is flushed.
  const auto period = std::chrono::duration_cast<clock::duration>(
      spool_ ? std::min(cfg_.batchInterval, cfg_.spoolFlush) : cfg_.batchInterval);
  auto tick = clock::now() + period;
  const corvane::Stop never;  // background drains have no deadline
  for (;;) {
    {
      std::unique_lock lock(sigMu_);
      sigCv_.wait_until(lock, tick, [&] { return stop_ || wake_.load(std::memory_order_acquire); });
      if (stop_) {
        ended_.store(true, std::memory_order_relaxed);
        return;
      }
    }
    beat();
    wake_.store(false, std::memory_order_release);
    const auto now = clock::now();
    if (now >= tick) {
      // Ticks missed during a long drain collapse into this one.
      while (tick <= now) tick += period;
    }
    // With a spool to keep them, the retries of a failing post end at
    // shutdown instead of holding it.
    drainOnce(spool_ ? bgStop_ : never, true);
  }
}

bool transport::stopRaised() {
  std::lock_guard lock(sigMu_);
  return stop_;
}

void transport::drainOnce(const corvane::Stop& deadline, bool background) {
  std::lock_guard drain(drainMu_);
  // The pause after a read of the spool that failed for a reason of the
  // system, doubled at each failure in a row.
  corvane::Duration pause = kReadPauseFirst;
  // The chunk the spool is making is closed, so that the drain ships what
  // was logged up to now.
  if (spool_) spool_->writeOut();
  for (;;) {
    if (spool_) {
      const size_t most = std::max(cfg_.batchSize, cfg_.behindRecords);
      // Every batch tries a spool that could not be written again (next
      // does it itself).
      if (resend_) spool_->retry();
      if (!resend_ && !spool_->next(most, cfg_.batchBytes, chunk_)) {
        // Nothing is skipped for it: the read is tried again after a
        // pause, until it works or the process stops.
        if (!spool_->stalled()) meter_.caughtUp();
        if (!spool_->stalled() || !background || deadline.WaitFor(pause) || stopRaised()) return;
        pause = std::min(pause * 2, kReadPauseMost);
        continue;
      }
      pause = kReadPauseFirst;
      if (corvane::Error err = trySend(chunk_.body, chunk_.gzip, deadline, !background)) {
        // The records stay in the spool, and the next drain sends this
        // chunk again. A post cut short by shutdown is not news: the last
        // drain tries again.
        resend_ = true;
        if (!(background && stopRaised())) reportKept(chunk_.records, err);
        return;
      }
      resend_ = false;
      failing_ = false;
      spool_->ack(chunk_);
      lowRefused_.store(spool_->full(1), std::memory_order_relaxed);
      if (deadline.Raised()) return;
      if (background && stopRaised()) return;
      continue;
    }
    std::vector<rec> batch = takeBatch();
    if (batch.empty()) {
      meter_.caughtUp();
      return;
    }
    sendBatch(batch, deadline, !background);
    if (deadline.Raised()) return;
    // Once shutdown has begun, the task finishes the batch in hand and
    // leaves the rest to the last drain and its deadline: against a dead
    // server, draining a full queue without a deadline would hold the
    // process's exit for many minutes.
    if (background && stopRaised()) return;
  }
}

std::vector<rec> transport::takeBatch() {
  stages_.forEach([this](stage& s) {
    if (!s.recs.empty()) publishLocked(s);
  });
  std::vector<rec> batch;
  std::lock_guard lock(mu_);
  const size_t queued = lows_.size() + highs_.size();
  // Behind (more queued than a batch): larger batches, cut into posts of
  // batchBytes, so that the server gets thousands of rows per insert.
  const size_t most = queued > cfg_.batchSize && cfg_.behindRecords > cfg_.batchSize ? cfg_.behindRecords
                                                                                    : cfg_.batchSize;
  const size_t n = std::min(most, queued);
  batch.reserve(n);
  // The two ranks merged back into the order the queue took them in.
  for (size_t i = 0; i < n; ++i) {
    ring& from = highs_.size() == 0 ? lows_
                 : lows_.size() == 0 ? highs_
                 : lows_.front().seq < highs_.front().seq ? lows_
                                                          : highs_;
    batch.push_back(from.pop());
    qBytes_ -= batch.back().size;
  }
  queued_.store(lows_.size() + highs_.size(), std::memory_order_relaxed);
  queuedBytes_.store(qBytes_, std::memory_order_relaxed);
  if (n > 0) lowRefused_.store(false, std::memory_order_relaxed);
  return batch;
}

void transport::sendBatch(std::span<const rec> batch, const corvane::Stop& deadline, bool closing) {
  size_t i = 0;
  while (i < batch.size()) {
    size_t sum = batch[i].size;
    size_t j = i + 1;
    while (j < batch.size() && sum + batch[j].size <= cfg_.batchBytes) {
      sum += batch[j].size;
      ++j;
    }
    sendChunk(batch.subspan(i, j - i), deadline, closing);
    i = j;
  }
}

void transport::sendChunk(std::span<const rec> chunk, const corvane::Stop& deadline, bool closing) {
  const std::string body = marshalChunk(chunk);
  corvane::Error last;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      auto wait = cfg_.backoffBase;
      for (int k = 1; k < attempt; ++k) wait *= 3;
      beat();
      if (!waitBackoff(wait, deadline)) {
        reportFailure(chunk.size(), attempt, retriesStopped(last, deadline.Reason()));
        return;
      }
    }
    last = post(body, deadline);
    if (last.ok()) return;
    // At exit a refused connection is not retried: nothing listens at the
    // endpoint, and waiting for it would hold every command's exit for the
    // whole close deadline. A server that took the connection keeps its
    // retries within the deadline.
    if (closing && last.Is(corvane::http::Refused())) {
      reportFailure(chunk.size(), attempt + 1, last);
      return;
    }
    if (attempt >= cfg_.maxRetries) {
      reportFailure(chunk.size(), attempt, last);
      return;
    }
  }
}

corvane::Error transport::trySend(const std::string& body, bool gzipped, const corvane::Stop& deadline,
                                  bool closing) {
  corvane::Error last;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      auto wait = cfg_.backoffBase;
      for (int k = 1; k < attempt; ++k) wait *= 3;
      beat();
      if (!waitBackoff(wait, deadline)) return retriesStopped(last, deadline.Reason());
    }
    last = post(body, deadline, gzipped);
    if (last.ok()) return {};
    if (closing && last.Is(corvane::http::Refused())) return last;
    if (attempt >= cfg_.maxRetries) return last;
  }
}

void transport::reportKept(size_t records, const corvane::Error& err) {
  // Once per run of failures: the records wait, nothing is lost.
  if (failing_) return;
  failing_ = true;
  if (!cfg_.errors) return;
  (void)cfg_.errors->Write(fmt::format("ferrant: {} records wait {} to be shipped again: {}\n", records,
                                       chunk_.seg == spool::kMemory ? "in memory" : "in the spool", err.text()));
}

void transport::keepRest() {
  std::lock_guard drain(drainMu_);
  const uint64_t lost = spool_->keepAll();
  (void)spool_->sync();
  spooled_.store(spool_->onDisk(), std::memory_order_relaxed);
  lostAtClose_.store(lost, std::memory_order_relaxed);
  if (lost > 0) {
    std::lock_guard lock(mu_);
    lostWhy_ = spool_->failure();
  }
}

corvane::Error transport::post(const std::string& body, const corvane::Stop& deadline, bool gzipped) {
  // A raised deadline fails the post before anything is sent.
  if (deadline.Raised()) return deadline.Reason();
  beat();
  corvane::http::Request req;
  req.method = "POST";
  req.url = baseURL_;
  req.headers = {{"X-ClickHouse-User", user_}, {"X-ClickHouse-Key", cfg_.password}};
  if (cfg_.dedupToken) {
    req.url += "&insert_deduplication_token=" + bodyToken(body);
  }
  if (gzipped) {
    // The spool's chunks, compressed as they lie on disk.
    req.body = body;
    req.headers.push_back({"Content-Encoding", "gzip"});
  } else if (cfg_.gzip && gzipInto(body, req.body)) {
    req.headers.push_back({"Content-Encoding", "gzip"});
  } else {
    req.body = body;
  }
  req.timeout = cfg_.requestTimeout;
  auto res = client_.Do(req, deadline);
  meter_.posted(!res ? postResult::failed
                     : res->status >= 200 && res->status <= 299 ? postResult::ok : postResult::refused);
  if (!res) return res.error();
  if (res->status >= 200 && res->status <= 299) return {};
  return corvane::Error::Format("ferrant: insert into {} as {}: status {}: {}", cfg_.stream, user_,
                                res->status, corvane::TrimSpace(res->body));
}

void transport::reportFailure(size_t records, int attempts, const corvane::Error& err) {
  if (!cfg_.errors) return;
  (void)cfg_.errors->Write(
      fmt::format("ferrant: lost {} records after {} attempts: {}\n", records, attempts, err.text()));
}

void transport::stopTask() {
  {
    std::lock_guard lock(sigMu_);
    stop_ = true;
  }
  bgStop_.Raise();
  sigCv_.notify_all();
  if (task_.joinable()) task_.join();
}

void transport::shutdown(const corvane::Stop& deadline) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    stopped_.store(true, std::memory_order_release);
    closed_ = true;
  }
  // Logging threads waiting for room in the spool go on: what they hold is
  // written past the cap rather than lost.
  if (spool_) spool_->release();
  stopTask();
  // Every record taken before stopped_ was set is in the spool from here.
  if (spool_) spoolCollect();
  drainOnce(deadline, false);
  if (spool_) keepRest();
}

std::string transport::spoolDir() const { return spool_ ? spool_->dir() : std::string(); }

uint64_t transport::spooledCount() { return spooled_.load(std::memory_order_relaxed); }

uint64_t transport::lostAtClose() { return lostAtClose_.load(std::memory_order_relaxed); }

corvane::Error transport::lostWhy() {
  std::lock_guard lock(mu_);
  return lostWhy_;
}

void transport::release() {
  if (spool_) spool_->release();
}

uint64_t transport::spoolBytes() const {
  return spool_ ? spool_->bytes() : queuedBytes_.load(std::memory_order_relaxed);
}

uint64_t transport::droppedCount() {
  std::lock_guard lock(mu_);
  return dropped_ + droppedEarly_.load(std::memory_order_relaxed);
}

}  // namespace tressle::ferrant
