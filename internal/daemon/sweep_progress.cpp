/*
 * Turns a running sweep's counters into one readable value and writes it as JSON. Each counting
 * thread keeps to the share that shareIndex gives it, and sum adds the shares up again. A snapshot
 * joins that sum with the stage and the elapsed time.
 */
#include "internal/daemon/sweep_progress.h"

#include <array>

namespace vantrel::daemon {

namespace {

// Indexed by the value of SweepStage, so the order must follow the enum: Directories is 2, SizeCap
// 3.
constexpr std::array<std::string_view, 4> kStageTexts = {"walk", "archive walk", "directories",
                                                         "size cap"};

template <class J>
void progressWrite(J& j, const Progress& p) {
  j = J::object();
  j["stage"] = std::string(SweepStageText(p.Stage));
  j["elapsed_seconds"] = corvane::Seconds(p.Elapsed);
  j["tally"] = p.Tally;
}

}  // namespace

std::string_view SweepStageText(SweepStage s) {
  const auto i = static_cast<size_t>(s);
  return i < kStageTexts.size() ? kStageTexts[i] : std::string_view("unknown");
}

void to_json(nlohmann::json& j, const Progress& p) { progressWrite(j, p); }
void to_json(nlohmann::ordered_json& j, const Progress& p) { progressWrite(j, p); }

size_t sweepProgress::shareIndex() {
  static std::atomic<size_t> next{0};
  // Fixed for the thread's life, whichever sweepProgress it counts into; the 17th thread gets 16 %
  // 16 = 0 and shares a lock with the first.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShares;
  return mine;
}

Tally sweepProgress::sum() const {
  Tally t;
  for (const share& s : shares_) {
    std::lock_guard lock(s.mu);
    t += s.tally;
  }
  return t;
}

Tally sweepProgress::tally() const { return sum(); }

void sweepProgress::begin(corvane::Time began) {
  std::lock_guard lock(mu_);
  began_ = began;
}

Progress sweepProgress::snapshot(corvane::Time now) const {
  Progress p;
  p.Stage = static_cast<SweepStage>(stage_.load(std::memory_order_relaxed));
  p.Tally = sum();
  std::lock_guard lock(mu_);
  // Elapsed stays zero until begin has set a start time.
  p.Elapsed = began_.IsZero() ? corvane::Duration::zero() : now.Sub(began_);
  return p;
}

}  // namespace vantrel::daemon
