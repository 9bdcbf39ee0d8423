// The control panel's HTTP API and page files.
//
// routes() installs every route of the panel on an HTTP server: the JSON
// API under /api/ and the page's files, embedded in the program, for every
// other GET. Before any handler runs and before a request's body is read,
// requests from other sites and requests whose Host names neither this
// machine (a loopback name, its host name, an address of one of its
// interfaces) nor a name the operator allows are refused with 403, whatever
// address the panel listens on (a web page open in the user's browser must
// not drive the daemon, also not through a name rebound to this machine),
// and a body above kBodyLimit is refused with 413. Every request that
// passes those (the API, the page's files, HEAD, any route) must then hold
// the panel's token (tokenGate), or it is answered 401.
//
// Every JSON answer is "application/json", the JSON text and a line feed;
// an error answer is {"error": text}. A GET /api/logs answer also carries
// the header Vantrel-Log-Ship-Level: the lowest level this daemon ships to
// the log table ("info", "debug" or "dump"), below which the table holds
// none of its records (or only older ones), so that the pane can say so.
// A failure the client caused (4xx) is logged at DEBUG, any other at ERROR. A method that no route of the path
// takes is answered 405, a GET of no route and no page file 404; those two
// answers are plain text.
//
// Threads: the server runs each request on a thread of its pool; handlers
// share the Daemon and rely on its locking. The server must be stopped
// before the Daemon is destroyed. The helpers below are pure apart from
// their log records; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corvane/error.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/settings.h"
#include "tressle/level.h"

namespace vantrel::daemon {

// Limit of a POST body; a larger one is refused with 413 unread.
inline constexpr size_t kBodyLimit = 1 << 20;
// The longest a preview walks before it answers with what it found.
inline constexpr corvane::Duration kPreviewLimit = 10 * corvane::kSecond;

// Installs the routes and the refusals on `srv` and sets its limits (10 s
// to read a request's headers, one request per connection). `listenHost`
// is the host the server listens on (empty for every interface); any but a
// loopback one is warned about. `allowedHosts` are further Host names the
// panel answers to, each entry one name or several separated by commas.
// `token` is the panel's token (daemon_token.h), which every request must
// hold. `d` must outlive the server.
void routes(httplib::Server& srv, Daemon& d, const std::string& listenHost, const std::string& token,
            const std::vector<std::string>& allowedHosts = {});

// The body of every POST route; missing keys (and null) take the empty value.
struct request {
  std::string Path;
  bool Enabled = false;
  vantrel::daemon::Settings Settings;
};

// Reads `body` as one JSON request (anything after the first JSON value is
// ignored). On failure it answers 400 with a refusal that names the field
// ("path: a string is expected, not a number") and gives
// false. `route` names the route in the DEBUG record of what was read.
bool requestDecode(httplib::Response& w, std::string_view route, std::string_view body, request& out);

// POST /api/preview: {"path", "settings"?} answered with what a sweep would
// do now (PreviewToJSON plus "path"); 400 for an unknown job or settings that
// a save would refuse, 409 while the job sweeps or previews already.
void previewAnswer(const httplib::Request& req, httplib::Response& w, const request& in, Daemon& d);

// Writes a JSON answer: the value, then a line feed. Texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
void responseJSON(httplib::Response& w, int status, const nlohmann::ordered_json& value);
// Logs the failure (at DEBUG for a status below 500, a refusal of what the
// client sent; else at ERROR) and writes {"error": text}.
void responseError(httplib::Response& w, int status, const corvane::Error& err);

// The lowest level the log sink ships, as the entry made it; set before
// routes() (tests set it between servers). INFO until set.
void logShipLevelSet(tressle::Level l);
tressle::Level logShipLevel();
inline constexpr const char* kShipLevelHeader = "Vantrel-Log-Ship-Level";

// A query value as a whole number; `fallback` when empty or unreadable
// (the latter logged at WARN).
int64_t intFromQuery(std::string_view text, int64_t fallback);

// The log search a GET /api/logs asks for: `path` (the job; none for the
// daemon's own log), `run`, `before` and `limit` as the pane has always sent
// them (an unreadable one is ignored), and the filters `level` (the lowest
// level), `q` (a text the message, path or error holds, any case) and
// `after` (records newer than it, oldest first). A bad filter is refused:
// the error names the parameter.
struct logPage {
  std::string path;
  logFilter filter;
};
// The longest text `q` may hold, in bytes.
inline constexpr size_t kLogTextLimit = 1000;
corvane::Result<logPage> logPageFrom(const httplib::Request& req);

// The refusals made before routing (api_guard.cpp).

// Whether `host` (a listen host, or the name of a Host header without its
// port) is "localhost" or a loopback address: 127.0.0.0/8 or ::1, with or
// without brackets.
bool hostLoopback(std::string_view host);
// The name of a Host header value without its port ("[::1]:7789" gives
// "[::1]"); nullopt when the value is not a name with an optional port.
std::optional<std::string_view> hostName(std::string_view header);
// Whether `name` (a Host name without its port) is this machine's host
// name, compared without regard to case, or the literal address of one of
// its interfaces (an IPv6 one in brackets). Platform code, any thread.
bool hostOfMachine(std::string_view name);
// The allowed names of `entries`, each split at commas and trimmed; empty
// pieces are dropped.
std::vector<std::string> hostsAllowed(const std::vector<std::string>& entries);
// Whether the panel answers to the Host name `name` (without its port): a
// loopback name, one of `allowed` (compared without regard to case), or a
// name of this machine (hostOfMachine).
bool hostAccepted(std::string_view name, const std::vector<std::string>& allowed);
// Why the request is refused with 403, or the empty error when it passes:
// a Host that hostAccepted refuses (or that is missing or no name), then a
// request from another site (an Origin other than http://<Host>, or
// Sec-Fetch-Site "cross-site" or "same-site"). A top-level navigation of
// the browser to a page file from another site passes: it shows the page
// and changes nothing, and the page cannot be framed.
corvane::Error requestGuard(const httplib::Request& req, const std::vector<std::string>& allowed);
// The 413 refusal of a request that declares a body above kBodyLimit, or
// the empty error.
corvane::Error bodyGuard(const httplib::Request& req);

// The token check (api_token.cpp).

// The error of a request refused for want of the token.
inline constexpr std::string_view kTokenRefusal =
    "this panel needs its token: open the address that 'vantrel url' prints";
// The token and the cookie value that stands for it; read-only once made.
struct panelKey {
  std::string token;
  std::string cookie;
};
panelKey panelKeyOf(std::string token);
// Lets a request in (false) when it holds the token as "Authorization:
// Bearer <token>" or the daemon's cookie, and no `token` query parameter.
// Otherwise it answers on `w` and gives true: GET or HEAD of "/?token=" with
// the token is answered 303 to "/" with the cookie (HttpOnly, SameSite
// Strict, Path /), which takes the token out of the address; anything else
// is answered 401, {"error": kTokenRefusal} on /api/ paths and a small page
// with the same text, and nothing of the panel, on every other path.
// Compares in constant time.
bool tokenGate(const httplib::Request& req, httplib::Response& w, const panelKey& key);

}  // namespace vantrel::daemon
