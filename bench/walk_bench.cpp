// The walker and the sweep over generated trees.
//
// With no arguments (or Google Benchmark flags) it runs the in-process
// benchmarks below on a small generated tree. With a command it is the
// driver of bench/sweep/run, which compares against outside peers:
//
//   walk_bench gen <dir> <files> <minAgeDays> <maxAgeDays>
//       makes a tree of about ten files per directory at mixed depths, each
//       file's times drawn between the two ages (in days before now);
//   walk_bench walk <dir> [threads]   walks with a no-op visitor;
//   walk_bench sweep <dir>            one sweep (delete after 30 days, aged
//                                     by modification time, console at INFO
//                                     on standard output);
//   walk_bench cap <dir> <bytes>      the same sweep with a size cap of that
//                                     many bytes (0: none);
//   walk_bench preview <dir> [bytes]  the preview of that sweep, with a size
//                                     cap when given (nothing on disk changes).
// Each command reports on standard error; sweep, cap and preview also report
// their peak resident memory ("peak_kib <n>").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/stop.h"
#include "frandle/walk/walk.h"
#include "internal/daemon/sweep.h"
#include "tressle/logger.h"
#include "tressle/text_handler.h"

namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;
constexpr int kFilesPerDir = 10;

int64_t nowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * kSec + ts.tv_nsec;
}

void setTimes(const std::string& p, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / kSec;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % kSec;
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A random recursive tree: directory k hangs below a random earlier one, so
// depths are mixed (a few levels up to a dozen or more).
int gen(const std::string& dir, int64_t files, int64_t minAgeDays, int64_t maxAgeDays) {
  std::mt19937_64 rng(42);
  const int64_t dirs = std::max<int64_t>(1, files / kFilesPerDir);
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(dirs));
  ::mkdir(dir.c_str(), 0755);
  paths.push_back(dir);
  for (int64_t k = 1; k < dirs; k++) {
    const auto parent = std::uniform_int_distribution<int64_t>(0, k - 1)(rng);
    std::string p = paths[static_cast<size_t>(parent)] + "/d" + std::to_string(k);
    if (::mkdir(p.c_str(), 0755) != 0) {
      std::perror(p.c_str());
      return 1;
    }
    paths.push_back(std::move(p));
  }
  const int64_t now = nowNs();
  std::uniform_int_distribution<int64_t> age(minAgeDays * kDay, maxAgeDays * kDay);
  int64_t made = 0;
  for (int64_t k = 0; made < files; k = (k + 1) % dirs) {
    const std::string f = paths[static_cast<size_t>(k)] + "/f" + std::to_string(made) + ".txt";
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(f.c_str());
      return 1;
    }
    const std::string body = "x" + std::to_string(made) + "\n";
    if (::write(fd, body.data(), body.size()) < 0) std::perror(f.c_str());
    ::close(fd);
    setTimes(f, now - age(rng));
    made++;
  }
  std::fprintf(stderr, "files %lld dirs %lld\n", static_cast<long long>(made),
               static_cast<long long>(dirs));
  return 0;
}

int walkOnly(const std::string& dir, int threads) {
  std::atomic<int64_t> n{0};
  frandle::walk::Options opts;
  opts.Hidden = true;
  opts.Threads = threads;
  frandle::walk::Walk(
      {dir},
      [&](frandle::walk::Entry& e) {
        if (e.Type == frandle::walk::FileType::File) n.fetch_add(1, std::memory_order_relaxed);
        return frandle::walk::WalkState::Continue;
      },
      opts);
  std::fprintf(stderr, "files %lld\n", static_cast<long long>(n.load()));
  return 0;
}

int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

vantrel::daemon::Spec scanSpec(const std::string& dir, int64_t keepUnder) {
  vantrel::daemon::Spec spec;
  spec.Path = dir;
  spec.DeleteAfter = corvane::Duration(30 * kDay);
  spec.Period = corvane::Duration(3600 * kSec);
  spec.Modtime = true;
  spec.KeepUnder = keepUnder;
  return spec;
}

