// Test helpers for the store and the log search: a local HTTP server that
// stands in for the ClickHouse server, keeps every request it got and
// answers as the test says. Test code only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/stop.h"

namespace vantrel::daemon::testing {

struct seenRequest {
  std::string method;
  std::string target;                        // path and query as sent, still encoded
  std::multimap<std::string, std::string> query;  // decoded keys and values
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string param(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  }
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
};

class fakeServer {
 public:
  // Answers every request; the default answers 200 with an empty body.
  using answerFn = std::function<void(const seenRequest&, httplib::Response&)>;

  fakeServer() {
    srv_.Post(".*", [this](const httplib::Request& r, httplib::Response& w) { handle(r, w); });
    srv_.Get(".*", [this](const httplib::Request& r, httplib::Response& w) { handle(r, w); });
    // One request per connection: a client that keeps its connections
    // (the log search's lives as long as the process) would otherwise hold
    // the server's stop for its keep-alive time.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~fakeServer() {
    release.Raise();
    srv_.stop();
    thread_.join();
  }
  fakeServer(const fakeServer&) = delete;
  fakeServer& operator=(const fakeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(answerFn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // Answers `status` with `body` from now on.
  void answer(int status, std::string body) {
    answer([status, body](const seenRequest&, httplib::Response& w) {
      w.status = status;
      w.set_content(body, "text/plain");
    });
  }

  std::vector<seenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Raised when the server stops; handlers that hang wait on it.
  corvane::Stop release;

 private:
  void handle(const httplib::Request& r, httplib::Response& w) {
    seenRequest s{r.method, r.target, {}, {}, r.body};
    for (const auto& [k, v] : r.params) s.query.emplace(k, v);
    for (const auto& [k, v] : r.headers) s.headers.emplace(k, v);
    answerFn fn;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      fn = fn_;
    }
    if (fn) fn(s, w);
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<seenRequest> seen_;  // guarded by mu_
  answerFn fn_;                    // guarded by mu_
};

}  // namespace vantrel::daemon::testing
