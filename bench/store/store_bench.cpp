// Driver of the store server's benchmark (bench/store/run):
//
//   store_bench fill FILE ROWS            ROWS log rows straight into the store file
//   store_bench http-insert PORT BATCHES  batches of 200 shipped rows posted as the
//                                         log sink posts them; prints rows/s
//   store_bench sqlite-insert FILE BATCHES the same rows written straight into
//                                         SQLite, one transaction per batch; rows/s
//   store_bench http-page PORT QUERIES    log searches of a page of 500 rows of one
//                                         directory; prints the median in ms
//   store_bench fill-fleet FILE ROWS      ROWS log rows of 1000 machines, interleaved,
//                                         straight into the store file
//   store_bench http-fleet-page PORT QUERIES the daemon's own search of the newest page
//                                         of one job of one of those machines;
//                                         prints the median in ms
//   store_bench http-ingest PORT POSTS    posts as the daemon's spool ships a backlog:
//                                         up to 800 KiB of rows each, gzip, each with
//                                         its deduplication token; prints rows/s and
//                                         the number of rows
//   store_bench sqlite-ingest FILE POSTS  the same rows of each post written straight
//                                         into SQLite, one transaction per post;
//                                         prints rows/s and rows per processor second
//   store_bench sweep FILE RECORDS        the "file deleted" records of a delete sweep of
//                                         RECORDS files, read and written by the store as
//                                         the daemon posts them (up to 800 KiB a post, each
//                                         with its token); prints the file's bytes per
//                                         record and the records taken per second
//   store_bench http-bomb PORT WHO        one gzip body of 1 MB that inflates to 1 GiB,
//                                         posted with no user (WHO 0) or as the log
//                                         writer (WHO 1); prints the answer's status
//
// The passwords come from VANTREL_LOGS_WO_PASSWORD and
// VANTREL_LOGS_RO_PASSWORD.
#include <sqlite3.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/daemon/logs.h"
#include "store/datetime.h"
#include "store/db.h"
#include "store/rows.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 200;
constexpr int kDirs = 20;
constexpr int64_t kStart = 1797235200000000;  // 2026-12-14T08:00:00Z

std::string dirOf(int64_t i) { return fmt::format("C:\\data\\share{:02}", i % kDirs); }

// Row i as the sink writes it: local time with its offset, five members.
std::string shipped(int64_t i) {
  std::string ts;
  vantrel::store::AppendDateTime(ts, kStart + i * 1000 + 3600000000, vantrel::store::TimeOutput::Iso);
  ts.pop_back();  // the "Z": written at +01:00 instead
  ts += "+01:00";
  if (i % 7 == 0) {
    return fmt::format(R"({{"ts":"{}","level":"DEBUG","log":"tick","attrs":{{"source":"daemon:77","jobs":{}}},"scope":"Serve"}})",
                       ts, i % 5);
  }
  return fmt::format(
      R"({{"ts":"{}","level":"INFO","log":"file deleted","attrs":{{"source":"sweep:212","dir":"C:\\data\\share{:02}","run":"RUN{:023}","path":"C:/data/share{:02}/sub/f{}.log","size":{},"age_seconds":2592000.5}},"scope":"sweepRun"}})",
      ts, i % kDirs, i / 5000, i % kDirs, i, i * 37 % 100000);
}

// Row i as the daemon ships it since records carry their host: a sweep's
// "file deleted" record and its DEBUG trace around it.
std::string shippedNow(int64_t i) {
  std::string ts;
  vantrel::store::AppendDateTime(ts, kStart + i * 10, vantrel::store::TimeOutput::Iso);
  if (i % 6 != 0) {
    return fmt::format(
        R"({{"ts":"{}","level":"DEBUG","log":"entry decided","host":"bench-host","attrs":{{"source":"sweep:180","dir":"/srv/share{:02}","run":"RUN{:023}","path":"/srv/share{:02}/sub/f{}.log","decision":"delete","age_seconds":5184000.25}},"scope":"sweepRun"}})",
        ts, i % kDirs, i / 600000, i % kDirs, i / 6);
  }
  return fmt::format(
      R"({{"ts":"{}","level":"INFO","log":"file deleted","host":"bench-host","attrs":{{"source":"sweep:212","dir":"/srv/share{:02}","run":"RUN{:023}","path":"/srv/share{:02}/sub/f{}.log","size":{},"age_seconds":5184000.25}},"scope":"sweepRun"}})",
      ts, i % kDirs, i / 600000, i % kDirs, i / 6, i * 37 % 100000);
}

