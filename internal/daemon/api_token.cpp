// The token check made before a request is routed, after the refusals of
// other sites and other names: a request is let in with the token as a
// bearer or with the cookie the daemon set; the page's address with the
// token trades it for that cookie.

#include <string>
#include <string_view>

#include "corvane/digest.h"
#include "corvane/strconv.h"
#include "internal/daemon/api.h"
#include "internal/daemon/daemon_token.h"

namespace vantrel::daemon {

namespace {

constexpr std::string_view kCookieName = "vantrel_panel";
// The cookie outlives the browser's session, so that a bookmark of the
// page keeps working; 400 days is the most browsers keep one.
constexpr std::string_view kCookieAge = "34560000";

constexpr std::string_view kRefusalPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>vantrel</title></head>\n"
    "<body><p>this panel needs its token: open the address that 'vantrel url' prints</p></body>\n"
    "</html>\n";

// Whether a Bearer credential of the Authorization header is the token.
bool bearerHolds(const httplib::Request& req, const panelKey& key) {
  if (!req.has_header("Authorization")) return false;
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (value.size() < scheme.size() || !corvane::EqualFold(std::string_view(value).substr(0, scheme.size()), scheme)) {
    return false;
  }
  return corvane::ConstantTimeEqual(corvane::TrimSpace(std::string_view(value).substr(scheme.size())), key.token);
}

// Whether a cookie of the Cookie headers is the daemon's.
bool cookieHolds(const httplib::Request& req, const panelKey& key) {
  bool found = false;
  const size_t headers = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < headers; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view pair = corvane::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kCookieName) continue;
      // Every cookie of the name is compared, so that the time taken does
      // not tell which one matched.
      found = corvane::ConstantTimeEqual(pair.substr(eq + 1), key.cookie) || found;
    }
  }
  return found;
}

}  // namespace

panelKey panelKeyOf(std::string token) {
  panelKey key;
  key.cookie = tokenCookieValue(token);
  key.token = std::move(token);
  return key;
}

bool tokenGate(const httplib::Request& req, httplib::Response& w, const panelKey& key) {
  const bool page = req.method == "GET" || req.method == "HEAD";
  if (req.has_param("token")) {
    // Only the page's own address trades the token for the cookie; a token
    // in any other address is refused, even beside a good credential.
    if (page && req.path == "/" && corvane::ConstantTimeEqual(req.get_param_value("token"), key.token)) {
      w.status = 303;
      w.set_header("Location", "/");
      w.set_header("Set-Cookie", std::string(kCookieName) + "=" + key.cookie + "; Max-Age=" + std::string(kCookieAge) +
                                     "; Path=/; HttpOnly; SameSite=Strict");
      w.set_header("Cache-Control", "no-store");
      w.set_header("Referrer-Policy", "no-referrer");
      return true;
    }
  } else if (bearerHolds(req, key) || cookieHolds(req, key)) {
    return false;
  }
  const corvane::Error refused = corvane::Error::New(std::string(kTokenRefusal));
  w.set_header("WWW-Authenticate", "Bearer realm=\"vantrel\"");
  w.set_header("Cache-Control", "no-store");
  if (req.path.starts_with("/api/")) {
    responseError(w, 401, refused);
    return true;
  }
  w.status = 401;
  w.set_content(std::string(kRefusalPage), "text/html; charset=utf-8");
  return true;
}

}  // namespace vantrel::daemon