int previewOnce(const std::string& dir, int64_t keepUnder) {
  auto p = vantrel::daemon::sweepPreview(corvane::Stop(), scanSpec(dir, keepUnder));
  if (!p) {
    std::fprintf(stderr, "preview: %s\n", p.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "seen %lld deleted %lld capped %lld\npeak_kib %lld\n",
               static_cast<long long>(p->Tally.Seen), static_cast<long long>(p->Deleted.Count),
               static_cast<long long>(p->Capped.Count), static_cast<long long>(peakKiB()));
  return 0;
}

int sweepOnce(const std::string& dir, int64_t keepUnder = 0) {
  tressle::TextHandler::Options o;
  o.level = tressle::kInfo;
  const tressle::Logger log(
      std::make_shared<tressle::TextHandler>(std::make_shared<tressle::FdWriter>(1), o));
  tressle::SetDefault(log);
  auto [tally, err] = vantrel::daemon::sweepRun(corvane::Stop(), log, scanSpec(dir, keepUnder));
  std::fprintf(stderr, "seen %lld deleted %lld capped %lld failures %lld err %s\npeak_kib %lld\n",
               static_cast<long long>(tally.Seen), static_cast<long long>(tally.Deleted),
               static_cast<long long>(tally.Capped),
               static_cast<long long>(tally.Failures), err.text().c_str(),
               static_cast<long long>(peakKiB()));
  return err ? 1 : 0;
}

// ---- In-process benchmarks ------------------------------------------------------

bool smallTreeMade = false;

const std::string& smallTree() {
  static const std::string dir = [] {
    smallTreeMade = true;
    std::string d = "/tmp/vantrel-walk-bench-" + std::to_string(::getpid());
    gen(d, 20000, 0, 20);
    return d;
  }();
  return dir;
}

void BM_Walk(benchmark::State& state) {
  const std::string& dir = smallTree();
  frandle::walk::Options opts;
  opts.Hidden = true;
  opts.Threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int64_t> n{0};
    frandle::walk::Walk(
        {dir},
        [&](frandle::walk::Entry&) {
          n.fetch_add(1, std::memory_order_relaxed);
          return frandle::walk::WalkState::Continue;
        },
        opts);
    benchmark::DoNotOptimize(n.load());
  }
}
BENCHMARK(BM_Walk)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_ScanSweep(benchmark::State& state) {
  const std::string& dir = smallTree();
  vantrel::daemon::Spec spec;
  spec.Path = dir;
  spec.DeleteAfter = corvane::Duration(30 * kDay);
  spec.Period = corvane::Duration(3600 * kSec);
  spec.Modtime = true;
  for (auto _ : state) {
    auto r = vantrel::daemon::sweepRun(corvane::Stop(), tressle::Logger(), spec);
    benchmark::DoNotOptimize(r.first.Seen);
  }
}
BENCHMARK(BM_ScanSweep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1][0] != '-') {
    const std::string cmd = argv[1];
    if (cmd == "gen" && argc == 6) {
      return gen(argv[2], std::atoll(argv[3]), std::atoll(argv[4]), std::atoll(argv[5]));
    }
    if (cmd == "walk" && (argc == 3 || argc == 4)) {
      return walkOnly(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    }
    if (cmd == "sweep" && argc == 3) return sweepOnce(argv[2]);
    if (cmd == "cap" && argc == 4) return sweepOnce(argv[2], std::atoll(argv[3]));
    if (cmd == "preview" && (argc == 3 || argc == 4)) {
      return previewOnce(argv[2], argc == 4 ? std::atoll(argv[3]) : 0);
    }
    std::fprintf(stderr,
                 "usage: walk_bench [gen DIR FILES MINDAYS MAXDAYS | walk DIR [THREADS] | sweep DIR | "
                 "cap DIR BYTES | preview DIR [BYTES]]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (smallTreeMade) {
    std::string cmd = "rm -rf '" + smallTree() + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
