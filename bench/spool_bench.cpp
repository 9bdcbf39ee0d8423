// The spool's bytes per "file deleted" record: a delete sweep's records, in
// the shape the daemon logs them (the job's dir and run, the file's path,
// age, limit and size, the source and the host), taken by a spool as the
// shipping sink sets it up and written to disk, against the same records
// framed one by one as the earlier spool kept them, in the same run.
//
//   spool_bench [RECORDS]   (100000 by default)
// The last lines read
//   spool_bytes_per_file_deleted: <segment bytes / records>
//   earlier_bytes_per_file_deleted: <12-byte header + line, per record>
//   spool_vs_earlier: <the first / the second>
//   spool_compress_ns_per_record: <writer time per record>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/timeutil.h"
#include "tressle/ferrant/encode.h"
#include "tressle/ferrant/segment.h"
#include "tressle/ferrant/spool.h"
#include "tressle/value.h"

namespace {

using namespace tressle;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("spool-bench-{}", ::getpid());
  fs::remove_all(dir);

  // The sweep's logger: the instance's dir, the run, the visit's scope.
  std::vector<Attr> logger;
  for (const Attr& a : {Str("dir", "/srv/vantrel-bench/daemon"), Str("run", "0193a7c2-5f1e-7b4a-9c3d-2e8f6a1b0c4d"),
                        Str("scope", "fileDelete")}) {
    ferrant::appendFlattened(logger, a, "");
  }
  const std::string host = "build-host-07";
  corvane::Time t = corvane::Time::Now();
  std::vector<std::string> lines;
  lines.reserve(records);
  uint64_t earlier = 0;
  for (size_t i = 0; i < records; ++i) {
    // A sweep at about 100 000 files a second, 1000 files a directory.
    t = t.Add(corvane::kMicrosecond * 10 + corvane::kNanosecond * static_cast<int64_t>(i * 7919 % 997));
    const std::string path = fmt::format("/srv/vantrel-bench/daemon/fd{}/f{}", i / 1000, i);
    const std::array<Attr, 4> attrs{Str("path", path),
                                    Float("age_seconds", 5184000.0 + static_cast<double>(i * 37 % 86400) / 7.0),
                                    Float("delete_after_seconds", 2592000), Int("bytes", 0)};
    Record r;
    r.time = t;
    r.level = kInfo;
    r.message = "file deleted";
    r.file = "/src/internal/daemon/sweep_visit.cpp";
    r.line = 192;
    r.attrs = attrs;
    std::string line;
    ferrant::recordToJSON(line, r, logger, "", host);
    earlier += ferrant::segment::framedSize(line.size());
    lines.push_back(std::move(line));
  }
  std::printf("example record: %s\n", lines.front().c_str());

  ferrant::spool::options o;
  o.dir = dir.string();
  o.chunkRecords = 20000;  // as the sink sets it: what a post may carry
  auto opened = ferrant::spool::open(o);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto& s = *opened;
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& l : lines) s->add(l);
  (void)s->sync();
  const auto took = std::chrono::steady_clock::now() - t0;
  uint64_t onDisk = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") onDisk += fs::file_size(e.path());
  }
  s.reset();
  fs::remove_all(dir);
  const double ours = static_cast<double>(onDisk) / static_cast<double>(records);
  const double theirs = static_cast<double>(earlier) / static_cast<double>(records);
  std::printf("spool_bytes_per_file_deleted: %.1f\n", ours);
  std::printf("earlier_bytes_per_file_deleted: %.1f\n", theirs);
  std::printf("spool_vs_earlier: %.3f\n", ours / theirs);
  std::printf("spool_compress_ns_per_record: %.0f\n",
              static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                  static_cast<double>(records));
  return 0;
}
