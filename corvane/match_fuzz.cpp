// Fuzz target for the path patterns: input is "<pattern>\n<path>".
//
// Checks, beyond the absence of crashes and sanitizer reports:
// - an error from Match means that some '/'-separated part of the pattern,
//   as given or trimmed, is malformed (the check validation does);
// - matchToks answers exactly what the plain backtracking search over "**"
//   answers (run here with a step budget, skipped when it runs out), so the
//   remembered failures change the cost and never the result.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "corvane/match.h"

namespace {

using corvane::Result;

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The plain search; budget counts steps and aborts (returns nullopt-like)
// when it runs out.
struct Plain {
  const std::vector<std::string_view>& p;
  const std::vector<std::string_view>& s;
  long budget = 20000;
  bool outOfBudget = false;

  Result<bool> run(size_t i, size_t a) {
    for (; i < p.size(); ++i, ++a) {
      if (--budget < 0) {
        outOfBudget = true;
        return false;
      }
      if (p[i] == "**") {
        for (size_t k = a; k <= s.size(); ++k) {
          const Result<bool> r = run(i + 1, k);
          if (!r || *r || outOfBudget) return r;
        }
        return false;
      }
      if (a >= s.size()) return false;
      const Result<bool> r = corvane::MatchSegment(p[i], s[a]);
      if (!r || !*r) return r;
    }
    return true;
  }
};

bool someMalformedPart(std::string_view pattern) {
  for (std::string_view part : split(pattern)) {
    if (!corvane::MatchSegment(part, "").has_value()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  const Result<bool> m = corvane::Match(pattern, path);
  if (!m.has_value() && !someMalformedPart(pattern) && !someMalformedPart(corvane::TrimSpace(pattern))) abort();

  const std::vector<std::string_view> p = split(pattern);
  const std::vector<std::string_view> s = split(path);
  for (size_t start = 0; start <= s.size() && start < 3; ++start) {
    const Result<bool> got = corvane::matchToks(p, s, start);
    Plain plain{p, s};
    const Result<bool> want = plain.run(0, start);
    if (plain.outOfBudget) continue;
    if (got.has_value() != want.has_value()) abort();
    if (got.has_value() && *got != *want) abort();
  }
  return 0;
}
