// The panel's router and its routes: each route reads its input, calls one
// registry operation of the daemon and answers JSON.

#include "internal/daemon/api.h"

#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/daemon/api_watch.h"
#include "internal/daemon/metrics.h"
#include "internal/daemon/ui.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using nlohmann::ordered_json;
using tressle::Str;

namespace {

// Reading a request's headers is limited; nothing else is.
constexpr time_t kHeaderReadSeconds = 10;

const std::set<std::string, std::less<>>& postRoutes() {
  static const std::set<std::string, std::less<>> routes = {
      "/api/add", "/api/remove", "/api/enabled", "/api/settings", "/api/sweep", "/api/open", "/api/preview"};
  return routes;
}

bool chunked(const httplib::Request& req) {
  std::string te = req.get_header_value("Transfer-Encoding");
  for (char& c : te) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return te.find("chunked") != std::string::npos;
}

// "info", "debug" or "dump".
std::string shipLevelName(tressle::Level l) {
  std::string name = tressle::LevelName(l);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

ordered_json jobList(Daemon& d) {
  ordered_json list = ordered_json::array();
  for (const Status& s : d.statuses()) list.push_back(StatusToJSON(s));
  return list;
}

// Reads a POST body of at most kBodyLimit bytes; a larger one (sent in
// chunks, so not refused by its declared length) is refused with 413 as
// soon as it passes the limit. A request that declares no body has none.
bool bodyRead(const httplib::Request& req, httplib::Response& w, const httplib::ContentReader& reader,
              std::string& body) {
  if (!req.has_header("Content-Length") && !chunked(req)) return true;
  bool over = false;
  const bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > kBodyLimit) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over || w.status == 413) {
    responseError(w, 413, corvane::Error::Format("request body is larger than the limit of {} bytes", kBodyLimit));
    return false;
  }
  if (!ok) {
    responseError(w, 400, corvane::Error::New("read request body: the client stopped sending it"));
    return false;
  }
  return true;
}

// A POST route: reads the body as a request and hands it to `fn`.
using postFn = std::function<void(const httplib::Request&, httplib::Response&, const request&)>;
httplib::Server::HandlerWithContentReader post(postFn fn) {
  return [fn = std::move(fn)](const httplib::Request& req, httplib::Response& w, const httplib::ContentReader& reader) {
    std::string body;
    if (!bodyRead(req, w, reader, body)) return;
    request in;
    if (!requestDecode(w, req.path, body, in)) return;
    fn(req, w, in);
  };
}

// The routes whose operation takes only a path.
void act(httplib::Response& w, const httplib::Request& req, const request& in, Daemon& d,
         const std::function<corvane::Error(const std::string&)>& operation) {
  if (auto err = operation(in.Path)) {
    responseError(w, 400, err);
    return;
  }
  tressle::Default()
      .With(Str("scope", "act"), Str("route", req.path))
      .Debug("action done", Str("path", in.Path));
  responseJSON(w, 200, jobList(d));
}

// The refusal of a request before its body is read, answered on `w`;
// the empty error when the request goes on to its route.
corvane::Error refusal(const httplib::Request& req, httplib::Response& w, const std::vector<std::string>& allowed,
                       const panelKey& key) {
  if (auto err = requestGuard(req, allowed)) {
    responseError(w, 403, err);
    return err;
  }
  if (tokenGate(req, w, key)) return corvane::Error::New("answered by the token check");
  const bool post = req.method == "POST";
  if (post && postRoutes().contains(req.path)) {
    if (auto err = bodyGuard(req)) {
      responseError(w, 413, err);
      return err;
    }
    return {};
  }
  if (req.method == "GET" || req.method == "HEAD") return {};
  // Every other path is a page path, which GET and HEAD take.
  w.status = 405;
  w.set_header("Allow", "GET, HEAD");
  w.set_content("405 method not allowed\n", "text/plain; charset=utf-8");
  return corvane::Error::New("method not allowed");
}

}  // namespace

