// Path pattern benchmarks.
//
// - Match: the worked-example patterns against paths of 1 to 8 segments,
//   with the heap allocations per call counted (operator new is replaced
//   below by a counting one).
// - The "**" search on an adversarial pattern (several "**" and a last
//   segment that never matches) against deep paths, beside the plain
//   backtracking search it replaces, whose cost explodes.
// - The segment matcher against glibc's fnmatch(3) on the same (segment
//   pattern, segment) pairs, in the same run.
//
// The last lines printed are the allocation check and
//   segment_vs_fnmatch: <ours / fnmatch CPU time ratio>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/match.h"
#include "internal/daemon/sweep_patterns.h"

// ---- allocation counting ----

// The replacements below pair malloc with free on purpose; the compiler
// cannot see that every new of this program comes from them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> gAllocs{0};
}

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The patterns of the worked examples (the malformed one included).
const std::vector<std::string> kPatterns = {
    "*.tmp",       "/*.tmp",     "/build",  "build",       "build/",   "./build",       "logs/*.log",
    "/logs/*.log", "a/b",        "a/**/z",  "/a/**/z",     "**",       "cache/**",      "?.txt",
    "[abc]*.txt",  "[^abc]*.txt", "\\*.txt", "*.TMP",       "a/../b",   "x/y",           "/",
    "",            "[a-",
};

// A path of n segments: directories drawn from the worked examples, then a
// file name.
std::string pathOf(int n) {
  static const char* const kDirs[] = {"srv", "logs", "a", "b", "build", "cache", "x", "y",
                                      "src", "old",  "c", "d", "e",     "f",     "g", "z"};
  std::string p;
  for (int i = 0; i + 1 < n; ++i) {
    p += kDirs[i % 16];
    p += '/';
  }
  p += "a.tmp";
  return p;
}

void BM_MatchWorkedExamples(benchmark::State& state) {
  const std::string path = pathOf(static_cast<int>(state.range(0)));
  long calls = 0;
  const long before = gAllocs.load();
  for (auto _ : state) {
    for (const std::string& p : kPatterns) {
      benchmark::DoNotOptimize(corvane::Match(p, path));
    }
    calls += static_cast<long>(kPatterns.size());
  }
  state.counters["allocs_per_match"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / static_cast<double>(calls));
  state.SetItemsProcessed(calls);
}
BENCHMARK(BM_MatchWorkedExamples)->DenseRange(1, 8);

void BM_PatternsMatchList(benchmark::State& state) {
  const std::vector<std::string> list = {"*.bak", "/build", "logs/*.log", "**/cache/**", "*.tmp"};
  const std::string path = pathOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::daemon::patternsMatch(list, path));
}
BENCHMARK(BM_PatternsMatchList)->Arg(1)->Arg(4)->Arg(8);

// ---- the "**" search ----

std::string deepA(int n) {
  std::string p;
  for (int i = 0; i < n; ++i) p += i ? "/a" : "a";
  return p;
}

const std::string kAdversarial = "**/a/**/a/**/a/**/a/**/b";

void BM_DoubleStarAdversarial(benchmark::State& state) {
  const std::string path = deepA(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::Match(kAdversarial, path));
}
BENCHMARK(BM_DoubleStarAdversarial)->Arg(8)->Arg(16)->Arg(24)->Arg(64)->Arg(256);

