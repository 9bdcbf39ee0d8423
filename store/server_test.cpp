#include "store/server.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "corvane/socket_testing.h"
#include "store/store_testing_test.h"

namespace vantrel::store {
namespace {

TEST(Address, ParseAndLoopback) {
  const std::tuple<const char*, const char*, int, bool> ok[] = {
      {"127.0.0.1:8123", "127.0.0.1", 8123, true}, {"[::1]:9000", "::1", 9000, true},
      {"localhost:1", "localhost", 1, true},       {"0.0.0.0:8123", "0.0.0.0", 8123, false},
      {"10.1.2.3:80", "10.1.2.3", 80, false},      {"[::]:8123", "::", 8123, false},
  };
  for (const auto& [text, host, port, loop] : ok) {
    auto a = AddressParse(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->host, host);
    EXPECT_EQ(a->port, port);
    EXPECT_EQ(AddressLoopback(a->host), loop) << text;
  }
  for (const char* bad : {"8123", ":8123", "host:", "host:65536", "host:x", "[::1]8123"}) {
    EXPECT_FALSE(AddressParse(bad).has_value()) << bad;
  }
}

TEST(QueryParse, FormDecodingOfTheTargetOnly) {
  const auto q = QueryParse("/?database=logs&query=INSERT+INTO+vantrel%20FORMAT+JSONEachRow&param_dir=C%3A%5C%5Cx&&flag");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "INSERT INTO vantrel FORMAT JSONEachRow");
  EXPECT_EQ(q[2].second, "C:\\\\x");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_TRUE(QueryParse("/ping").empty());
}

// Whether Run, started after `before`, ends within a generous bound once
// Stop was called: by `before`, by the server's hook, or once it answered a
// ping on `port` when `stopWhenServing`. A lost stop cannot be made good
// (Stop is once only), so the test process ends there with a failure
// rather than wait on a server that serves on.
void expectRunEndsAfterStop(Server& server, const std::function<int()>& before, bool stopWhenServing,
                            const char* when) {
  const int port = before();
  std::promise<corvane::Error> ended;
  auto result = ended.get_future();
  std::thread runner([&] { ended.set_value(server.Run()); });
  if (stopWhenServing) {
    httplib::Client cl("127.0.0.1", port);
    auto res = cl.Get("/ping");
    EXPECT_TRUE(res && res->status == 200) << when << ": no answer before the stop";
    server.Stop();
  }
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << when << ": Run still serves 10 s after Stop";
    std::fflush(stdout);
    std::_Exit(1);
  }
  runner.join();
  const corvane::Error err = result.get();
  EXPECT_FALSE(err) << when << ": " << err.text();
}

TEST(Server, StopAskedForAtAnyMomentEndsRun) {
  testing::TempStore store;
  const auto listen = [](Server& s) {
    auto port = s.Listen({"127.0.0.1", 0});
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  };
  {
    Server s(store.handler());
    expectRunEndsAfterStop(s, [&] { s.Stop(); return listen(s); }, false, "stop before listening");
  }
  {
    Server s(store.handler());
    expectRunEndsAfterStop(s, [&] { const int p = listen(s); s.Stop(); return p; }, false, "stop before serving");
  }
  {
    // Run has looked for a stop and the accept loop has not begun: the
    // library's own stop does nothing yet.
    Server s(store.handler());
    s.SetBeforeServe([&] { s.Stop(); });
    expectRunEndsAfterStop(s, [&] { return listen(s); }, false, "stop as the accept loop begins");
  }
  {
    Server s(store.handler());
    expectRunEndsAfterStop(s, [&] { return listen(s); }, true, "stop while serving");
  }
}

