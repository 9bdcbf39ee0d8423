// The pattern-list test of a sweep: whether any of a job's include or
// exclude patterns matches one relative path.
//
// Pure apart from its DEBUG records; any thread (the walker's workers
// included) may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

// Tests the patterns in list order against `rel` (a path relative to the
// job's directory, '/' between segments). The first match wins; an empty
// list matches nothing. A malformed pattern ends the test with the error
// "pattern %q: %w". Its DEBUG records go to `log` (the sweep's).
corvane::Result<bool> patternsMatch(const std::vector<std::string>& patterns, std::string_view rel,
                                    const tressle::Logger& log = tressle::Default());

}  // namespace vantrel::daemon
