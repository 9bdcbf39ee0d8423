#include "store/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>

#include <httplib.h>

#include "store/refusal.h"
#include "store/server_socket.h"
#include "tressle/logger.h"

namespace vantrel::store {

namespace {

// The HTTP library's worker pool, which also hears the accept loop's idle
// moments (on Windows the loop waits for a connection a little at a time)
// and its end, before it waits for the connections' threads.
class Pool : public httplib::ThreadPool {
 public:
  Pool(size_t n, std::function<void()> idle, std::function<void()> ending)
      : httplib::ThreadPool(n), idle_(std::move(idle)), ending_(std::move(ending)) {}
  void on_idle() override { idle_(); }
  void shutdown() override {
    ending_();
    httplib::ThreadPool::shutdown();
  }

 private:
  const std::function<void()> idle_;
  const std::function<void()> ending_;
};

// How long a client whose body was left unread is given to take its answer
// before the connection closes: closing with its bytes unread would reset
// the connection and could destroy the answer on the way.
constexpr auto kDrainTime = std::chrono::seconds(2);

// Set by a handler on the thread that serves the request: the answer ends
// its connection, with bytes of its body maybe still unread.
thread_local bool tCloseAfter = false;
thread_local bool tBodyLeft = false;

void closeAfter(httplib::Response& res, bool bodyLeft) {
  res.set_header("Connection", "close");
  tCloseAfter = true;
  tBodyLeft = tBodyLeft || bodyLeft;
}

std::chrono::milliseconds millis(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// Waits as socketReady does, a tenth of a second at a time, and gives up
// once `stop` is set: a socket that another thread shut down wakes a POSIX
// poll at once, but not every Winsock's.
bool readyUnless(socket_t s, bool write, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stop.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (socketReady(s, write, std::min(left, std::chrono::milliseconds(100)))) return true;
  }
}

// The most bytes a request's head may take (its request line and header
// lines, and what a read took of the body beyond them): the library keeps
// every header line it reads, before anyone asked who sends them.
constexpr size_t kHeadMax = 64 << 10;

// One connection's bytes, for the library's reading and writing of requests;
// both fail once the stop cut the connections, and reading fails past
// kHeadMax bytes until the head was read.
class connStream final : public httplib::Stream {
 public:
  connStream(socket_t fd, const std::atomic<bool>& cut, std::chrono::milliseconds readTimeout,
             std::chrono::milliseconds writeTimeout)
      : fd_(fd), cut_(cut), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return readyUnless(fd_, false, readTimeout_, cut_); }
  bool is_writable() const override { return readyUnless(fd_, true, writeTimeout_, cut_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    const ssize_t n = socketReceive(fd_, ptr, size);
    if (inHead_ && n > 0 && (headBytes_ += size_t(n)) > kHeadMax) {
      headTooLarge_ = true;
      return -1;
    }
    return n;
  }
  // A request begins: its head is read from here on.
  void headBegin() {
    inHead_ = true;
    headBytes_ = 0;
  }
  // The head was read whole (the library routes the request).
  void headDone() { inHead_ = false; }
  // Whether a head passed kHeadMax: its connection closes.
  bool headTooLarge() const { return headTooLarge_; }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return socketSend(fd_, ptr, size);
  }
  // The handler never reads the addresses.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  const socket_t fd_;
  const std::atomic<bool>& cut_;
  const std::chrono::milliseconds readTimeout_;
  const std::chrono::milliseconds writeTimeout_;
  bool inHead_ = false;
  size_t headBytes_ = 0;
  bool headTooLarge_ = false;
};

// The stream of the request the thread serves, for the handlers to say that
// its head was read.
thread_local connStream* tStream = nullptr;

void headRead() {
  if (tStream != nullptr) tStream->headDone();
}

// The HTTP library's server with the keeping of connections taken over, so
// that a stop reaches the idle ones (the library's own loop waits out each
// one's keep-alive time).
class httpServer final : public httplib::Server {
 public:
  httpServer(Connections& conns, std::chrono::seconds keepAlive) : conns_(conns), keepAlive_(keepAlive) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (!conns_.Open(sock)) {
      socketClose(sock);
      return false;
    }
    connStream strm(sock, conns_.Cut(), millis(read_timeout_sec_, read_timeout_usec_),
                    millis(write_timeout_sec_, write_timeout_usec_));
    bool ok = true;
    tBodyLeft = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      // The next request, unless the server stops first.
      if (!readyUnless(sock, false, keepAlive_, conns_.Stopping())) break;
      if (!conns_.Busy(sock)) break;
      tCloseAfter = false;
      bool closed = false;
      strm.headBegin();
      tStream = &strm;
      ok = process_request(strm, left == 1, closed, nullptr);
      tStream = nullptr;
      // The rest of a head too large is still coming.
      if (strm.headTooLarge()) tBodyLeft = tCloseAfter = true;
      const bool idle = conns_.Idle(sock);
      if (!ok || closed || tCloseAfter || !idle) break;
    }
    if (tBodyLeft) {
      // The answer went out; what the client still sends is dropped until
      // it has taken the answer and closed, or a stop shuts the socket down.
      socketShutdownSend(sock);
      const auto end = std::chrono::steady_clock::now() + kDrainTime;
      char buf[16 * 1024];
      for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (!readyUnless(sock, false, std::chrono::ceil<std::chrono::milliseconds>(end - now), conns_.Cut())) break;
        if (socketReceive(sock, buf, sizeof buf) <= 0) break;
      }
    }
    conns_.Close(sock);
    socketShutdown(sock);
    socketClose(sock);
    return ok;
  }

  Connections& conns_;
  const std::chrono::seconds keepAlive_;
};

}  // namespace

