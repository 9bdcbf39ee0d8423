#include "internal/daemon/sweep_patterns.h"

#include "corvane/match.h"
#include "corvane/strconv.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

corvane::Result<bool> patternsMatch(const std::vector<std::string>& patterns, std::string_view rel,
                                    const tressle::Logger& base) {
  for (const std::string& pattern : patterns) {
    const corvane::Result<bool> r = corvane::Match(pattern, rel);
    if (!r) return corvane::Fail(corvane::Error::Wrapf(r.error(), "pattern {}", corvane::Quote(pattern)));
    if (*r) {
      // The scoped logger is made only when a record is written: this runs
      // for every entry of every sweep.
      if (base.Enabled(tressle::kDebug)) {
        base.With(tressle::Str("scope", "patternsMatch"), tressle::Str("rel", rel))
            .Debug("pattern matched", tressle::Str("pattern", pattern));
      }
      return true;
    }
  }
  if (base.Enabled(tressle::kDebug)) {
    base.With(tressle::Str("scope", "patternsMatch"), tressle::Str("rel", rel))
        .Debug("no pattern matched", tressle::Int("patterns", static_cast<int64_t>(patterns.size())));
  }
  return false;
}

}  // namespace vantrel::daemon
