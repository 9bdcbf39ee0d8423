/*
 * Drives the HTTP client against an httplib server on a loopback port, then checks query encoding
 * without any network. The fixture runs the server's loop on its own thread, so handlers run
 * beside the test body and pass results back through atomics, a mutex or the order of request and
 * answer. Fixture tests register their routes first and then send through a Client. Slow handlers
 * wait on release_, which TearDown raises, so a test can show that the client gave up before the
 * server answered.
 */
#include "corvane/http.h"

#include <httplib.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <memory>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/strconv.h"

namespace corvane::http {
namespace {

using std::chrono::steady_clock;

// A local server on a free port, stopped when the test ends. `release` lets
// handlers that wait for it end at once.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding happens here, before the thread starts, so port_ is known and checked before a test
    // builds a URL from it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the loop runs would be lost.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: a handler still waiting on release_ would hold up the server's shutdown,
  // and with it the join, for up to ten seconds.
  void TearDown() override {
    release_.Raise();
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server srv_;
  Stop release_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServerFixture, PostCarriesBodyAndHeadersAsGiven) {
  std::string got_body, got_user;
  // Starts true so that the check below fails if the handler never runs.
  bool has_type = true;
  // The captured locals need no lock: the handler writes them before its answer goes out, and the
  // test reads them after Do has returned.
  srv_.Post("/echo", [&](const httplib::Request& r, httplib::Response& w) {
    got_body = r.body;
    has_type = r.has_header("Content-Type");
    got_user = r.get_header_value("X-User");
    w.status = 201;
    w.set_content("made\n", "text/plain");
  });
  Client c;
  Request req{.method = "POST", .url = Url("/echo"),
              .headers = {{"X-User", "me"}},
              .body = "a=1&b=2\n{\"k\":1}\n"};
  auto resp = c.Do(req, Stop());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "made\n");
  EXPECT_EQ(got_body, "a=1&b=2\n{\"k\":1}\n");
  // No form content type: a server would otherwise read the body as fields.
  EXPECT_FALSE(has_type);
  EXPECT_EQ(got_user, "me");
}

// A Result fails only when the request could not be made, sent or read; a 500 that arrives whole
// is a success carrying that status and body.
TEST_F(ServerFixture, AnyStatusIsAnAnswer) {
  srv_.Get("/fail", [](const httplib::Request&, httplib::Response& w) {
    w.status = 500;
    w.set_content("boom", "text/plain");
  });
  Client c;
  auto resp = c.Do(Request{.url = Url("/fail")}, Stop());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "boom");
}

TEST_F(ServerFixture, HeaderWithLineBreakIsRefusedBeforeSending) {
  std::atomic<int> hits{0};
  srv_.Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  Client c;
  // Sent as is, this value would become two header lines. RequestCheck finds the line break before
  // Run takes a handle, so the server sees no request.
  auto resp = c.Do(Request{.url = Url("/"), .headers = {{"X-Key", "a\r\nX-Evil: 1"}}}, Stop());
  ASSERT_FALSE(resp);
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(ServerFixture, TimeoutEndsASilentRequest) {
  // Outlives the test's body: the handler ends only when the fixture ends.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The flag is captured by value, sharing ownership, because this handler can still be running
  // when the test body's locals are gone.
  srv_.Get("/slow", [&, answered](const httplib::Request&, httplib::Response& w) {
    release_.WaitFor(std::chrono::seconds(10));
    w.set_content("late", "text/plain");
    *answered = true;
  });
  Client c;
  auto t0 = steady_clock::now();
  auto resp = c.Do(Request{.url = Url("/slow"), .timeout = std::chrono::milliseconds(300)}, Stop());
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(TimedOut())) << resp.error().text();
  EXPECT_FALSE(resp.error().Is(Refused())) << "the server took the connection";
  // The lower bound sits below the 300 ms timeout to leave room for timer slack, yet still catches
  // a request that failed at once for another reason.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_FALSE(*answered) << "the client waited for the server's answer";
}

TEST_F(ServerFixture, StopEndsARequestInFlightPromptly) {
  std::atomic<bool> entered{false};
  // Outlives the test's body: the handler ends only when the fixture ends.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  srv_.Get("/slow", [&, answered](const httplib::Request&, httplib::Response& w) {
    // Tells the raiser that the request has reached the server. A stop raised earlier could be
    // caught by Run's check up front, and the wake-up of a running transfer would go untested.
    entered = true;
    release_.WaitFor(std::chrono::seconds(10));
    w.set_content("late", "text/plain");
    *answered = true;
  });
  Client c;
  Stop stop;
  std::thread raiser([&] {
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.Raise();
  });
  auto resp = c.Do(Request{.url = Url("/slow")}, stop);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the process.
  raiser.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Canceled())) << resp.error().text();
  EXPECT_FALSE(*answered) << "the client waited for the server's answer";
}