corvane::Result<Address> AddressParse(const std::string& text) {
  Address a;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return corvane::Fail(corvane::Error::Format("listen address {:?}: expected [host]:port", text));
    }
    a.host = text.substr(1, close - 1);
    port = std::string_view(text).substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      return corvane::Fail(corvane::Error::Format("listen address {:?}: expected host:port", text));
    }
    a.host = text.substr(0, colon);
    port = std::string_view(text).substr(colon + 1);
  }
  auto r = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (a.host.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || a.port < 0 ||
      a.port > 65535) {
    return corvane::Fail(corvane::Error::Format("listen address {:?}: bad host or port", text));
  }
  return a;
}

bool AddressLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value: "+" is a space, "%XX" a byte.
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '+') {
      out.push_back(' ');
    } else if (s[k] == '%' && k + 2 < s.size() &&
               hexValue(s[k + 1]) >= 0 && hexValue(s[k + 2]) >= 0) {
      out.push_back(char(hexValue(s[k + 1]) * 16 + hexValue(s[k + 2])));
      k += 2;
    } else {
      out.push_back(s[k]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QueryParse(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace_back(formDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1)));
  }
  return out;
}

namespace {

Request requestOf(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  // The keys of the URL only: a form-encoded body is an insert's data, never
  // more keys.
  r.query = QueryParse(req.target);
  if (req.has_header("X-ClickHouse-User")) r.user = req.get_header_value("X-ClickHouse-User");
  r.key = req.get_header_value("X-ClickHouse-Key");
  return r;
}

// A Content-Encoding as compared: trimmed, in lower case.
std::string encodingOf(const httplib::Request& req) {
  std::string e = req.get_header_value("Content-Encoding");
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  e.erase(e.begin(), std::find_if_not(e.begin(), e.end(), space));
  e.erase(std::find_if_not(e.rbegin(), e.rend(), space).base(), e.end());
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return e;
}

void reply(const Answer& a, httplib::Response& res) {
  res.status = a.status;
  if (a.code != 0) res.set_header("X-ClickHouse-Exception-Code", std::to_string(a.code));
  res.set_content(a.body, a.contentType);
}

// Whether the request's framing gives it no body: neither a length nor a
// transfer encoding.
bool framedEmpty(const httplib::Request& req) {
  return !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

// The refusal of a request that the HTTP library answered itself, by the
// status it chose: the request could not be read, or names no route.
Refusal libraryRefusal(const httplib::Request& req, int status) {
  switch (status) {
    case 400:
      return {kCannotParseText,
              "Cannot read the HTTP request: its request line, headers or body are malformed or cut "
              "short"};
    case 404:
    case 405:
      return {kNotImplemented,
              fmt::format("There is no handle {} {}: this server serves POST /, GET / and GET /ping",
                          req.method, req.path)};
    case 413:
      return {kBadArguments, "The request body is larger than this server takes (256 MiB)"};
    case 414:
      return {kBadArguments, "The request URI is too long"};
    default:
      return {kUnexpectedError, fmt::format("The HTTP request could not be served (status {})", status)};
  }
}

}  // namespace

Server::Server(const Handler& h, ServerLimits limits)
    : h_(h), limits_(limits), svr_(std::make_unique<httpServer>(conns_, limits.keepAlive)) {
  // Every client keeps its connection open between requests; enough workers
  // that many clients at once are all served.
  svr_->new_task_queue = [this] {
    return new Pool(64, [this] { stopIfAsked(); }, [this] { connectionsEnd(); });
  };
  // Address reuse after a restart, but no port sharing: a second server on
  // the same address must fail to bind rather than split the requests.
  svr_->set_socket_options([this](socket_t sock) {
    listenSocketPrepare(sock);
    listenFd_ = sock;
  });
  // Keep a client's connection for many requests: closing it after a few
  // makes clients race the close with their next request.
  svr_->set_keep_alive_max_count(100000);
  // Answers go out at once instead of waiting for the client's
  // acknowledgement of the previous segment.
  svr_->set_tcp_nodelay(true);
  svr_->set_keep_alive_timeout(limits.keepAlive.count());
  svr_->set_read_timeout(30, 0);
  svr_->set_write_timeout(30, 0);
  // The body's limit is the handler's, on its inflated bytes (body.h).
  svr_->set_payload_max_length(std::numeric_limits<size_t>::max());
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.target.find('?') == std::string::npos) {
      res.set_content("Ok.\n", "text/plain; charset=UTF-8");
      return;
    }
    reply(h_.Serve(requestOf(req)), res);
  };
  // Before any body is read: a POST without a length is served here (the
  // library would read its body until the client closes the connection,
  // which a client waiting for its answer never does), and every request
  // but POST / and GET / or /ping is answered here, as the library would
  // otherwise read, and inflate, the body of any request it cannot route.
  svr_->set_pre_routing_handler([serve](const httplib::Request& req, httplib::Response& res) {
    headRead();
    const bool read = req.method == "GET" || req.method == "HEAD";
    const bool routed = (req.method == "POST" && req.path == "/") ||
                        (read && (req.path == "/" || req.path == "/ping"));
    if (routed && req.method == "POST" && !framedEmpty(req)) return httplib::Server::HandlerResponse::Unhandled;
    // The library reads no body of a GET: one sent stays unread.
    if (!framedEmpty(req) && req.get_header_value("Content-Length") != "0") closeAfter(res, true);
    if (routed && read) return httplib::Server::HandlerResponse::Unhandled;
    if (routed) {
      serve(req, res);
    } else {
      res.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every answer of status 400 or more passes here; those without a body
  // come from the HTTP library and get the text of a refusal.
  svr_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const Refusal f = libraryRefusal(req, res.status);
        res.set_header("X-ClickHouse-Exception-Code", std::to_string(f.code));
        res.set_content(f.Body(), "text/plain; charset=UTF-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  svr_->Post("/", [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& content) {
    Request r = requestOf(req);
    const std::string encoding = encodingOf(req);
    // The library inflates a body whose request names an encoding as it
    // reads it, with no bound: without the header it hands the bytes on as
    // sent, and the body inflates them (the request is the library's own,
    // made as a plain object, so it may be changed here).
    const_cast<httplib::Request&>(req).headers.erase("Content-Encoding");
    std::optional<uint64_t> declared;
    if (req.has_header("Content-Length")) declared = req.get_header_value<uint64_t>("Content-Length");
    bool drained = declared == uint64_t{0};
    r.body = Body(
        [&](const Body::Sink& sink) {
          drained = content([&](const char* data, size_t n) { return sink(std::string_view(data, n)); });
          return drained;
        },
        encoding, limits_.bodyMax, declared);
    reply(h_.Serve(std::move(r)), res);
    if (!drained) closeAfter(res, true);
  });
  svr_->Get("/", serve);
  svr_->Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ok.\n", "text/plain; charset=UTF-8");
  });
}

