// The spool's file calls common to every platform: the test seam.
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "tressle/ferrant/spool_file.h"

namespace tressle::ferrant::spoolfile {

namespace {

std::mutex faultMu;
std::shared_ptr<const faultFn> faults;  // guarded by faultMu
// Whether a function is set: the calls outside tests read this alone.
std::atomic<bool> faultsOn{false};

}  // namespace

void faultsSet(faultFn fn) {
  std::lock_guard lock(faultMu);
  faults = fn ? std::make_shared<const faultFn>(std::move(fn)) : nullptr;
  faultsOn.store(faults != nullptr, std::memory_order_release);
}

corvane::Error faultOf(op o, std::string_view path) {
  if (!faultsOn.load(std::memory_order_acquire)) return {};
  std::shared_ptr<const faultFn> fn;
  {
    std::lock_guard lock(faultMu);
    fn = faults;
  }
  return fn ? (*fn)(o, path) : corvane::Error();
}

bool missing(const corvane::Error& err) { return corvane::ErrnoOf(err) == ENOENT; }

}  // namespace tressle::ferrant::spoolfile