// The "file deleted" record of file i of a sweep as the daemon ships it:
// the job's directory and run from the sweep's logger, the file's age, the
// job's delete after and its size.
std::string sweepDeleted(int64_t i) {
  std::string ts;
  vantrel::store::AppendDateTime(ts, kStart + i * 9 + (i * 7919) % 5, vantrel::store::TimeOutput::Iso);
  ts.pop_back();
  ts += "+01:00";
  return fmt::format(
      R"({{"ts":"{}","level":"INFO","log":"file deleted","attrs":{{"source":"sweep_visit:192","dir":"/srv/share/projects","run":"KQ3TZ7MBX2VD5NWA4RCYHJ6PLE","path":"/srv/share/projects/build{:03}/obj/unit{:06}.o","age_seconds":{}.{:06},"delete_after_seconds":2592000,"bytes":{}}},"scope":"fileDelete","host":"build-server-01"}})",
      ts, i / 1000, i, 2592000 + (i * 104729) % 864000, (i * 7919) % 1000000, 512 + (i * 37) % 200000);
}

// The posts of a sweep's records: up to 800 KiB of lines each.
std::vector<std::string> sweepBodies(int64_t records) {
  constexpr size_t kPostBytes = 819200;
  std::vector<std::string> out;
  std::string b;
  for (int64_t i = 0; i < records; ++i) {
    std::string line = sweepDeleted(i);
    if (!b.empty() && b.size() + line.size() > kPostBytes) out.push_back(std::exchange(b, {}));
    b += line;
    b.push_back('\n');
  }
  if (!b.empty()) out.push_back(std::move(b));
  return out;
}

int sweep(const char* file, int64_t records) {
  const std::vector<std::string> bodies = sweepBodies(records);
  double sec = 0;
  {
    auto db = vantrel::store::Database::Open(file);
    if (!db) {
      fmt::print(stderr, "{}\n", db.error().text());
      return 1;
    }
    const auto t0 = Clock::now();
    for (size_t k = 0; k < bodies.size(); ++k) {
      auto parsed = vantrel::store::ParseLogRows(bodies[k], vantrel::store::TimeInput::BestEffort);
      if (!parsed) return 1;
      if (auto e = (*db)->InsertLogs(*parsed, fmt::format("sweep{:08}_{}", k, bodies[k].size()))) {
        fmt::print(stderr, "{}\n", e.text());
        return 1;
      }
    }
    sec = std::chrono::duration<double>(Clock::now() - t0).count();
  }  // closed: the write-ahead log is checkpointed into the file and removed
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return 1;
  fmt::print("{:.1f} {:.0f}\n", double(size) / double(records), double(records) / sec);
  return 0;
}

constexpr int kFleetHosts = 1000;

// Row i of a fleet: the machines' rows interleaved as they arrive, each
// machine's spread over its 20 jobs and its own records.
std::string shippedFleet(int64_t i) {
  std::string ts;
  vantrel::store::AppendDateTime(ts, kStart + i * 10, vantrel::store::TimeOutput::Iso);
  const int64_t host = i % kFleetHosts, k = i / kFleetHosts;
  if (k % 21 == 20) {
    return fmt::format(R"({{"ts":"{}","level":"INFO","log":"jobs read","host":"m{:04}","attrs":{{"jobs":20}},"scope":"Serve"}})",
                       ts, host);
  }
  return fmt::format(
      R"({{"ts":"{}","level":"{}","log":"file deleted","host":"m{:04}","attrs":{{"dir":"/srv/job{:02}","run":"RUN{:023}","path":"sub/f{}.log"}},"scope":"sweepRun"}})",
      ts, k % 3 ? "DEBUG" : "INFO", host, k % 21, k / 2100, i);
}