Server::~Server() {
  if (stopFd_ != INVALID_SOCKET) socketClose(stopFd_);
}

corvane::Result<int> Server::Listen(const Address& a) {
  int port = a.port;
  if (port == 0) {
    port = svr_->bind_to_any_port(a.host);
    if (port < 0) return corvane::Fail(corvane::Error::Format("listen on {}: cannot bind", a.host));
  } else if (!svr_->bind_to_port(a.host, port)) {
    return corvane::Fail(corvane::Error::Format("listen on {}:{}: cannot bind", a.host, port));
  }
  // The HTTP library listens with a backlog of 5: with more clients
  // connecting at once, the kernel drops handshakes and clients see their
  // requests fail. Listening again on the same socket raises the backlog.
  if (listenFd_ == INVALID_SOCKET) {
    return corvane::Fail(corvane::Error::New("keep the listening socket: the library made none"));
  }
  if (corvane::Error e = listenBacklogRaise(listenFd_)) return corvane::Fail(corvane::Error::Wrap(e, "listen backlog"));
  auto fd = socketDuplicate(listenFd_);
  if (!fd) return corvane::Fail(corvane::Error::Wrap(fd.error(), "keep the listening socket"));
  std::lock_guard lock(mu_);
  stopFd_ = *fd;
  // A stop asked for before the socket existed takes effect now.
  if (stopped_) socketShutdown(stopFd_);
  return port;
}

