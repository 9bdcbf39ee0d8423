// The panel's HTTP server: the gate that reads request heads, and the
// stream over a connection whose head it read, over the platform's socket
// calls (api_socket.h).

#include "internal/daemon/api_server.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/daemon/api_socket.h"
#include "internal/daemon/api_watch.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using Clock = std::chrono::steady_clock;
using tressle::Int;
using tressle::Str;

namespace {

// How long a refused client is given to take its answer before the
// connection closes: closing with its unread bytes would reset the
// connection and could destroy the answer on the way.
constexpr auto kDrainTime = std::chrono::seconds(2);

// Request threads; the gate keeps slow clients off them, so a few serve.
constexpr size_t kRequestThreads = 8;

// The connection of one request after its head was read: the bytes the
// gate read come first, then the socket.
class connStream final : public httplib::Stream {
 public:
  connStream(socket_t fd, std::string head, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : fd_(fd), buf_(std::move(head)), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return pos_ < buf_.size() || sockets::ready(fd_, false, readTimeout_); }
  bool is_writable() const override { return sockets::ready(fd_, true, writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      const size_t n = std::min(size, buf_.size() - pos_);
      std::copy_n(buf_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!sockets::ready(fd_, false, readTimeout_)) return -1;
    return sockets::receive(fd_, ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return sockets::sendSome(fd_, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { sockets::address(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sockets::address(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  const socket_t fd_;
  const std::string buf_;
  size_t pos_ = 0;
  const std::chrono::milliseconds readTimeout_;
  const std::chrono::milliseconds writeTimeout_;
};

std::chrono::milliseconds millis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

}  // namespace

// Reads the heads of waiting connections on a thread of its own and hands
// each complete one on; see api_server.h for the limits.
class headGate {
 public:
  using handOn = std::function<void(socket_t fd, std::string head)>;

  headGate(headLimits limits, handOn next) : limits_(limits), next_(std::move(next)) {
    thread_ = std::thread([this] { run(); });
  }
  ~headGate() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.raise();
    thread_.join();
    for (socket_t fd : incoming_) sockets::close(fd);
  }
  headGate(const headGate&) = delete;
  headGate& operator=(const headGate&) = delete;

  // Takes a newly accepted connection; the gate owns it from now on.
  void take(socket_t fd) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        sockets::close(fd);
        return;
      }
      incoming_.push_back(fd);
    }
    wake_.raise();
  }

 private:
  struct conn {
    socket_t fd;
    std::string head;
    Clock::time_point deadline;
    bool draining = false;  // answered and refused; waiting for the client to go
  };

  // The end of the head in `c.head` (the index after its empty line), or 0.
  static size_t headEnd(const std::string& head) {
    for (size_t i = head.find('\n'); i != std::string::npos; i = head.find('\n', i + 1)) {
      if (i + 1 < head.size() && head[i + 1] == '\n') return i + 2;
      if (i + 2 < head.size() && head[i + 1] == '\r' && head[i + 2] == '\n') return i + 3;
    }
    return 0;
  }

  void refuse(conn& c, int status, const char* reason, const std::string& why) {
    tressle::With(Str("scope", "headGate"))
        .Debug("request head refused", Int("status", status), Str("err", why));
    const std::string body = "{\"error\":\"" + why + "\"}\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The answer is small; a client whose window it does not fit loses it.
    sockets::sendNow(c.fd, answer);
    sockets::shutdownSend(c.fd);
    c.draining = true;
    c.deadline = Clock::now() + kDrainTime;
  }

  // Reads what `c` has sent; false when the connection is done with here
  // (handed on, or to be closed).
  bool readFrom(conn& c) {
    char buf[4096];
    bool again = false;
    const ssize_t n = sockets::receiveNow(c.fd, buf, sizeof buf, again);
    if (n < 0 && again) return true;
    if (n <= 0) return false;
    if (c.draining) return true;
    c.head.append(buf, static_cast<size_t>(n));
    const size_t end = headEnd(c.head);
    const std::string_view head = std::string_view(c.head).substr(0, end == 0 ? c.head.size() : end);
    const size_t newlines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
    // The request line's and the empty line's ends are no header lines.
    const size_t lines = newlines - std::min<size_t>(newlines, end == 0 ? 1 : 2);
    if (head.size() > limits_.bytes || (end == 0 && c.head.size() > limits_.bytes)) {
      refuse(c, 431, "Request Header Fields Too Large",
             "request head is larger than the limit of " + std::to_string(limits_.bytes) + " bytes");
      return true;
    }
    if (lines > limits_.lines) {
      refuse(c, 431, "Request Header Fields Too Large",
             "request head has more than " + std::to_string(limits_.lines) + " header lines");
      return true;
    }
    if (end == 0) return true;
    next_(c.fd, std::move(c.head));
    c.fd = sockets::kNoSocket;
    return false;
  }

  void run() {
    std::vector<conn> conns;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        const auto deadline = Clock::now() + limits_.deadline;
        for (socket_t fd : incoming_) conns.push_back(conn{fd, {}, deadline});
        incoming_.clear();
      }
      std::vector<socket_t> socks{wake_.pollable()};
      auto next = Clock::time_point::max();
      for (const conn& c : conns) {
        socks.push_back(c.fd);
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }
      // Without a wake, new connections and the stop are seen within a
      // tenth of a second.
      if (wake_.pollable() == sockets::kNoSocket) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
      std::vector<char> readable;
      if (!sockets::pollReadable(socks, timeout, readable)) break;
      if (readable[0]) wake_.drain();
      const auto now = Clock::now();
      std::vector<conn> kept;
      for (size_t i = 0; i < conns.size(); ++i) {
        conn& c = conns[i];
        bool keep = true;
        if (readable[i + 1]) keep = readFrom(c);
        if (keep && now >= c.deadline) {
          if (c.draining) {
            keep = false;
          } else {
            refuse(c, 408, "Request Timeout",
                   "request head took longer than " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.deadline).count()) +
                       " seconds");
          }
        }
        if (keep) {
          kept.push_back(std::move(c));
        } else if (c.fd != sockets::kNoSocket) {
          sockets::close(c.fd);
        }
      }
      conns = std::move(kept);
    }
    for (const conn& c : conns) sockets::close(c.fd);
  }

  const headLimits limits_;
  const handOn next_;
  sockets::wakeup wake_;
  std::mutex mu_;
  bool stopping_ = false;           // guarded by mu_
  std::vector<socket_t> incoming_;  // guarded by mu_; accepted, not yet polled
  std::thread thread_;
};

