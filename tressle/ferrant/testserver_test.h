// A local HTTP server standing in for ClickHouse in the sink's tests: it
// records every insert it gets and answers with a status and body chosen per
// request by the test. Started on a free port of 127.0.0.1.
#pragma once

#include <httplib.h>  // and with it the platform's socket calls

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tressle::ferrant::testing {

struct Insert {
  std::string target;  // path and query as sent
  std::string user;
  std::string key;
  bool hasContentType = false;
  std::string body;
  std::chrono::steady_clock::time_point at;

  size_t lines() const {
    size_t n = 0;
    for (char c : body) n += c == '\n';
    return n;
  }
};

class Server {
 public:
  // `answer` gets the 0-based number of the request and answers the status
  // and body; by default every insert succeeds with 200 and no body.
  using Answer = std::function<std::pair<int, std::string>(size_t n)>;

  explicit Server(Answer answer = nullptr) : answer_(std::move(answer)) {
    svr_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      Insert in;
      in.target = req.target;
      in.user = req.get_header_value("X-ClickHouse-User");
      in.key = req.get_header_value("X-ClickHouse-Key");
      in.hasContentType = req.has_header("Content-Type");
      in.body = req.body;
      in.at = std::chrono::steady_clock::now();
      size_t n;
      {
        std::lock_guard lock(mu_);
        n = inserts_.size();
        inserts_.push_back(std::move(in));
      }
      cv_.notify_all();
      auto [status, body] = answer_ ? answer_(n) : std::pair<int, std::string>{200, ""};
      res.status = status;
      res.set_content(body, "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the join would wait
    // for ever on a server that never stops.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() { Stop(); }

  void Stop() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Insert> inserts() {
    std::lock_guard lock(mu_);
    return inserts_;
  }
  // Waits until at least `n` inserts arrived; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inserts_.size() >= n; });
  }

 private:
  Answer answer_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Insert> inserts_;  // guarded by mu_
};

// A port of 127.0.0.1 on which nothing listens.
inline std::string DeadURL() {
  const socket_t fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Bound, never listening: connections are refused.
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace tressle::ferrant::testing