TEST_F(ServerFixture, DeadlineOfTheStopSignalIsItsReason) {
  // Routes are set before the server gets requests: it reads them unlocked.
  srv_.Get("/slow", [this](const httplib::Request&, httplib::Response&) {
    release_.WaitFor(std::chrono::seconds(10));
  });
  srv_.Get("/ok", [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
  Client c;
  // The request has no timeout of its own, so only the stop's 200 ms deadline can end it, and the
  // error must carry the stop's reason rather than TimedOut().
  auto resp = c.Do(Request{.url = Url("/slow")}, Stop().WithTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(DeadlineExceeded())) << resp.error().text();
  // The client is still usable after an aborted transfer.
  auto again = c.Do(Request{.url = Url("/ok")}, Stop());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->body, "ok");
}

// Run checks the signal before it takes a handle pair, so a stop raised beforehand costs no
// connection.
TEST_F(ServerFixture, RaisedStopSendsNothing) {
  std::atomic<int> hits{0};
  srv_.Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  Client c;
  Stop stop;
  stop.Raise();
  auto resp = c.Do(Request{.url = Url("/")}, stop);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Canceled()));
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(ServerFixture, ConnectionIsReusedBetweenRequests) {
  std::mutex mu;
  std::set<int> ports;
  srv_.Get("/", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu);
    // The client's port identifies its TCP connection: three requests over one connection leave
    // one entry in the set, while a reconnect would normally add another. The lock is there
    // because handlers run on the server's threads.
    ports.insert(r.remote_port);
    w.set_content("x", "text/plain");
  });
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Do(Request{.url = Url("/")}, Stop());
    ASSERT_TRUE(resp) << resp.error().text();
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ServerFixture, StreamHandsPiecesAndCanAbort) {
  srv_.Get("/lines", [](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 3; ++i) {
        std::string line = "line" + std::to_string(i) + "\n";
        sink.write(line.data(), line.size());
      }
      sink.done();
      return true;
    });
  });
  Client c;
  std::string all;
  auto st = c.Stream(Request{.url = Url("/lines")}, Stop(), [&](std::string_view p) {
    // Pieces can be split anywhere, not just at line ends, so only the joined text is compared.
    all.append(p);
    return true;
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, 200);
  EXPECT_EQ(all, "line0\nline1\nline2\n");

  int status_seen = 0;
  // Answering false makes WriteBody return 0, which curl treats as a write error, so the call
  // fails even though the status was 200.
  auto aborted = c.Receive(Request{.url = Url("/lines")}, Stop(), [&](int status, std::string_view) {
    status_seen = status;
    return false;
  });
  EXPECT_FALSE(aborted);
  EXPECT_EQ(status_seen, 200);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  // A port that is bound but not listening refuses connections.
  const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(fd, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  Client c;
  // The socket stays open during the request, which keeps another process from taking the port and
  // listening on it.
  auto resp = c.Do(Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"}, Stop());
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  ASSERT_FALSE(resp);
  const std::string text = resp.error().text();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(TrimSpace(text), text) << "curl's line break is cut";
  EXPECT_TRUE(resp.error().Is(Refused())) << text;
}

// Six threads can exceed the four idle pairs a client keeps, so this also reaches the paths where
// Take makes extra pairs and Give lets surplus ones go.
TEST_F(ServerFixture, ManyThreadsShareOneClient) {
  srv_.Post("/n", [](const httplib::Request& r, httplib::Response& w) { w.set_content(r.body, "text/plain"); });
  Client c;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Each body is unique, so an answer delivered to the wrong caller is noticed: thread 2
        // sends 203 on its fourth round.
        std::string body = std::to_string(i * 100 + j);
        auto resp = c.Do(Request{.method = "POST", .url = Url("/n"), .body = body}, Stop());
        if (resp && resp->status == 200 && resp->body == body) ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  // Six threads times five requests.
  EXPECT_EQ(good.load(), 30);
}

// Escaping works on bytes, not characters: a two-byte UTF-8 letter becomes two escapes, and byte
// 0xC3 gives "%C3" from its high half 12 and low half 3.
TEST(QueryEncoding, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"C:\\\\data", "C%3A%5C%5Cdata"},
      {"{host:String}&x=1+2", "%7Bhost%3AString%7D%26x%3D1%2B2"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
  // The "&" between pairs stays bare while the one inside a value becomes "%26", so a server can
  // split the pairs again.
  EXPECT_EQ(EncodeQuery({{"database", "vantrel"}, {"query", "SELECT 1"}, {"param_p", "a&b"}}),
            "database=vantrel&query=SELECT+1&param_p=a%26b");
}

TEST(QueryEncoding, QueryURLIsTheSameWithOrWithoutTheBasesClosingSlash) {
  const Params q{{"database", "logs"}, {"query", "SELECT 1"}};
  for (const char* base : {"https://ch.example:8443", "https://ch.example:8443/", "https://ch.example:8443//"}) {
    EXPECT_EQ(QueryURL(base, q), "https://ch.example:8443/?database=logs&query=SELECT+1") << base;
  }
  // Only the trailing slashes go: the path "/base" stays, and an empty query still leaves "/?".
  EXPECT_EQ(QueryURL("http://h/base/", {}), "http://h/base/?");
}

}  // namespace
}  // namespace corvane::http