panelServer::panelServer(headLimits limits) : limits_(limits) {
  // The accept loop hands each connection to the gate at once; nothing of
  // it waits on the library's own threads.
  struct inlineQueue final : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };
  new_task_queue = [] { return new inlineQueue; };
}

panelServer::~panelServer() = default;

bool panelServer::serve() {
  {
    std::lock_guard lock(mu_);
    pool_ = std::make_unique<httplib::ThreadPool>(kRequestThreads);
    gate_ = std::make_shared<headGate>(limits_, [this](socket_t fd, std::string head) {
      std::lock_guard inner(mu_);
      pool_->enqueue([this, fd, head = std::move(head)]() mutable { connectionServe(fd, std::move(head)); });
    });
  }
  const bool ok = listen_after_bind();
  std::shared_ptr<headGate> gate;
  std::unique_ptr<httplib::ThreadPool> pool;
  {
    std::lock_guard lock(mu_);
    gate = std::move(gate_);
  }
  // The gate's thread hands on under mu_; it ends before the pool does.
  gate.reset();
  {
    std::lock_guard lock(mu_);
    pool = std::move(pool_);
  }
  pool->shutdown();
  return ok;
}

void panelServer::connectionsCut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  for (socket_t fd : active_) sockets::shutdownBoth(fd);
}

bool panelServer::process_and_close_socket(socket_t sock) {
  // No program the daemon starts inherits a client's connection.
  sockets::keepFromChildren(sock);
  std::shared_ptr<headGate> gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (!gate) {
    sockets::close(sock);
    return false;
  }
  gate->take(sock);
  return true;
}

void panelServer::connectionServe(socket_t fd, std::string head) {
  {
    std::lock_guard lock(mu_);
    active_.insert(fd);
    // A request that starts after the cut ends at once as well.
    if (cut_) sockets::shutdownBoth(fd);
  }
  // Found by the request's watch (api_watch.h) while it is served.
  connectionTrack(fd);
  connStream strm(fd, std::move(head), millis(read_timeout_sec_, read_timeout_usec_),
                  millis(write_timeout_sec_, write_timeout_usec_));
  bool closed = false;
  process_request(strm, true, closed, nullptr);
  connectionUntrack(fd);
  {
    std::lock_guard lock(mu_);
    active_.erase(fd);
  }
  sockets::shutdownBoth(fd);
  sockets::close(fd);
}

}  // namespace vantrel::daemon
