// Building loggers and the process-wide registry of their sinks and files.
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
};

registry& theRegistry() {
  static registry* r = new registry;  // never destroyed: loggers may outlive static destruction
  return *r;
}

}  // namespace

config newConfig() {
  config c;
  c.writers.push_back(std::make_shared<FdWriter>(1));
  c.lineStyles.emplace("DEBUG", "\33[0;38;5;240m");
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
  std::shared_ptr<const Handler> h = newHandler(c);
  for (auto it = c.sinks.rbegin(); it != c.sinks.rend(); ++it) h = (*it)->Attach(h);
  {
    registry& r = theRegistry();
    std::lock_guard lock(r.mu);
    r.sinks.insert(r.sinks.end(), c.sinks.begin(), c.sinks.end());
    r.files.insert(r.files.end(), c.files.begin(), c.files.end());
  }
  return Logger(std::move(h));
}

void Init(const std::vector<Option>& opts) { SetDefault(New(opts)); }

corvane::Error Close() {
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<std::shared_ptr<File>> files;
  {
    registry& r = theRegistry();
    std::lock_guard lock(r.mu);
    sinks.swap(r.sinks);
    files.swap(r.files);
  }
  std::vector<corvane::Error> errs;
  for (const auto& s : sinks) errs.push_back(s->Close());
  for (const auto& f : files) errs.push_back(f->Close());
  return joinErrors(errs);
}

}  // namespace tressle