void routes(httplib::Server& srv, Daemon& d, const std::string& listenHost, const std::string& token,
            const std::vector<std::string>& allowedHosts) {
  if (!hostLoopback(listenHost)) {
    tressle::Default()
        .With(Str("scope", "routes"), Str("host", listenHost))
        .Warn("the control panel is reachable from other machines",
              Str("guidance",
                  "anyone who reaches this address can try the panel's token, and the token and the cookie "
                  "cross the network unencrypted; listen on 127.0.0.1 unless every machine that can reach the "
                  "address is trusted"));
  }

  srv.set_read_timeout(kHeaderReadSeconds, 0);
  // One request per connection: a refused request's unread body is never
  // taken for a request of its own, and no idle connection holds a worker
  // when the server shuts down.
  srv.set_keep_alive_max_count(1);
  srv.set_payload_max_length(kBodyLimit);
  // No other site may frame the page and lead the user's clicks.
  srv.set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});

  // A client that waits for leave to send its body gets the refusal
  // instead, and never sends the body.
  auto allowed = std::make_shared<const std::vector<std::string>>(hostsAllowed(allowedHosts));
  auto key = std::make_shared<const panelKey>(panelKeyOf(token));
  srv.set_expect_100_continue_handler([allowed, key](const httplib::Request& req, httplib::Response& w) {
    if (refusal(req, w, *allowed, *key)) return w.status;
    return 100;
  });
  srv.set_pre_routing_handler([allowed, key](const httplib::Request& req, httplib::Response& w) {
    return refusal(req, w, *allowed, *key) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
  });
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& w, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    responseError(w, 500, corvane::Error::New("internal error: " + what));
  });

  srv.Get("/api/jobs", [&d](const httplib::Request&, httplib::Response& w) { responseJSON(w, 200, jobList(d)); });

  srv.Get("/api/runs", [&d](const httplib::Request& req, httplib::Response& w) {
    const clientWatch watch(req, d.ctx());
    auto list = d.runs(watch.stop(), req.get_param_value("path"));
    if (!list) {
      responseError(w, 404, list.error());
      return;
    }
    ordered_json out = ordered_json::array();
    for (const Run& r : *list) out.push_back(RunToJSON(r));
    responseJSON(w, 200, out);
  });

  srv.Get("/api/logs", [&d](const httplib::Request& req, httplib::Response& w) {
    auto page = logPageFrom(req);
    if (!page) {
      responseError(w, 400, page.error());
      return;
    }
    const clientWatch watch(req, d.ctx());
    auto records = d.logs(watch.stop(), page->path, page->filter);
    if (!records) {
      responseError(w, 502, records.error());
      return;
    }
    ordered_json out = ordered_json::array();
    for (const Record& r : *records) out.push_back(ordered_json(r));
    w.set_header(kShipLevelHeader, shipLevelName(logShipLevel()));
    responseJSON(w, 200, out);
  });

  // The metrics, for a Prometheus scrape with the panel's token.
  srv.Get("/metrics", [&d](const httplib::Request&, httplib::Response& w) {
    w.set_content(metricsText(d), kMetricsContentType);
  });

  // Every other GET is a page file.
  srv.Get(".*", uiServe);

  srv.Post("/api/add", post([&d](const httplib::Request&, httplib::Response& w, const request& in) {
    auto dir = d.jobAdd(in.Path);
    if (!dir) {
      responseError(w, 400, dir.error());
      return;
    }
    ordered_json out = ordered_json::object();
    out["path"] = *dir;
    responseJSON(w, 200, out);
  }));
  srv.Post("/api/remove", post([&d](const httplib::Request& req, httplib::Response& w, const request& in) {
    act(w, req, in, d, [&d](const std::string& path) { return d.jobRemove(path); });
  }));
  srv.Post("/api/open", post([&d](const httplib::Request& req, httplib::Response& w, const request& in) {
    act(w, req, in, d, [&d](const std::string& path) { return d.dirOpen(path); });
  }));
  srv.Post("/api/enabled", post([&d](const httplib::Request&, httplib::Response& w, const request& in) {
    if (auto err = d.enabledSet(in.Path, in.Enabled)) {
      responseError(w, 400, err);
      return;
    }
    responseJSON(w, 200, jobList(d));
  }));
  srv.Post("/api/settings", post([&d](const httplib::Request&, httplib::Response& w, const request& in) {
    if (auto err = d.settingsSet(in.Path, in.Settings)) {
      responseError(w, 400, err);
      return;
    }
    responseJSON(w, 200, jobList(d));
  }));
  srv.Post("/api/preview", post([&d](const httplib::Request& req, httplib::Response& w, const request& in) {
    previewAnswer(req, w, in, d);
  }));
  srv.Post("/api/sweep", post([&d](const httplib::Request&, httplib::Response& w, const request& in) {
    auto run = d.sweepNow(in.Path);
    if (!run) {
      responseError(w, 400, run.error());
      return;
    }
    ordered_json out = ordered_json::object();
    out["run"] = RunToJSON(*run);
    out["jobs"] = jobList(d);
    responseJSON(w, 200, out);
  }));
}

}  // namespace vantrel::daemon
