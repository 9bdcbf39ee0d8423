/*
 * Deletes log rows by age and then by the store's size. Start runs a thread that prunes at once
 * and again after each wait; a pass removes rows past the retention, then whole UTC days, oldest
 * first, while the used bytes exceed the limit. A database error is logged and ends that step
 * until the next pass. The stop flag is checked between batches and interrupts the wait, so Close
 * need not wait for a whole pass.
 */
#include "store/pruner.h"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include "store/datetime.h"
#include "tressle/logger.h"

namespace vantrel::store {

namespace {

constexpr int kBatch = 5000;
constexpr int64_t kDayMicros = int64_t{86400} * 1000000;

void guidanceWarn(const corvane::Error& e) {
  tressle::With(tressle::Str("scope", "logsPrune"))
      .Warn("cannot prune old log rows", tressle::Err(e),
            tressle::Str("guidance",
                         "old log rows stay until the next try in a minute; check the data "
                         "directory's disk space and rights"));
}

}  // namespace

// Reads a whole number, at most one space and a unit in either case: "10 MiB" gives 10 * 1048576 =
// 10485760. "1.5GB" is refused, since the rest after the 1 is ".5gb", which matches no unit.
std::optional<int64_t> LogMaxParse(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n < 0) return std::nullopt;
  std::string unit(end, text.data() + text.size());
  if (unit.starts_with(' ')) unit.erase(0, 1);
  for (char& c : unit) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct scale {
    const char* name;
    int64_t factor;
  };
  static constexpr std::array<scale, 10> kUnits = {{{"", 1},
                                                    {"b", 1},
                                                    {"kb", 1000},
                                                    {"mb", 1000 * 1000},
                                                    {"gb", 1000 * 1000 * 1000},
                                                    {"tb", int64_t{1000} * 1000 * 1000 * 1000},
                                                    {"kib", int64_t{1} << 10},
                                                    {"mib", int64_t{1} << 20},
                                                    {"gib", int64_t{1} << 30},
                                                    {"tib", int64_t{1} << 40}}};
  for (const scale& s : kUnits) {
    if (unit != s.name) continue;
    // Divides before multiplying, as signed overflow is undefined: for TiB the largest number
    // allowed is 8388607.
    if (n > std::numeric_limits<int64_t>::max() / s.factor) return std::nullopt;
    return n * s.factor;
  }
  return std::nullopt;
}

// Works in batches until one comes back short: 12000 rows take 5000, 5000 and 2000. An error gives
// nullopt even if earlier batches deleted rows; a stop gives the count so far.
std::optional<int64_t> Pruner::pruneBefore(int64_t before) {
  int64_t total = 0;
  while (!stop_.Raised()) {
    auto n = db_.PruneLogs(before, kBatch);
    if (!n) {
      guidanceWarn(n.error());
      return std::nullopt;
    }
    total += *n;
    if (*n < kBatch) break;
  }
  return total;
}

int64_t Pruner::pruneForSize(int64_t now) {
  auto log = tressle::With(tressle::Str("scope", "logsPrune"));
  // The double remainder rounds down for times before 1970 too: for -1 it yields one day less a
  // microsecond, so the result is the midnight before, not 0.
  const int64_t today = now - (now % kDayMicros + kDayMicros) % kDayMicros;
  int64_t total = 0;
  while (!stop_.Raised()) {
    auto used = db_.UsedBytes();
    if (!used) {
      guidanceWarn(used.error());
      break;
    }
    if (*used <= maxBytes_) break;
    auto oldest = db_.OldestLog();
    if (!oldest) {
      guidanceWarn(oldest.error());
      break;
    }
    if (!*oldest) break;
    // The whole day of the oldest row, midnight to midnight UTC; today's
    // rows stay, however large they are.
    const int64_t dayStart = **oldest - (**oldest % kDayMicros + kDayMicros) % kDayMicros;
    // Also stops at rows dated in the future, whose day lies past today.
    if (dayStart >= today) break;
    const auto rows = pruneBefore(dayStart + kDayMicros);
    if (!rows) break;
    std::string day;
    AppendDateTime(day, dayStart, TimeOutput::Iso);
    // Keeps the date, the first ten characters of the ISO form.
    day.resize(10);
    // `used_bytes` was measured before this day's rows went.
    log.Info("log day pruned for the size limit", tressle::Str("day", day), tressle::Int("rows", *rows),
             tressle::Int("used_bytes", *used), tressle::Int("max_bytes", maxBytes_));
    total += *rows;
  }
  return total;
}

int64_t Pruner::PruneOnce() { return PruneAt(corvane::Time::NowUTC().UnixMicro()); }

// Both steps share one `now`. A failed age step counts as 0 and the size step still runs.
int64_t Pruner::PruneAt(int64_t now) {
  auto log = tressle::With(tressle::Str("scope", "logsPrune"));
  const int64_t cutoff = now - std::chrono::duration_cast<std::chrono::microseconds>(retention_).count();
  const int64_t old = pruneBefore(cutoff).value_or(0);
  if (old > 0) log.Info("old log rows pruned", tressle::Int("rows", old));
  return old + pruneForSize(now);
}

void Pruner::Start() {
  // The thread uses this object until Close has joined it. Calling Start again before that would
  // assign over a joinable thread, which terminates the program.
  thread_ = std::thread([this] {
    do {
      PruneOnce();
    } while (!stop_.WaitFor(every_));
  });
}

// The flag must be raised before the join, or the loop would not end. Without a started thread, or
// on a second call, the join is skipped.
void Pruner::Close() {
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel::store