// The posts of a backlog: rows cut into bodies of at most 800 KiB of lines,
// as the spool's poster cuts them.
std::vector<std::string> ingestBodies(int posts) {
  constexpr size_t kPostBytes = 819200;
  std::vector<std::string> out;
  std::string b;
  for (int64_t i = 0; int(out.size()) < posts; ++i) {
    std::string line = shippedNow(i);
    if (!b.empty() && b.size() + line.size() > kPostBytes) out.push_back(std::exchange(b, {}));
    b += line;
    b.push_back('\n');
  }
  return out;
}

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string body(int64_t first) {
  std::string b;
  for (int k = 0; k < kBatch; ++k) {
    b += shipped(first + k);
    b.push_back('\n');
  }
  return b;
}

std::string target(const httplib::Params& p) { return "/?" + httplib::detail::params_to_query_str(p); }

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int fill(const char* file, int64_t rows, std::string (*row)(int64_t)) {
  auto db = vantrel::store::Database::Open(file);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().text());
    return 1;
  }
  for (int64_t first = 0; first < rows; first += 10000) {
    std::string b;
    for (int64_t i = first; i < std::min(rows, first + 10000); ++i) {
      b += row(i);
      b.push_back('\n');
    }
    auto parsed = vantrel::store::ParseLogRows(b, vantrel::store::TimeInput::BestEffort);
    if (!parsed || (*db)->InsertLogs(*parsed)) return 1;
  }
  return 0;
}

int httpInsert(int port, int batches) {
  httplib::Client cl("127.0.0.1", port);
  cl.set_keep_alive(true);
  cl.set_tcp_nodelay(true);
  const httplib::Headers h{{"X-ClickHouse-User", "logs_vantrel_wo"},
                           {"X-ClickHouse-Key", env("VANTREL_LOGS_WO_PASSWORD")}};
  const std::string t = target({{"database", "logs"}, {"query", "INSERT INTO vantrel FORMAT JSONEachRow"}});
  std::vector<std::string> bodies;
  for (int b = 0; b < batches; ++b) bodies.push_back(body(int64_t(b) * kBatch));
  const auto t0 = Clock::now();
  for (const auto& b : bodies) {
    auto r = cl.Post(t.c_str(), h, b, "");
    if (!r || r->status != 200) {
      fmt::print(stderr, "insert failed: {}\n", r ? r->body : httplib::to_string(r.error()));
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("{:.0f}\n", batches * kBatch / s);
  return 0;
}

// The peers' table: the rows as plain texts, with the search's indexes, as
// the store kept them before their compact form.
constexpr const char* kPeerTable = R"sql(
CREATE TABLE logs (
  ts INTEGER NOT NULL, level TEXT NOT NULL, log TEXT NOT NULL, scope TEXT NOT NULL,
  attrs TEXT NOT NULL, has_dir INTEGER NOT NULL, dir TEXT, run TEXT,
  host TEXT NOT NULL DEFAULT '', path TEXT, err TEXT);
CREATE INDEX logs_by_ts ON logs (ts);
CREATE INDEX logs_by_run ON logs (run, ts);
CREATE INDEX logs_by_host_dir ON logs (host, dir, ts);
CREATE INDEX logs_by_host_without_dir ON logs (host, ts) WHERE has_dir = 0;
)sql";

// The peer: the same rows, already in column form, into the plain table
// (kPeerTable) with the search's indexes and the same durability (WAL, synchronous FULL: every commit
// on disk before the next), one transaction per batch.
int sqliteInsert(const char* file, int batches) {
  std::vector<std::vector<vantrel::store::LogRow>> rows;
  for (int b = 0; b < batches; ++b) {
    rows.push_back(*vantrel::store::ParseLogRows(body(int64_t(b) * kBatch), vantrel::store::TimeInput::BestEffort));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file, &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, kPeerTable, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO logs (ts, level, log, scope, attrs, has_dir, dir, run) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     -1, &s, nullptr);
  auto text = [&](int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC); };
  const auto t0 = Clock::now();
  for (const auto& batch : rows) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : batch) {
      sqlite3_bind_int64(s, 1, r.ts);
      text(2, r.level);
      text(3, r.log);
      text(4, r.scope);
      text(5, r.attrs);
      sqlite3_bind_int(s, 6, r.hasDir);
      if (r.dir) text(7, *r.dir); else sqlite3_bind_null(s, 7);
      if (r.run) text(8, *r.run); else sqlite3_bind_null(s, 8);
      if (sqlite3_step(s) != SQLITE_DONE) return 1;
      sqlite3_reset(s);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  }
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(s);
  sqlite3_close(db);
  fmt::print("{:.0f}\n", batches * kBatch / sec);
  return 0;
}