// The plain backtracking search over "**" (no remembered failures), for
// comparison only.
bool plainToks(const std::vector<std::string_view>& p, size_t i, const std::vector<std::string_view>& s, size_t a) {
  for (; i < p.size(); ++i, ++a) {
    if (p[i] == "**") {
      for (size_t k = a; k <= s.size(); ++k) {
        if (plainToks(p, i + 1, s, k)) return true;
      }
      return false;
    }
    if (a >= s.size() || !corvane::MatchSegment(p[i], s[a]).value_or(false)) return false;
  }
  return true;
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

void BM_DoubleStarPlainBacktracking(benchmark::State& state) {
  const std::string path = deepA(static_cast<int>(state.range(0)));
  const auto p = splitSlash(kAdversarial);
  const auto s = splitSlash(path);
  for (auto _ : state) {
    bool m = false;
    for (size_t j = 0; j < s.size() && !m; ++j) m = plainToks(p, 0, s, j);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DoubleStarPlainBacktracking)->Arg(8)->Arg(16)->Arg(24);

// ---- segment matcher against fnmatch(3) ----

struct Pair {
  std::string pattern;
  std::string segment;
};

// Every (segment pattern, path segment) pair of the worked examples, plus a
// few longer names of the kind a sweep meets.
std::vector<Pair> segmentPairs() {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"*.tmp", "a.tmp"},         {"*.tmp", "x/y/a.tmp"},       {"*.tmp", "cache.tmp/readme.txt"},
      {"*.tmp", "a.tmp.bak"},     {"build", "src/build/app.o"}, {"logs/*.log", "srv/logs/a.log"},
      {"logs/*.log", "logs/old/a.log"}, {"a/b", "a/x/b"},        {"a/z", "x/a/b/z/q"},
      {"?.txt", "ab.txt"},        {"[abc]*.txt", "b1.txt"},     {"[^abc]*.txt", "b1.txt"},
      {"\\*.txt", "a.txt"},       {"*.TMP", "a.tmp"},           {"x/y", "x//y"},
      {"*-*-*.log", "report-2026-12-15.log"}, {"*.[ch]", "segment_matcher.c"},
      {"[0-9][0-9]*", "20261215-backup.tar.gz"}, {"*cache*", "thumbnails-cache-v2"},
  };
  std::vector<Pair> out;
  for (const auto& [pat, path] : rows) {
    for (std::string_view ps : splitSlash(pat)) {
      for (std::string_view seg : splitSlash(path)) out.push_back({std::string(ps), std::string(seg)});
    }
  }
  return out;
}

const std::vector<Pair>& pairs() {
  static const std::vector<Pair> p = segmentPairs();
  return p;
}

void BM_SegmentOurs(benchmark::State& state) {
  for (auto _ : state) {
    for (const Pair& p : pairs()) benchmark::DoNotOptimize(corvane::MatchSegment(p.pattern, p.segment));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs().size()));
}
BENCHMARK(BM_SegmentOurs);

void BM_SegmentFnmatch(benchmark::State& state) {
  for (auto _ : state) {
    for (const Pair& p : pairs()) benchmark::DoNotOptimize(fnmatch(p.pattern.c_str(), p.segment.c_str(), 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs().size()));
}
BENCHMARK(BM_SegmentFnmatch);

// Keeps the time per iteration of each benchmark run, for the ratio.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // CPU time: the wall clock of a loaded machine says more about the
      // other processes than about the matchers.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Allocations made by Match calls on paths of 1 to 16 segments, over every
// worked-example pattern, measured outside any timing loop.
long matchAllocations() {
  long total = 0;
  for (int n = 1; n <= 16; ++n) {
    const std::string path = pathOf(n);
    for (const std::string& p : kPatterns) {
      const long before = gAllocs.load();
      benchmark::DoNotOptimize(corvane::Match(p, path));
      total += gAllocs.load() - before;
    }
    const std::string deep = deepA(n);
    const long before = gAllocs.load();
    benchmark::DoNotOptimize(corvane::Match(kAdversarial, deep));
    total += gAllocs.load() - before;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // The results of both segment matchers agree on every pair (fnmatch has
  // no error result; none of the pairs is malformed).
  for (const Pair& p : pairs()) {
    const bool ours = corvane::MatchSegment(p.pattern, p.segment).value_or(false);
    const bool theirs = fnmatch(p.pattern.c_str(), p.segment.c_str(), 0) == 0;
    if (ours != theirs) {
      std::fprintf(stderr, "disagreement on %s vs %s\n", p.pattern.c_str(), p.segment.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  std::printf("match_allocations_paths_1_to_16_segments: %ld\n", matchAllocations());
  const auto ours = rec.times.find("BM_SegmentOurs");
  const auto theirs = rec.times.find("BM_SegmentFnmatch");
  if (ours == rec.times.end() || theirs == rec.times.end() || theirs->second <= 0) {
    std::printf("segment_vs_fnmatch: n/a\n");
    return 0;
  }
  std::printf("segment_vs_fnmatch: %.3f\n", ours->second / theirs->second);
  return 0;
}
