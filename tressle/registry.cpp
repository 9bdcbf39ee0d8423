// Building loggers and the process-wide registry of their sinks and files.
#include <cstdlib>
#include <mutex>

#include "tressle/console.h"
#include "tressle/multiwriter.h"
#include "tressle/tressle.h"

namespace tressle {

namespace {

struct registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks;  // guarded by mu
  std::vector<std::shared_ptr<File>> files;  // guarded by mu
  // The console line buffers of the loggers built so far, not kept alive
  // by the registry. Guarded by mu.
  std::vector<std::weak_ptr<lineBuffer>> buffers;
  bool exitHook = false;  // guarded by mu
};

registry& theRegistry() {
  static registry* r = new registry;  // never destroyed: loggers may outlive static destruction
  return *r;
}

}  // namespace

// The buffers stay open: a thread still logging goes on.
void Flush() {
  std::vector<std::shared_ptr<lineBuffer>> live;
  {
    registry& r = theRegistry();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.buffers) {
      if (auto b = w.lock()) live.push_back(std::move(b));
    }
  }
  for (const auto& b : live) {
    if (corvane::Error e = b->Flush()) reportWriteFailure(e);
  }
}

namespace {

// For a process that exits without Close.
void flushAtExit() { Flush(); }

}  // namespace

config newConfig() {
  config c;
  c.writers.push_back(std::make_shared<FdWriter>(1));
  c.lineStyles.emplace("DEBUG", "\33[0;38;5;240m");
  // A sweep logs a line per file: batches spare it a write each, and 5 ms
  // is still at once to a reader.
  c.flushEvery = corvane::kMillisecond * 5;
  return c;
}

Option Source(bool on) {
  return [on](config& c) { c.source = on; };
}

Option Sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  return [sinks = std::move(sinks)](config& c) {
    for (const auto& s : sinks) {
      if (s) c.sinks.push_back(s);
    }
  };
}

Logger New(const std::vector<Option>& opts) {
  config c = newConfig();
  for (const auto& o : opts) {
    if (o) o(c);
  }
  std::shared_ptr<lineBuffer> buffer;
  std::shared_ptr<const Handler> h = newHandler(c, &buffer);
  for (auto it = c.sinks.rbegin(); it != c.sinks.rend(); ++it) h = (*it)->Attach(h);
  {
    registry& r = theRegistry();
    std::lock_guard lock(r.mu);
    r.sinks.insert(r.sinks.end(), c.sinks.begin(), c.sinks.end());
    r.files.insert(r.files.end(), c.files.begin(), c.files.end());
    if (buffer) {
      std::erase_if(r.buffers, [](const std::weak_ptr<lineBuffer>& w) { return w.expired(); });
      r.buffers.push_back(buffer);
      if (!r.exitHook) r.exitHook = std::atexit(flushAtExit) == 0;
    }
  }
  return Logger(std::move(h));
}

void Init(const std::vector<Option>& opts) { SetDefault(New(opts)); }

namespace {

thread_local int locksHeld = 0;  // the calling thread's live LockHeld marks

}  // namespace

LockHeld::LockHeld() { ++locksHeld; }

LockHeld::~LockHeld() {
  if (active_) --locksHeld;
}

bool LockHeld::Here() { return locksHeld > 0; }

void Release() {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    registry& r = theRegistry();
    std::lock_guard lock(r.mu);
    sinks = r.sinks;
  }
  for (const auto& s : sinks) s->Release();
}

corvane::Error Close() {
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<std::shared_ptr<File>> files;
  std::vector<std::weak_ptr<lineBuffer>> buffers;
  {
    registry& r = theRegistry();
    std::lock_guard lock(r.mu);
    sinks.swap(r.sinks);
    files.swap(r.files);
    buffers.swap(r.buffers);
  }
  std::vector<corvane::Error> errs;
  for (const auto& s : sinks) errs.push_back(s->Close());
  // After the sinks, whose closing may still log; before the files the
  // lines go to.
  for (const auto& w : buffers) {
    if (auto b = w.lock()) errs.push_back(b->Close());
  }
  for (const auto& f : files) errs.push_back(f->Close());
  return joinErrors(errs);
}

}  // namespace tressle