int httpIngest(int port, int posts) {
  httplib::Client cl("127.0.0.1", port);
  cl.set_keep_alive(true);
  cl.set_tcp_nodelay(true);
  cl.set_read_timeout(60);
  cl.set_decompress(false);
  const httplib::Headers h{{"X-ClickHouse-User", "logs_vantrel_wo"},
                           {"X-ClickHouse-Key", env("VANTREL_LOGS_WO_PASSWORD")},
                           {"Content-Encoding", "gzip"}};
  const std::vector<std::string> bodies = ingestBodies(posts);
  std::vector<std::string> zipped, targets;
  size_t rows = 0;
  for (size_t k = 0; k < bodies.size(); ++k) {
    zipped.push_back(gzip(bodies[k]));
    targets.push_back(target({{"database", "logs"},
                              {"query", "INSERT INTO vantrel FORMAT JSONEachRow"},
                              {"insert_deduplication_token", fmt::format("bench{:08}_{}", k, bodies[k].size())}}));
    rows += size_t(std::count(bodies[k].begin(), bodies[k].end(), '\n'));
  }
  const auto t0 = Clock::now();
  for (size_t k = 0; k < zipped.size(); ++k) {
    auto r = cl.Post(targets[k].c_str(), h, zipped[k], "");
    if (!r || r->status != 200) {
      fmt::print(stderr, "insert failed: {}\n", r ? r->body : httplib::to_string(r.error()));
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("{:.0f} {}\n", double(rows) / s, rows);
  return 0;
}

int httpBomb(int port, bool asWriter) {
  // Zeros compress about a thousandfold: 1 GiB of them in one gzip member,
  // deflated a MiB at a time.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(size_t(1) << 20, '\0');
  std::string bomb;
  char buf[64 * 1024];
  for (int k = 0; k <= 1024; ++k) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = k < 1024 ? uInt(zeros.size()) : 0;
    const int flush = k < 1024 ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      bomb.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  httplib::Client cl("127.0.0.1", port);
  cl.set_read_timeout(120);
  cl.set_decompress(false);
  httplib::Headers h{{"Content-Encoding", "gzip"}};
  if (asWriter) {
    h.emplace("X-ClickHouse-User", "logs_vantrel_wo");
    h.emplace("X-ClickHouse-Key", env("VANTREL_LOGS_WO_PASSWORD"));
  }
  auto r = cl.Post(target({{"database", "logs"}, {"query", "INSERT INTO vantrel FORMAT JSONEachRow"}}).c_str(), h,
                   bomb, "");
  fmt::print("{}\n", r ? r->status : 0);
  return 0;
}

double processorSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The peer of httpIngest: the same rows, already in column form, into the
// plain table (kPeerTable) with the search's indexes and the same
// durability, every column, one transaction per post.
int sqliteIngest(const char* file, int posts) {
  std::vector<std::vector<vantrel::store::LogRow>> rows;
  size_t n = 0;
  for (const std::string& b : ingestBodies(posts)) {
    rows.push_back(*vantrel::store::ParseLogRows(b, vantrel::store::TimeInput::BestEffort));
    n += rows.back().size();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file, &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, kPeerTable, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO logs (ts, level, log, scope, attrs, has_dir, dir, run, host, path, err) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                     -1, &s, nullptr);
  auto text = [&](int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC); };
  auto opt = [&](int i, const std::optional<std::string>& v) {
    if (v) text(i, *v); else sqlite3_bind_null(s, i);
  };
  const auto t0 = Clock::now();
  const double c0 = processorSeconds();
  for (const auto& batch : rows) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : batch) {
      sqlite3_bind_int64(s, 1, r.ts);
      text(2, r.level);
      text(3, r.log);
      text(4, r.scope);
      text(5, r.attrs);
      sqlite3_bind_int(s, 6, r.hasDir);
      opt(7, r.dir);
      opt(8, r.run);
      text(9, r.host);
      opt(10, r.path);
      opt(11, r.err);
      if (sqlite3_step(s) != SQLITE_DONE) return 1;
      sqlite3_reset(s);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  }
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = processorSeconds() - c0;
  sqlite3_finalize(s);
  sqlite3_close(db);
  fmt::print("{:.0f} {:.0f}\n", double(n) / sec, double(n) / std::max(cpu, 1e-3));
  return 0;
}