// A running server on a free loopback port.
class Running {
 public:
  explicit Running(ServerLimits limits = {}) : server_(store_.handler(), limits) {
    auto port = server_.Listen({"127.0.0.1", 0});
    EXPECT_TRUE(port.has_value());
    port_ = *port;
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~Running() { stop(); }
  int port() const { return port_; }
  Server& server() { return server_; }
  // Rows of directory `dir` in the store's file, read past the server.
  long rows(const std::string& dir) {
    LogQuery q;
    q.dir = dir;
    q.limit = 1000000;
    auto got = store_.db().Logs(q);
    return got ? long(got->size()) : -1;
  }
  // Stops the server and waits for its Run to end.
  void stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  testing::TempStore store_;
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string target(const std::string& db, const std::string& query,
                   const std::vector<std::pair<std::string, std::string>>& more = {}) {
  httplib::Params p{{"database", db}, {"query", query}};
  for (const auto& kv : more) p.emplace(kv.first, kv.second);
  return "/?" + httplib::detail::params_to_query_str(p);
}

TEST(Server, ManyClientsInsertAndReadAtOnce) {
  Running srv;
  constexpr int kClients = 32;
  constexpr int kRounds = 10;
  constexpr int kBatch = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cl("127.0.0.1", srv.port());
      // What is checked is what each client reads back, not how soon: every
      // insert waits for its sync, and 32 of them on a busy disk may take
      // longer than the library's default of 5 s.
      cl.set_read_timeout(std::chrono::minutes(5));
      httplib::Headers wo{{"X-ClickHouse-User", "logs_vantrel_wo"}, {"X-ClickHouse-Key", testing::kWoKey}};
      httplib::Headers ro{{"X-ClickHouse-User", "logs_vantrel_ro"}, {"X-ClickHouse-Key", testing::kRoKey}};
      httplib::Headers app{{"X-ClickHouse-User", "vantrel_app"}, {"X-ClickHouse-Key", testing::kAppKey}};
      for (int r = 0; r < kRounds; ++r) {
        std::string body;
        for (int k = 0; k < kBatch; ++k) {
          body += fmt::format(R"({{"ts":"2026-12-14T08:{:02}:{:02}.{:06}Z","level":"INFO","log":"r{}","attrs":{{"dir":"D:\\client{}"}},"scope":""}})"
                              "\n",
                              r, k, c, r, c);
        }
        auto ins = cl.Post(target("logs", "INSERT INTO vantrel FORMAT JSONEachRow").c_str(), wo, body, "");
        if (!ins || ins->status != 200) {
          ++failures;
          ADD_FAILURE() << "insert: " << (ins ? ins->body : httplib::to_string(ins.error()));
        }
        const std::string run = fmt::format(
            R"({{"host":"h","path":"{}","id":"ID{}","state":"running","queued":"2026-12-14T08:00:00Z","updated_at":"2026-12-14T08:00:{:02}Z"}})",
            "p" + std::to_string(c), c, r);
        auto save = cl.Post(target("vantrel", "INSERT INTO runs FORMAT JSONEachRow",
                                   {{"date_time_input_format", "best_effort"}})
                                .c_str(),
                            app, run + "\n", "");
        if (!save || save->status != 200) {
          ++failures;
          ADD_FAILURE() << "save: " << (save ? save->body : httplib::to_string(save.error()));
        }
        // Every row of this client so far, and only those.
        auto page = cl.Post(
            target("logs",
                   "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel "
                   "WHERE attrs.dir.:String = {dir:String} ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
                   {{"param_dir", "D:\\\\client" + std::to_string(c)}, {"param_limit", "5000"}})
                .c_str(),
            ro, "", "");
        if (!page || page->status != 200 ||
            std::count(page->body.begin(), page->body.end(), '\n') != (r + 1) * kBatch ||
            page->body.find(fmt::format(R"("log":"r{}")", r)) == std::string::npos) {
          ++failures;
          ADD_FAILURE() << "page: " << (page ? std::to_string(page->status) + " " + page->body.substr(0, 300)
                                             : httplib::to_string(page.error()));
        }
        auto runs = cl.Post(
            target("vantrel",
                   "SELECT * FROM runs FINAL WHERE host = {host:String} AND path = {path:String} ORDER BY "
                   "queued DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
                   {{"param_host", "h"}, {"param_path", "p" + std::to_string(c)}, {"param_limit", "10"},
                    {"date_time_output_format", "iso"}})
                .c_str(),
            app, "", "");
        if (!runs || runs->status != 200 || std::count(runs->body.begin(), runs->body.end(), '\n') != 1 ||
            runs->body.find(fmt::format(R"("updated_at":"2026-12-14T08:00:{:02}.000000Z")", r)) ==
                std::string::npos) {
          ++failures;
          ADD_FAILURE() << "runs: " << (runs ? std::to_string(runs->status) + " " + runs->body
                                             : httplib::to_string(runs.error()));
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
}


// `in` as one gzip member.
std::string gzipped(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(Server, GzipBodiesAreInflatedAndARepeatedTokenKeepsOneCopyAlsoAsAnAsyncInsert) {
  Running srv;
  httplib::Client cl("127.0.0.1", srv.port());
  const auto rows = [](const std::string& tag) {
    std::string body;
    for (int k = 0; k < 3; ++k) {
      body += fmt::format(R"({{"ts":"2026-12-14T08:00:0{}Z","level":"INFO","log":"{}","attrs":{{"dir":"G"}},"scope":""}})"
                          "\n",
                          k, tag);
    }
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    std::string token;
    int status;
    int rows;             // rows of the table after it
    bool async = false;   // with async_insert, wait_for_async_insert and async_insert_deduplicate
  } cases[] = {
      {"plain, token a", rows("a"), false, "a", 200, 3},
      {"gzip, token a again", gzipped(rows("a")), true, "a", 200, 3},
      {"gzip, token b", gzipped(rows("b")), true, "b", 200, 6},
      {"gzip, no token", gzipped(rows("c")), true, "", 200, 9},
      {"gzip, no token, again", gzipped(rows("c")), true, "", 200, 12},
      {"gzip cut short", gzipped(rows("d")).substr(0, 20), true, "d", 400, 12},
      // A failed insert leaves its token free for the retry.
      {"retry of the one cut short", rows("d"), false, "d", 200, 15},
      // As a fleet posts: an asynchronous insert that waits, stored at
      // once, and its retry with the same token not stored twice.
      {"async, token e", gzipped(rows("e")), true, "e", 200, 18, true},
      {"async, token e again", gzipped(rows("e")), true, "e", 200, 18, true},
      {"async, token e again, synchronous", rows("e"), false, "e", 200, 18},
  };
  httplib::Headers ro{{"X-ClickHouse-User", "logs_vantrel_ro"}, {"X-ClickHouse-Key", testing::kRoKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers wo{{"X-ClickHouse-User", "logs_vantrel_wo"}, {"X-ClickHouse-Key", testing::kWoKey}};
    if (c.gzip) wo.emplace("Content-Encoding", "gzip");
    std::vector<std::pair<std::string, std::string>> more;
    if (c.async) {
      for (const char* k : {"async_insert", "wait_for_async_insert", "async_insert_deduplicate"}) {
        more.emplace_back(k, "1");
      }
    }
    if (!c.token.empty()) more.emplace_back("insert_deduplication_token", c.token);
    auto ins = cl.Post(target("logs", "INSERT INTO vantrel FORMAT JSONEachRow", more).c_str(), wo, c.body, "");
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->status, c.status) << ins->body;
    auto page = cl.Post(
        target("logs",
               "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel "
               "WHERE attrs.dir.:String = {dir:String} ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
               {{"param_dir", "G"}, {"param_limit", "100"}})
            .c_str(),
        ro, "", "");
    ASSERT_TRUE(page);
    EXPECT_EQ(std::count(page->body.begin(), page->body.end(), '\n'), c.rows) << page->body;
  }
}

// Rows of directory `dir` in the log table.
long rowsOf(int port, const std::string& dir) {
  httplib::Client cl("127.0.0.1", port);
  httplib::Headers ro{{"X-ClickHouse-User", "logs_vantrel_ro"}, {"X-ClickHouse-Key", testing::kRoKey}};
  auto page = cl.Post(
      target("logs",
             "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel "
             "WHERE attrs.dir.:String = {dir:String} ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
             {{"param_dir", dir}, {"param_limit", "100000"}})
          .c_str(),
      ro, "", "");
  if (!page || page->status != 200) return -1;
  return std::count(page->body.begin(), page->body.end(), '\n');
}

std::string logRows(const std::string& dir, int n, size_t pad = 0) {
  std::string body;
  for (int k = 0; k < n; ++k) {
    body += fmt::format(R"({{"ts":"2026-12-14T08:00:{:02}Z","level":"INFO","log":"{}","attrs":{{"dir":"{}"}},"scope":""}})"
                        "\n",
                        k % 60, std::string(pad, 'x'), dir);
  }
  return body;
}

// The head of a log insert as written on the wire.
std::string insertHead(const std::string& user, const std::string& key, size_t length, bool gzip,
                       const std::string& token = "") {
  std::vector<std::pair<std::string, std::string>> more;
  if (!token.empty()) more.emplace_back("insert_deduplication_token", token);
  std::string head = "POST " + target("logs", "INSERT INTO vantrel FORMAT JSONEachRow", more) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!user.empty()) head += "X-ClickHouse-User: " + user + "\r\nX-ClickHouse-Key: " + key + "\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A client without the password is answered before any of its body is
// read: the body here is never sent, and the answer comes all the same, on
// a connection that then closes.
TEST(Server, AStrangersBodyIsNotReadBeforeTheAnswer) {
  Running srv;
  const std::string bomb = gzipped(std::string(4 << 20, '\0'));
  for (const auto& [name, user, key] : {std::tuple{"no user", "", ""},
                                        std::tuple{"wrong key", "logs_vantrel_wo", "nope"},
                                        std::tuple{"unknown user", "intruder", "x"}}) {
    SCOPED_TRACE(name);
    corvane::testing::Conn c(srv.port());
    ASSERT_TRUE(c.ok());
    // The head and the first bytes of a body of 64 MiB.
    ASSERT_TRUE(c.send(insertHead(user, key, size_t(64) << 20, true) + bomb.substr(0, 100)));
    const std::string answer = c.readAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_NE(answer.find("Code: 516. DB::Exception: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // Requests that name no route are answered unread alike.
  corvane::testing::Conn c(srv.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("PUT /nope HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 1073741824\r\n\r\n" +
                     bomb.substr(0, 100)));
  const std::string answer = c.readAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
}

// The library keeps every header line it reads, before the login: a head
// past 64 KiB is refused, whoever sends it, and one under it is served.
TEST(Server, AHeadPast64KiBIsRefused) {
  Running srv;
  for (const auto& [lines, status] : {std::pair{7, "HTTP/1.1 200"}, std::pair{130, "HTTP/1.1 400"}}) {
    SCOPED_TRACE(lines);
    std::string head = insertHead("logs_vantrel_wo", testing::kWoKey, 0, false);
    for (int k = 0; k < lines; ++k) head.insert(head.size() - 2, "X-Pad: " + std::string(500, 'a') + "\r\n");
    corvane::testing::Conn c(srv.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(head));
    ASSERT_TRUE(c.shutdownWrite());
    const std::string answer = c.readAll();
    EXPECT_TRUE(answer.starts_with(status)) << answer.substr(0, 300);
  }
}

// A gzip body cut anywhere is refused and keeps nothing; the whole one
// keeps every row. A body cut short cannot be told from a whole one by its
// rows: only the end of the gzip stream tells.
TEST(Server, AGzipBodyCutAtAnyPointIsRefusedAndKeepsNothing) {
  Running srv;
  const std::string whole = gzipped(logRows("cut", 5));
  httplib::Client cl("127.0.0.1", srv.port());
  cl.set_decompress(false);
  const httplib::Headers wo{{"X-ClickHouse-User", "logs_vantrel_wo"}, {"X-ClickHouse-Key", testing::kWoKey},
                            {"Content-Encoding", "gzip"}};
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    // Each with the token of the whole body, as the daemon's retry sends it.
    auto r = cl.Post(target("logs", "INSERT INTO vantrel FORMAT JSONEachRow", {{"insert_deduplication_token", "w"}}).c_str(),
                     wo, whole.substr(0, cut), "");
    ASSERT_TRUE(r) << cut;
    EXPECT_EQ(r->status, 400) << "cut at " << cut << " of " << whole.size() << ": " << r->body;
  }
  EXPECT_EQ(rowsOf(srv.port(), "cut"), 0);
  auto r = cl.Post(target("logs", "INSERT INTO vantrel FORMAT JSONEachRow", {{"insert_deduplication_token", "w"}}).c_str(),
                   wo, whole, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(rowsOf(srv.port(), "cut"), 5);
  // Two members make one body; bytes after a member that are no gzip
  // refuse it.
  const std::string two = gzipped(logRows("two", 2)) + gzipped(logRows("two", 3));
  r = cl.Post(target("logs", "INSERT INTO vantrel FORMAT JSONEachRow").c_str(), wo, two, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  r = cl.Post(target("logs", "INSERT INTO vantrel FORMAT JSONEachRow").c_str(), wo, two + "junk", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(rowsOf(srv.port(), "two"), 5);
}

// The limit applies to the bytes a body inflates to, and to plain bodies
// however they are framed; a body past it is refused with 413, keeps
// nothing, and is read no further.
TEST(Server, ABodyPastTheLimitIsRefusedWith413) {
  ServerLimits limits;
  limits.bodyMax = 1 << 20;
  Running srv(limits);
  const std::string under = logRows("limit", 400, 2000);  // about 900 KB
  const std::string over = logRows("limit", 600, 2000);   // about 1.3 MB
  ASSERT_LT(under.size(), limits.bodyMax);
  ASSERT_GT(over.size(), limits.bodyMax);
  httplib::Client cl("127.0.0.1", srv.port());
  cl.set_decompress(false);
  const auto post = [&](const std::string& body, bool gzip, bool chunked) {
    httplib::Headers h{{"X-ClickHouse-User", "logs_vantrel_wo"}, {"X-ClickHouse-Key", testing::kWoKey}};
    if (gzip) h.emplace("Content-Encoding", "gzip");
    const std::string t = target("logs", "INSERT INTO vantrel FORMAT JSONEachRow");
    if (!chunked) return cl.Post(t.c_str(), h, body, "");
    return cl.Post(t.c_str(), h,
                   [&](size_t offset, httplib::DataSink& sink) {
                     if (offset < body.size()) {
                       sink.write(body.data() + offset, std::min<size_t>(64 << 10, body.size() - offset));
                     } else {
                       sink.done();
                     }
                     return true;
                   },
                   "");
  };
  struct Case {
    const char* name;
    const std::string& body;
    bool gzip, chunked;
    int status;
  } cases[] = {
      {"gzip over", over, true, false, 413},
      {"plain over", over, false, false, 413},
      {"plain over, chunked", over, false, true, 413},
      {"gzip under", under, true, false, 200},
      {"plain under, chunked", under, false, true, 200},
  };
  for (const Case& c : cases) {
    auto r = post(c.gzip ? gzipped(c.body) : c.body, c.gzip, c.chunked);
    ASSERT_TRUE(r) << c.name << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  EXPECT_EQ(rowsOf(srv.port(), "limit"), 800);
}

// Ends the test program with a failure when it is still armed a minute
// after it was made: for a wait that only a fault makes endless (a
// connection the server never closes), so that the fault shows as a
// failure rather than a hung test.
class Watchdog {
 public:
  explicit Watchdog(const char* what) : thread_([this, what] {
    std::unique_lock lock(mu_);
    if (!done_.wait_for(lock, std::chrono::minutes(1), [&] { return disarmed_; })) {
      ADD_FAILURE() << what << ": still waiting after a minute";
      std::fflush(stdout);
      std::_Exit(1);
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool disarmed_ = false;  // guarded by mu_
  std::thread thread_;
};

// Sends the head of a log insert that asks to continue, and waits for the
// server's leave: from then on its request is in progress.
void beginInsert(corvane::testing::Conn& c, size_t length) {
  std::string head = insertHead("logs_vantrel_wo", testing::kWoKey, length, false);
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  ASSERT_TRUE(c.send(head));
  std::string got;
  char buf[256];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const long n = c.receive(buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, size_t(n));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
}

// A stop closes a connection that waits for its next request at once, and
// lets a request in progress finish, with keep-alive and grace both longer
// than any test.
TEST(Server, AStopClosesIdleConnectionsAndLetsARunningRequestFinish) {
  ServerLimits limits;
  limits.keepAlive = std::chrono::hours(1);
  limits.grace = std::chrono::hours(1);
  Running srv(limits);
  const std::string body = logRows("grace", 3);

  corvane::testing::Conn idle(srv.port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string pong;
  char buf[4096];
  while (!pong.ends_with("Ok.\n")) {  // its answer; the connection stays open
    const long n = idle.receive(buf, sizeof buf);
    ASSERT_GT(n, 0) << pong;
    pong.append(buf, size_t(n));
  }
  corvane::testing::Conn busy(srv.port());
  ASSERT_TRUE(busy.ok());
  beginInsert(busy, body.size());

  srv.server().Stop();
  {
    Watchdog dog("the idle connection after the stop");
    EXPECT_EQ(idle.readAll(), "");  // closed by the stop, with no answer
  }
  ASSERT_TRUE(busy.send(body));
  const std::string answer = busy.readAll();  // answered, then closed
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  srv.stop();
  EXPECT_EQ(srv.rows("grace"), 3);
}

// Past the grace period the requests still in progress are cut.
TEST(Server, AStopCutsARunningRequestOnceItsGraceIsOver) {
  ServerLimits limits;
  limits.keepAlive = std::chrono::hours(1);
  limits.grace = std::chrono::milliseconds(0);
  Running srv(limits);
  corvane::testing::Conn busy(srv.port());
  ASSERT_TRUE(busy.ok());
  beginInsert(busy, 1000);
  srv.stop();
  EXPECT_EQ(busy.readAll(), "");
}

}  // namespace
}  // namespace vantrel::store