corvane::Error Server::Run() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
  }
  if (beforeServe_) beforeServe_();
  const bool served = svr_->listen_after_bind();
  std::lock_guard lock(mu_);
  if (!served && !stopped_) return corvane::Error::New("store server stopped serving");
  return {};
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stoppedAt_ = std::chrono::steady_clock::now();
  // Idle connections close at once; no new request begins.
  conns_.Stop();
  // The library's stop ends a loop that runs, and the kept-alive
  // connections after their request; it does nothing before the loop has
  // begun. Once only: it closes its descriptor, and a second call would
  // close a number that may name another file by then. A loop that was not
  // running yet is stopped from inside at its first idle moment.
  if (svr_->is_running()) {
    svr_->stop();
    libraryStopped_ = true;
  }
  // A shut-down listening socket ends the loop at its first accept, however
  // late it begins (POSIX; Windows goes on waiting, hence the idle check).
  if (stopFd_ != INVALID_SOCKET) socketShutdown(stopFd_);
}

void Server::stopIfAsked() {
  std::lock_guard lock(mu_);
  // Called on the accept loop's thread, so the library counts it running.
  if (!stopped_ || libraryStopped_) return;
  svr_->stop();
  libraryStopped_ = true;
}

void Server::connectionsEnd() {
  std::chrono::steady_clock::time_point from;
  {
    std::lock_guard lock(mu_);
    // A loop that ended without a stop (its socket failed) ends its
    // connections as a stop would.
    from = stopped_ ? stoppedAt_ : std::chrono::steady_clock::now();
  }
  conns_.Stop();
  if (const int cut = conns_.Drain(from + limits_.grace); cut > 0) {
    tressle::With(tressle::Str("scope", "storeStop"))
        .Warn("requests cut at the stop", tressle::Int("requests", cut),
              tressle::Str("guidance",
                           "requests still in progress after the grace period were cut; their "
                           "clients send them again, and an insert that was kept is not kept twice"));
  }
}

}  // namespace vantrel::store