// Times `queries` log searches, search q asked with target_of(q); each
// answer must be a 200 with `lines` rows (any number above 0 for 0). Prints
// the median in ms.
int pagesTimed(int port, int queries, const std::function<std::string(int)>& target_of, long lines) {
  httplib::Client cl("127.0.0.1", port);
  cl.set_keep_alive(true);
  cl.set_tcp_nodelay(true);
  const httplib::Headers h{{"X-ClickHouse-User", "logs_vantrel_ro"},
                           {"X-ClickHouse-Key", env("VANTREL_LOGS_RO_PASSWORD")}};
  std::vector<double> ms;
  for (int q = 0; q < queries; ++q) {
    const std::string t = target_of(q);
    const auto t0 = Clock::now();
    auto r = cl.Post(t.c_str(), h, "", "");
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long got = r ? std::count(r->body.begin(), r->body.end(), '\n') : 0;
    if (!r || r->status != 200 || (lines ? got != lines : got == 0)) {
      fmt::print(stderr, "search failed: {}\n", r ? r->body.substr(0, 300) : httplib::to_string(r.error()));
      return 1;
    }
    ms.push_back(d);
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:.2f}\n", ms[ms.size() / 2]);
  return 0;
}

int httpPage(int port, int queries) {
  return pagesTimed(port, queries, [](int q) {
    // The escaped directory, as the daemon sends it.
    std::string dir = dirOf(q);
    std::string esc;
    for (char c : dir) {
      if (c == '\\') esc += '\\';
      esc += c;
    }
    return target({{"database", "logs"},
                   {"query",
                    "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM "
                    "vantrel WHERE attrs.dir.:String = {dir:String} ORDER BY ts DESC LIMIT "
                    "{limit:UInt32} FORMAT JSONEachRow"},
                   {"param_dir", esc},
                   {"param_limit", "500"},
                   {"output_format_json_quote_64bit_integers", "0"}});
  }, 500);
}

// The daemon's own statement, of one job of one machine of the fleet.
int httpFleetPage(int port, int queries) {
  return pagesTimed(port, queries, [](int q) {
    vantrel::daemon::logFilter f{.host = fmt::format("m{:04}", q * 7 % kFleetHosts),
                                 .dir = fmt::format("/srv/job{:02}", q % 20), .limit = 500};
    auto [statement, params] = vantrel::daemon::logsSQL(f);
    httplib::Params p{{"database", "logs"},
                      {"query", statement + " FORMAT JSONEachRow"},
                      {"output_format_json_quote_64bit_integers", "0"}};
    for (const auto& [k, v] : params) p.emplace("param_" + k, v);  // no character to escape
    return target(p);
  }, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: store_bench fill|fill-fleet|sweep|http-insert|sqlite-insert|http-page|http-fleet-page|http-ingest|sqlite-ingest|http-bomb ARG N\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const long n = std::atol(argv[3]);
  if (cmd == "fill") return fill(argv[2], n, shipped);
  if (cmd == "fill-fleet") return fill(argv[2], n, shippedFleet);
  if (cmd == "http-fleet-page") return httpFleetPage(std::atoi(argv[2]), int(n));
  if (cmd == "http-insert") return httpInsert(std::atoi(argv[2]), int(n));
  if (cmd == "sqlite-insert") return sqliteInsert(argv[2], int(n));
  if (cmd == "http-page") return httpPage(std::atoi(argv[2]), int(n));
  if (cmd == "http-ingest") return httpIngest(std::atoi(argv[2]), int(n));
  if (cmd == "sqlite-ingest") return sqliteIngest(argv[2], int(n));
  if (cmd == "sweep") return sweep(argv[2], n);
  if (cmd == "http-bomb") return httpBomb(std::atoi(argv[2]), n != 0);
  return 2;
}
