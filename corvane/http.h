// A small HTTP(S) client on libcurl, shared by the store client and the log
// shipping sink.
//
// TLS is verified against the system's CA store. Each Client keeps its
// connections for reuse between requests; one Client may be used by several
// threads at once (each call takes a connection of its own). A request ends
// at its timeout, or within a fraction of a second after `stop` is raised,
// with the client's error. Nothing here logs request headers, so passwords
// carried in headers never reach a log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/error.h"
#include "corvane/stop.h"
#include "corvane/timeutil.h"

namespace corvane::http {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Params headers;
  std::string body;            // sent as is; no content type is added
  Duration timeout{0};         // 0: no limit of its own
};

struct Response {
  int status = 0;
  std::string body;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is a Response;
  // an error means the request could not be made, sent or read.
  Result<Response> Do(const Request& req, const Stop& stop);
  // Like Do, but hands the body to `on_body` piece by piece as it arrives;
  // `on_body` answers false to abort (the call then fails). Answers the
  // status.
  Result<int> Stream(const Request& req, const Stop& stop,
                     const std::function<bool(std::string_view)>& on_body);
  // Like Stream, with the answer's status handed along with each piece (the
  // headers are complete before the first piece), for readers that decode
  // a success as it arrives but treat any other answer differently.
  Result<int> Receive(const Request& req, const Stop& stop,
                      const std::function<bool(int status, std::string_view piece)>& on_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the request can be sent: a known method, and no line break in
// the URL or in a header (which would let a value add headers of its own).
// Do, Stream and Receive check this first; callers that report a request
// they cannot make apart from one that failed call it themselves.
Error RequestCheck(const Request& req);

// The cause of an error for a request that ran out of its own timeout
// (err.Is(TimedOut())). A request ended by its stop signal fails with the
// signal's reason instead (Canceled() or DeadlineExceeded()).
const Error& TimedOut();

// The cause of an error for a request whose connection was refused outright
// (err.Is(Refused())): the server's host answered, but nothing listens on
// the port. The error's text is still the client's own.
const Error& Refused();

// Form encoding of one query component: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with keys and values form-encoded, in the order given.
std::string EncodeQuery(const Params& params);
// The URL of a request to the root path of the server at `base` with this
// query: `base` without its trailing "/"s, then "/?" and EncodeQuery(query),
// so that a base URL written with or without its closing "/" gives the same
// request.
std::string QueryURL(std::string_view base, const Params& query);

}  // namespace corvane::http
