// The HTTP side of the store server: the ClickHouse HTTP interface on one
// address, every request handed to the Handler. POST / and GET / run
// statements (GET only reads); GET / without a query and GET /ping answer
// "Ok.".
//
// A POST without Content-Length and without chunked transfer encoding has
// an empty body (HTTP/1.1 framing), as `curl -X POST` sends it. Every
// refusal, those of the HTTP layer included, carries a ClickHouse exception
// text.
//
// A request's head (request line and headers) may take 64 KiB; a larger
// one is refused (400) and its connection closed.
//
// Bodies: the HTTP library never reads one itself. POST / hands its body,
// as sent, to the handler, which reads it only past the login (body.h);
// every other request is answered before any of its body is read. An
// answer given with a body left unread closes its connection.
//
// Connections are kept alive between requests. A stop closes the idle ones
// at once; the requests in progress get `grace` to finish, and are then cut.
//
// Threads: Listen and Run on one task; Stop from any thread (a signal
// watcher) at any moment: before Listen, between Listen and Run, during Run
// or after it. Once Stop was called, Run returns once the requests in
// progress have ended, within the grace period and the time a cut request
// takes to notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/error.h"
#include "store/body.h"
#include "store/connections.h"
#include "store/handler.h"
#include "store/server_socket.h"

namespace httplib {
class Server;
}

namespace vantrel::store {

// A listening address split into host and port; "[::1]:8123" for IPv6.
struct Address {
  std::string host;
  int port = 0;
};
corvane::Result<Address> AddressParse(const std::string& text);
// Whether the host is a loopback address ("localhost", 127.0.0.0/8, ::1).
bool AddressLoopback(const std::string& host);

// The decoded keys and values of a request target's query, in order.
std::vector<std::pair<std::string, std::string>> QueryParse(std::string_view target);

// The server's time limits and the largest body it takes.
struct ServerLimits {
  std::chrono::seconds keepAlive{30};        // an idle connection is kept this long
  std::chrono::milliseconds grace{5000};     // for the requests in progress at a stop
  size_t bodyMax = kBodyMax;                 // inflated bytes of one body
};

class Server {
 public:
  explicit Server(const Handler& h, ServerLimits limits = {});
  ~Server();
  // Binds the address; answers the port bound (useful with port 0).
  corvane::Result<int> Listen(const Address& a);
  // Serves until Stop; none when it ended because of Stop.
  corvane::Error Run();
  void Stop();
  // Called on Run's thread after Run found no stop asked for and before the
  // accept loop begins: tests stop the server in that moment. Set before Run.
  void SetBeforeServe(std::function<void()> f) { beforeServe_ = std::move(f); }

 private:
  // A stop asked for before the accept loop ran, carried out from inside it.
  void stopIfAsked();
  // Once the accept loop has ended: the grace of the requests in progress.
  void connectionsEnd();

  const Handler& h_;
  const ServerLimits limits_;
  Connections conns_;
  std::unique_ptr<httplib::Server> svr_;
  socket_t listenFd_ = INVALID_SOCKET;  // the listening socket, set while binding (owning task only)
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::chrono::steady_clock::time_point stoppedAt_;  // guarded by mu_; set with stopped_
  // Whether the HTTP library's own stop was called. guarded by mu_
  bool libraryStopped_ = false;
  std::function<void()> beforeServe_;  // set before Run, then read by Run only
  // A second descriptor of the listening socket, owned here until the
  // destructor: shutting it down ends the accept loop whether it runs yet or
  // not, and it cannot name another file once the HTTP library closed its
  // own. guarded by mu_
  socket_t stopFd_ = INVALID_SOCKET;
};

}  // namespace vantrel::store
