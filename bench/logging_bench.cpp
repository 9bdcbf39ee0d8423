// The hot path of a sweep's logging: a DEBUG record encoded and queued by the
// log shipping sink, against the same record encoded by nlohmann-json's
// dump, in the same run; and the logger path from one and from two threads.
//
// The sink posts to a port where nothing listens, so its task takes one
// batch, waits to retry, and the queue fills and drops its oldest records:
// the logging side then does exactly what it does against a live server,
// without a server competing for the processors.
//
// A replaced operator new counts the allocations of the logging thread.
// Every benchmark is repeated five times in shuffled order and the summary
// uses each one's best repetition. The last lines read
//   allocs_per_record: <n>
//   encode_vs_nlohmann: <nlohmann time / sink time>
//   two_thread_cpu_per_record: <processor time per record, two threads / one>
//   two_thread_scaling: <records per second of two threads / of one>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvane/timeutil.h"
#include "tressle/ferrant/encode.h"
#include "tressle/ferrant/sink.h"
#include "tressle/logger.h"
#include "tressle/text_handler.h"

// ---- allocation counting ----------------------------------------------------
// Kept out of line so the compiler does not pair the malloc and free inside
// them with the library's own new and delete at the call sites.
#define COUNTING [[gnu::noinline]]

namespace {
thread_local uint64_t t_allocs = 0;
}  // namespace

COUNTING void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
COUNTING void* operator new[](std::size_t n) { return operator new(n); }
COUNTING void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocs;
  return std::malloc(n == 0 ? 1 : n);
}
COUNTING void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
COUNTING void operator delete(void* p) noexcept { std::free(p); }
COUNTING void operator delete[](void* p) noexcept { std::free(p); }
COUNTING void operator delete(void* p, std::size_t) noexcept { std::free(p); }
COUNTING void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tressle;

// A writer that discards (the console shows INFO; DEBUG never reaches it).
class Discard final : public Writer {
 public:
  WriteResult Write(std::string_view b) override { return {b.size(), {}}; }
};

std::string deadURL() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The process's shipping logger, as the entry builds it: the sink's record
// handler in front of a console formatter at INFO. Never closed: the sink's
// task is left waiting to retry when the process ends.
struct Shipping {
  std::shared_ptr<ferrant::Sink> sink;
  Logger root;
  Logger sweep;  // With scope, dir, run, as a sweep logs

  Shipping() {
    ferrant::config c = ferrant::defaultConfig("bench", "vantrel");
    c.endpoint = deadURL();
    c.errors = std::make_shared<Discard>();
    sink = ferrant::newSink(c);
    root = Logger(sink->Attach(std::make_shared<TextHandler>(std::make_shared<Discard>(), TextHandler::Options{})));
    sweep = root.With(Str("scope", "sweepRun"), Str("dir", "C:/data/incoming"),
                      Str("run", "0193a7c2-5f1e-7b4a-9c3d-2e8f6a1b0c4d"));
  }
};

Shipping& shipping() {
  static Shipping* s = new Shipping();
  return *s;
}

const std::string kPath = "reports/2026/11/quarterly-summary-final.xlsx";
constexpr int64_t kSize = 1843201;
constexpr double kAge = 3.9e6;

// The record of one file decision, built as Logger::LogAttrs builds it.
struct SweepRecord {
  std::array<Attr, 3> attrs{Str("path", kPath), Int("size", kSize), Float("age_seconds", kAge)};
  Record r;
  SweepRecord() {
    r.time = corvane::Time::Now();
    r.level = kDebug;
    r.message = "file deleted";
    r.file = "/src/internal/daemon/sweep_visit.cpp";
    r.line = 212;
    r.attrs = attrs;
  }
};

// The same record through a general JSON encoder: every attribute of the
// logger and of the record converted by kind into a JSON document, dumped.
void toNlohmann(nlohmann::json& attrs, const Attr& a) {
  const Value& v = a.value;
  switch (v.kind()) {
    case Kind::kString: attrs[std::string(a.key)] = v.str(); break;
    case Kind::kInt64: attrs[std::string(a.key)] = v.int64(); break;
    case Kind::kUint64: attrs[std::string(a.key)] = v.uint64(); break;
    case Kind::kFloat64: attrs[std::string(a.key)] = v.float64(); break;
    case Kind::kBool: attrs[std::string(a.key)] = v.boolean(); break;
    case Kind::kDuration: attrs[std::string(a.key)] = v.duration().count(); break;
    default: attrs[std::string(a.key)] = v.Text(); break;
  }
}

std::string nlohmannLine(const std::vector<Attr>& logger, const Record& r) {
  nlohmann::json attrs = nlohmann::json::object();
  std::string_view file = r.file;
  file.remove_prefix(file.rfind('/') + 1);
  attrs["source"] = std::string(file) + ":" + std::to_string(r.line);
  std::string scope;
  auto add = [&](const Attr& a) {
    if (a.key == "scope") {
      scope = a.value.Text();
    } else {
      toNlohmann(attrs, a);
    }
  };
  for (const Attr& a : logger) add(a);
  for (const Attr& a : r.attrs) add(a);
  nlohmann::json j;
  j["ts"] = corvane::FormatRFC3339Fixed(r.time, 6);
  j["level"] = LevelName(r.level);
  j["log"] = r.message;
  j["attrs"] = std::move(attrs);
  j["scope"] = scope;
  return j.dump();
}

