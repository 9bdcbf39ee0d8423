// An independent model of the size cap's rule, for tests: written from the
// rule as the README states it, not from the sweep's code. Test code only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vantrel::daemon::testing {

// An independent model of the cap's rule. A candidate is a file the age
// rules leave; the archive's go first, then the older, then by path; they
// go in that order until the rest add up to no more than the cap.
struct modelFile {
  std::string rel;  // '/'-separated
  bool inArchive = false;
  int64_t ageNs = 0;
  int64_t bytes = 0;
};
inline std::set<std::string> capModel(std::vector<modelFile> files, int64_t keepUnder) {
  std::sort(files.begin(), files.end(), [](const modelFile& a, const modelFile& b) {
    if (a.inArchive != b.inArchive) return a.inArchive;
    if (a.ageNs != b.ageNs) return a.ageNs > b.ageNs;
    return a.rel < b.rel;
  });
  int64_t left = 0;
  for (const auto& f : files) left += f.bytes;
  std::set<std::string> out;
  for (const auto& f : files) {
    if (left <= keepUnder) break;
    out.insert(f.rel);
    left -= f.bytes;
  }
  return out;
}

}  // namespace vantrel::daemon::testing
