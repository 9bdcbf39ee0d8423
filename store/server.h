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
// Threads: Listen and Run on one task; Stop from any thread (a signal
// watcher) at any moment: before Listen, between Listen and Run, during Run
// or after it. Once Stop was called, Run returns at once or soon.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/error.h"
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

class Server {
 public:
  explicit Server(const Handler& h);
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

  const Handler& h_;
  std::unique_ptr<httplib::Server> svr_;
  socket_t listenFd_ = INVALID_SOCKET;  // the listening socket, set while binding (owning task only)
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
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
