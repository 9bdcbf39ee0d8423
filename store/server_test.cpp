#include "store/server.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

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
  Running() : server_(store_.handler()) {
    auto port = server_.Listen({"127.0.0.1", 0});
    EXPECT_TRUE(port.has_value());
    port_ = *port;
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~Running() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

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

TEST(Server, GzipBodiesAreInflatedAndARepeatedTokenKeepsOneCopy) {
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
    int rows;  // rows of the table after it
  } cases[] = {
      {"plain, token a", rows("a"), false, "a", 200, 3},
      {"gzip, token a again", gzipped(rows("a")), true, "a", 200, 3},
      {"gzip, token b", gzipped(rows("b")), true, "b", 200, 6},
      {"gzip, no token", gzipped(rows("c")), true, "", 200, 9},
      {"gzip, no token, again", gzipped(rows("c")), true, "", 200, 12},
      {"gzip cut short", gzipped(rows("d")).substr(0, 20), true, "d", 400, 12},
      // A failed insert leaves its token free for the retry.
      {"retry of the one cut short", rows("d"), false, "d", 200, 15},
  };
  httplib::Headers ro{{"X-ClickHouse-User", "logs_vantrel_ro"}, {"X-ClickHouse-Key", testing::kRoKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers wo{{"X-ClickHouse-User", "logs_vantrel_wo"}, {"X-ClickHouse-Key", testing::kWoKey}};
    if (c.gzip) wo.emplace("Content-Encoding", "gzip");
    std::vector<std::pair<std::string, std::string>> more;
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

}  // namespace
}  // namespace vantrel::store