void BM_SinkEncodeAndQueue(benchmark::State& state) {
  const auto& h = shipping().sweep.handler();
  SweepRecord rec;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = t_allocs;
    (void)h->Handle(rec.r);
    allocs += t_allocs - before;
  }
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SinkEncodeAndQueue);

// The encoding alone, into a reused buffer: the split of the figure above
// between encoding and queueing, and, on two threads, a control of how far
// this machine lets threads that share nothing scale.
void BM_EncodeOnly(benchmark::State& state) {
  std::vector<Attr> logger;
  for (const Attr& a : {Str("scope", "sweepRun"), Str("dir", "C:/data/incoming"),
                        Str("run", "0193a7c2-5f1e-7b4a-9c3d-2e8f6a1b0c4d")}) {
    ferrant::appendFlattened(logger, a, "");
  }
  SweepRecord rec;
  std::string out;
  for (auto _ : state) {
    out.clear();
    ferrant::recordToJSON(out, rec.r, logger, "");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeOnly)->Threads(1)->Threads(2)->UseRealTime();

void BM_NlohmannEncode(benchmark::State& state) {
  const std::vector<Attr> logger{Str("scope", "sweepRun"), Str("dir", "C:/data/incoming"),
                                 Str("run", "0193a7c2-5f1e-7b4a-9c3d-2e8f6a1b0c4d")};
  SweepRecord rec;
  for (auto _ : state) {
    std::string line = nlohmannLine(logger, rec.r);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_NlohmannEncode);

// The whole logging call of a sweep: the record is made (with the time of
// the call) and handed to the sink's handler.
void BM_LogDebug(benchmark::State& state) {
  const Logger& log = shipping().sweep;
  const uint64_t before = t_allocs;
  for (auto _ : state) {
    log.Debug("file deleted", Str("path", kPath), Int("size", kSize), Float("age_seconds", kAge));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(t_allocs - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LogDebug)->Threads(1)->Threads(2)->UseRealTime();

// Keeps each benchmark's best repetition (the least time) for the summary
// lines: on a shared machine a burst of other work only ever slows a
// repetition down, so the best of several, taken in shuffled order, is the
// figure least touched by it, for the sink and its peer alike.
class Collect final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto [it, added] = results.try_emplace(r.benchmark_name(), r);
      if (!added && r.GetAdjustedRealTime() < it->second.GetAdjustedRealTime()) it->second = r;
    }
  }
  std::map<std::string, Run> results;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions of every benchmark in shuffled order unless the
  // command line says otherwise (flags given later win).
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string shuffle = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), shuffle.data()});
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  (void)shipping();
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto find = [&](const std::string& prefix) -> const benchmark::BenchmarkReporter::Run* {
    for (const auto& [name, r] : rep.results) {
      if (name.rfind(prefix, 0) == 0) return &r;
    }
    return nullptr;
  };
  const auto* ours = find("BM_SinkEncodeAndQueue");
  const auto* peer = find("BM_NlohmannEncode");
  const auto* one = find("BM_LogDebug/real_time/threads:1");
  const auto* two = find("BM_LogDebug/real_time/threads:2");
  // The whole logging call's allocations (the sink's alone are shown in
  // its own row).
  if (one != nullptr) {
    auto it = one->counters.find("allocs_per_record");
    if (it != one->counters.end()) std::printf("allocs_per_record: %.3f\n", static_cast<double>(it->second));
  }
  // Control: the encoding alone on two threads, which share nothing, shows
  // how far this machine lets two threads scale at all.
  const auto* enc1 = find("BM_EncodeOnly/real_time/threads:1");
  const auto* enc2 = find("BM_EncodeOnly/real_time/threads:2");
  if (enc1 != nullptr && enc2 != nullptr) {
    std::printf("encode_only_two_thread_scaling: %.2f\n",
                enc2->counters.at("items_per_second") / enc1->counters.at("items_per_second"));
  }
  if (one != nullptr && two != nullptr) {
    // Processor time per record with two threads against one: above 1 only
    // by what the threads cost each other (the queue's lock, shared lines).
    // The scaling below reaches 2 only when two processors are free for it.
    std::printf("two_thread_cpu_per_record: %.2f\n",
                two->GetAdjustedCPUTime() / one->GetAdjustedCPUTime());
  }
  if (ours != nullptr && peer != nullptr) {
    std::printf("encode_vs_nlohmann: %.2f\n", peer->GetAdjustedCPUTime() / ours->GetAdjustedCPUTime());
  }
  if (one != nullptr && two != nullptr) {
    const double r1 = one->counters.at("items_per_second");
    const double r2 = two->counters.at("items_per_second");
    std::printf("two_thread_scaling: %.2f\n", r2 / r1);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the sink's task is still waiting to retry; do not wait for it
}
