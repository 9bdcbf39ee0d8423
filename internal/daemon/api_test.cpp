// The panel's API on a real listening server over an in-memory store: the
// answers and status codes of every route, the router's own 404 and 405,
// and the refusals of other sites, other host names and large bodies.

#include "internal/daemon/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/env_testing.h"
#include "corvane/socket_testing.h"
#include "corvane/stop.h"
#include "internal/daemon/api_server.h"
#include "internal/daemon/api_watch.h"
#include "internal/daemon/display.h"
#include "internal/daemon/instance_testing.h"
#include "internal/daemon/jobs_capture_test.h"
#include "internal/daemon/run_testing.h"
#include "internal/daemon/store_testing.h"

namespace vantrel::daemon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Jobs in memory, runs in the run test store; the store can be told to
// refuse writes of jobs.
class memJobs final : public store {
 public:
  std::atomic<bool> failPut{false};

  corvane::Error jobDrop(const corvane::Stop&, const std::string& dir) override {
    std::lock_guard lock(mu_);
    jobs_.erase(dir);
    return {};
  }
  corvane::Result<bool> jobHeld(const corvane::Stop&, const std::string& dir) override {
    std::lock_guard lock(mu_);
    return jobs_.contains(dir);
  }
  corvane::Error jobPut(const corvane::Stop&, const Spec& spec) override {
    if (failPut) return corvane::Error::New("insert job: connection refused");
    std::lock_guard lock(mu_);
    jobs_[spec.Path] = spec;
    return {};
  }
  corvane::Result<std::vector<Spec>> jobs(const corvane::Stop&) override {
    std::lock_guard lock(mu_);
    std::vector<Spec> out;
    for (const auto& [k, v] : jobs_) out.push_back(v);
    return out;
  }
  corvane::Result<std::vector<Run>> runs(const corvane::Stop& s, const std::string& dir, int64_t limit) override {
    return runs_.runs(s, dir, limit);
  }
  corvane::Error save(const corvane::Stop& s, const Run& run) override { return runs_.save(s, run); }
  corvane::Result<std::vector<Run>> unfinished(const corvane::Stop& s) override { return runs_.unfinished(s); }

  std::optional<Spec> job(const std::string& dir) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(dir);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  testing::memStore runs_;
  std::mutex mu_;
  std::map<std::string, Spec> jobs_;  // guarded by mu_
};

using corvane::testing::Conn;

std::string rawExchange(int port, const std::string& sent);

// The token of the panels these tests serve, and the header that carries it
// in the raw requests they write.
const std::string kToken = "api-test-token-0123456789-api-test-token-0";
const std::string kBearerLine = "Authorization: Bearer " + kToken + "\r\n";

// A temporary directory, removed with everything in it.
struct tempDir : corvane::testing::ScratchDir {
  tempDir() : ScratchDir("vantrel-api-") {}
};

// The panel on 127.0.0.1 and a free port, over a daemon with an in-memory
// store; the log search goes to a local stand-in.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { serve("127.0.0.1"); }

  // Serves the panel afresh, bound as the daemon binds `listenHost` (every
  // interface when empty); requests go to the loopback address of the
  // binding's family.
  void serve(const std::string& listenHost, const std::vector<std::string>& allowed = {}) {
    halt();
    st = std::make_shared<memJobs>();
    d = newDaemon(root, "127.0.0.1:0", st, "ro-password", logServer.url());
    srv = std::make_unique<panelServer>();
    routes(*srv, *d, listenHost, kToken, allowed);
    port = panelBind(*srv, listenHost, 0);
    ASSERT_GT(port, 0);
    connectHost = listenHost == "::1" ? "::1" : "127.0.0.1";
    thread = std::thread([this] { srv->serve(); });
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void halt() {
    if (srv) srv->stop();
    if (thread.joinable()) thread.join();
    d.reset();
  }
  void TearDown() override { halt(); }

  // A client that holds the panel's token; `bearer` false for one without.
  httplib::Client client(bool bearer = true) {
    httplib::Client c(connectHost, port);
    c.set_read_timeout(10, 0);
    if (bearer) c.set_bearer_token_auth(kToken);
    return c;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // A POST with a JSON body; the answer must have come.
  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    auto c = client();
    auto r = c.Post(path, headers, body, "application/json");
    EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
    return r;
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    auto c = client();
    auto r = c.Get(path, headers);
    EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
    return r;
  }

  static json body(const httplib::Result& r) {
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(!r->body.empty() && r->body.back() == '\n') << r->body;
    return json::parse(r->body);
  }
  static std::string pathBody(const std::string& p) { return json{{"path", p}}.dump(); }

  // Adds the directory as a job and gives its stored form.
  std::string add(const fs::path& dir) {
    auto r = post("/api/add", pathBody(dir.string()));
    EXPECT_EQ(r->status, 200) << r->body;
    return body(r)["path"].get<std::string>();
  }

  corvane::Stop root;
  testing::fakeServer logServer;
  std::shared_ptr<memJobs> st;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<panelServer> srv;
  int port = 0;
  std::string connectHost = "127.0.0.1";
  std::thread thread;
  tempDir tmp;
};

TEST_F(ApiTest, NoJobsIsAnEmptyListAndJobsShowInTheirShape) {
  auto r = get("/api/jobs");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

  const std::string dir = add(tmp.path);
  EXPECT_EQ(dir, *dirClean(tmp.path.string()));

  // The job list in the status's key order.
  r = get("/api/jobs");
  ASSERT_EQ(r->status, 200);
  const auto list = ordered_json::parse(r->body);
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("path", "includes", "excludes", "archive_after", "delete_after", "period",
                                "modtime", "keep_under", "enabled", "display", "settings", "phase", "sweeps",
                                "failures",
                                "last_tally", "last_start", "last_end", "last_error", "next_run", "progress"));
  EXPECT_EQ(list[0]["path"], dir);
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["settings"]["delete_after"], "P30D");
}

TEST_F(ApiTest, BadInputsAnswer400NamingTheFieldInTheSystemsOwnWords) {
  const std::string dir = add(tmp.path);
  const json job = body(get("/api/jobs"));
  // A body to /api/settings for the job with one setting.
  const auto setting = [&](const std::string& k, const std::string& v) {
    return json{{"path", dir}, {"settings", {{k, v}}}}.dump();
  };
  struct Case {
    std::string name, route, body, error;
  };
  const std::vector<Case> cases = {
      {"empty object", "/api/add", "{}", "directory is required"},
      {"empty body", "/api/add", "", "body: a JSON object is expected, not an empty body"},
      {"white space only", "/api/sweep", " \n\t", "body: a JSON object is expected, not an empty body"},
      {"not JSON", "/api/add", "add /tmp please", "body: not JSON; it cannot be read from byte 1 on"},
      {"cut short", "/api/add", "{\"path\": \"/tm", "body: not JSON; it ends before its value is whole"},
      {"invalid UTF-8", "/api/add", "{\"path\": \"/tmp/\xff\xfe\"}", "body: not valid UTF-8; JSON is written in UTF-8"},
      {"an array", "/api/add", "[\"/tmp\"]", "body: a JSON object is expected, not an array"},
      {"a string", "/api/remove", "\"/tmp\"", "body: a JSON object is expected, not a string"},
      {"null", "/api/open", "null", "body: a JSON object is expected, not null"},
      {"path a number", "/api/add", "{\"path\": 5}", "path: a string is expected, not a number"},
      {"path a fraction", "/api/sweep", "{\"path\": 1.5}", "path: a string is expected, not a number"},
      {"path true", "/api/remove", "{\"path\": true}", "path: a string is expected, not true or false"},
      {"path a list", "/api/open", "{\"path\": [\"/tmp\"]}", "path: a string is expected, not an array"},
      {"path an object", "/api/preview", "{\"path\": {}}", "path: a string is expected, not an object"},
      {"enabled a string", "/api/enabled", "{\"path\": \"/tmp\", \"enabled\": \"yes\"}",
       "enabled: true or false is expected, not a string"},
      {"enabled a number", "/api/enabled", "{\"path\": \"/tmp\", \"enabled\": 1}",
       "enabled: true or false is expected, not a number"},
      {"settings a list", "/api/settings", "{\"path\": \"/tmp\", \"settings\": [\"PT1H\"]}",
       "settings: an object of strings is expected, not an array"},
      {"settings a string", "/api/preview", "{\"path\": \"/tmp\", \"settings\": \"period=PT1H\"}",
       "settings: an object of strings is expected, not a string"},
      {"a setting a number", "/api/settings", "{\"path\": \"/tmp\", \"settings\": {\"period\": 5}}",
       "settings.period: a string is expected, not a number"},
      {"a setting null", "/api/settings", "{\"path\": \"/tmp\", \"settings\": {\"modtime\": null}}",
       "settings.modtime: a string is expected, not null"},
      {"a setting true", "/api/preview", "{\"path\": \"/tmp\", \"settings\": {\"modtime\": true}}",
       "settings.modtime: a string is expected, not true or false"},
      // Values that read but that the job cannot take.
      {"a period under a minute", "/api/settings", setting("period", "PT0.001S"), "every: at least PT1M"},
      {"a size cap of 0", "/api/settings", setting("keep_under", "0"),
       "keep_under: 0 would delete every file; leave it empty for no cap"},
      {"a size cap too large", "/api/settings", setting("keep_under", "9000P"),
       "keep_under: \"9000P\" is too large: a size is at most 1000P"},
      {"a size cap no size", "/api/settings", setting("keep_under", "lots"),
       "keep_under: \"lots\" is not a size such as 500M, 20G or 1.5T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.route, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const json j = body(r);
    EXPECT_EQ(j, (json{{"error", c.error}})) << r->body;
  }
  // Nothing was changed by any of them.
  EXPECT_EQ(body(get("/api/jobs")), job);
}

TEST_F(ApiTest, SizesInIECUnitsAreTaken) {
  const std::string dir = add(tmp.path);
  auto r = post("/api/settings", json{{"path", dir}, {"settings", {{"keep_under", "500MiB"}}}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)[0]["keep_under"], 500LL << 20);
  EXPECT_EQ(body(r)[0]["settings"]["keep_under"], "524.288M");
}

TEST_F(ApiTest, AddRemoveAndTheirRefusals) {
  // Anything after the first JSON value is left unread.
  auto r = post("/api/add", pathBody(tmp.path.string()) + " trailing words");
  ASSERT_EQ(r->status, 200) << r->body;
  const json added = body(r);
  ASSERT_EQ(added.size(), 1u);
  const std::string dir = added["path"];
  EXPECT_TRUE(st->job(dir));

  r = post("/api/add", pathBody(tmp.path.string() + "/"));
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["error"], "already cleaned: " + dir);

  r = post("/api/remove", pathBody(dir));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r), json::array());
  EXPECT_FALSE(st->job(dir));

  // A directory without a job: the matched path, and no job list.
  r = post("/api/remove", pathBody(tmp.path.string() + "//sub/.."));
  EXPECT_EQ(r->status, 400);
  const json refused = body(r);
  EXPECT_EQ(refused, (json{{"error", "not a cleaned directory: " + dir}}));

  // A store that refuses the new job leaves no job behind.
  st->failPut = true;
  r = post("/api/add", pathBody(tmp.path.string()));
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr("connection refused"));
  EXPECT_EQ(get("/api/jobs")->body, "[]\n");
}

#if !defined(_WIN32)
TEST_F(ApiTest, DirectoriesNoJobMayCleanAreRefusedNamingWhyAndTildeIsTheHome) {
  const std::string home = *corvane::PathResolve(tmp.path.string()) + "/home";
  for (const char* d : {"data/tmp", "data/archive/x", "b/archive/x", "Downloads"}) fs::create_directories(home + "/" + d);
  const std::string toEtc = tmp.path.string() + "/to-etc";
  fs::create_directory_symlink("/etc", toEtc);
  const corvane::testing::EnvScoped homeSet("HOME", home);

  const std::string sys = "refusing to clean a system directory: ";
  const std::string homeRefused =
      "refusing to clean the home directory itself: " + home + "; add a directory in it, such as ~/Downloads";
  struct Case {
    std::string typed;
    std::string added;  // the stored directory, or "" when refused
    std::string err;
  };
  // In order: the refusals of archives need the jobs added before them.
  const std::vector<Case> cases = {
      {"~/data", home + "/data", ""},
      {"~/data/tmp", home + "/data/tmp", ""},  // a job inside a job is allowed
      {"~/data/archive/x", "",
       "refusing to clean a job's archive: " + home + "/data/archive/x lies in the archive of the job for ~/data"},
      {"~/b/archive/x", home + "/b/archive/x", ""},
      {"~/b", "", "refusing to clean " + home + "/b: its archive would hold the job for ~/b/archive/x"},
      {"/etc", "", sys + "/etc lies in /etc"},
      {"/usr/../etc/", "", sys + "/etc lies in /etc"},
      {toEtc, "", sys + "/etc lies in /etc"},
      {"/var/lib", "", sys + "/var/lib lies in /var/lib"},
      {"/proc", "", sys + "/proc lies in /proc"},
      {"/dev", "", sys + "/dev lies in /dev"},
      {"/", "", "refusing to clean the root of a file system: /"},
      {"~", "", homeRefused},
      {"~/", "", homeRefused},
      {home, "", homeRefused},
      {"~/data/..", "", homeRefused},
      {"~nosuchuser/x", "", "~nosuchuser is not expanded: only a leading ~ or ~/ stands for the home directory"},
      {"~/Downloads/", home + "/Downloads", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = post("/api/add", pathBody(c.typed));
    if (c.added.empty()) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(body(r), (json{{"error", c.err}}));
    } else {
      ASSERT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(body(r)["path"], c.added);
    }
  }

  // The API reads ~ as the panel shows it: the preview and a removal find
  // the job, and the outer job's preview passes over the inner one.
  auto r = post("/api/preview", pathBody("~/data"));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["path"], home + "/data");
  EXPECT_EQ(body(r)["jobs"]["paths"], json::array({"~/data/tmp"}));
  r = post("/api/remove", pathBody("~/Downloads"));
  EXPECT_EQ(r->status, 200) << r->body;
  std::vector<std::string> shown;
  for (const json& j : body(get("/api/jobs"))) shown.push_back(j["display"]);
  EXPECT_THAT(shown, ElementsAre("~/b/archive/x", "~/data", "~/data/tmp"));
}
#endif

#if defined(__linux__)
// With no display to open in, "open" says so instead of claiming success.
TEST_F(ApiTest, OpenWithoutADesktopIsA400ThatSaysSo) {
  std::vector<std::pair<std::string, std::optional<std::string>>> was;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    was.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  auto r = post("/api/add", pathBody(tmp.path.string()));
  ASSERT_EQ(r->status, 200) << r->body;
  r = post("/api/open", pathBody(tmp.path.string()));
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r), (json{{"error", "no desktop to open it in"}}));
  for (const auto& [name, v] : was) {
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
  }
}
#endif

TEST_F(ApiTest, EnabledAndSettingsAnswerTheJobListAfterTheChange) {
  const std::string dir = add(tmp.path);

  auto r = post("/api/enabled", json{{"path", dir}, {"enabled", true}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)[0]["enabled"], true);
  // Without `enabled` the job stops.
  r = post("/api/enabled", pathBody(dir));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)[0]["enabled"], false);

  r = post("/api/settings", json{{"path", dir}, {"settings", {{"period", "PT2H"}}}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)[0]["settings"]["period"], "PT2H");

  // A refused value answers the refusal; the job keeps its settings.
  r = post("/api/settings", json{{"path", dir}, {"settings", {{"period", "often"}}}}.dump());
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr("is not an ISO 8601 duration"));
  EXPECT_EQ(body(get("/api/jobs"))[0]["settings"]["period"], "PT2H");

  // Without settings nothing changes, and the job list comes back.
  r = post("/api/settings", pathBody(dir));
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)[0]["settings"]["period"], "PT2H");

  // A store that refuses the change leaves the job as it was.
  st->failPut = true;
  r = post("/api/enabled", json{{"path", dir}, {"enabled", true}}.dump());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(get("/api/jobs"))[0]["enabled"], false);
}

TEST_F(ApiTest, SweepAnswersTheQueuedRunAndTheJobsThenRunsListIt) {
  const std::string dir = add(tmp.path);
  auto r = post("/api/sweep", pathBody(tmp.path.string()));
  ASSERT_EQ(r->status, 200) << r->body;
  const auto submitted = ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : submitted.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("run", "jobs"));
  const auto& run = submitted["run"];
  keys.clear();
  for (const auto& [k, v] : run.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "path", "state", "queued", "started", "ended", "error", "tally",
                                "progress"));
  EXPECT_EQ(run["state"], "queued");
  EXPECT_EQ(run["path"], dir);
  EXPECT_EQ(run["id"].get<std::string>().size(), kRunIDLength);
  EXPECT_TRUE(run["started"].get<std::string>().starts_with("0001"));
  EXPECT_EQ(submitted["jobs"].size(), 1u);

  const std::string id = run["id"];
  ASSERT_TRUE(testing::eventually([&] {
    auto runs = get("/api/runs?path=" + httplib::detail::encode_query_param(tmp.path.string()));
    if (runs->status != 200) return false;
    const json list = body(runs);
    return !list.empty() && list[0]["id"] == id && list[0]["state"] == "done";
  }));

  r = post("/api/sweep", pathBody(tmp.path.string() + "/missing"));
  EXPECT_EQ(r->status, 400);
}

TEST_F(ApiTest, RunsAndLogsFailWith404And502) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const std::string none = (tmp.path / "none").string();
  const std::vector<Case> cases = {
      {"/api/runs", 404, "directory is required"},
      {"/api/runs?path=" + none, 404, "not a cleaned directory: " + none},
      {"/api/logs?path=" + none, 502, "not a cleaned directory: " + none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(body(r), (json{{"error", c.error}}));
  }
  EXPECT_TRUE(logServer.requests().empty());

  // The log search failing is a 502 too.
  logServer.answer(500, "Code: 497. DB::Exception: not enough privileges\n");
  auto r = get("/api/logs");
  EXPECT_EQ(r->status, 502);
  EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr("not enough privileges"));
}

TEST_F(ApiTest, LogsWithoutPathAnswerTheDaemonsOwnRecordsWithThePageAsked) {
  logServer.answer(200,
                   "{\"_timestamp\":1700000000000002,\"level\":\"WARN\",\"log\":\"ignoring\","
                   "\"scope\":\"intFromQuery\",\"attrs\":{\"err\":\"bad\"}}\n");
  auto r = get("/api/logs?before=1700000000000009&limit=7&limit=9&run=R1");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body,
            "[{\"_timestamp\":1700000000000002,\"level\":\"WARN\",\"log\":\"ignoring\",\"scope\":\"intFromQuery\","
            "\"path\":\"\",\"err\":\"bad\"}]\n");
  const auto seen = logServer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("param_limit"), "7");
  EXPECT_EQ(seen[0].param("param_before"), "1700000000000009");
  EXPECT_EQ(seen[0].param("param_run"), "R1");
}

TEST(logPageFrom, ReadsEachParameterWithItsFallback) {
  struct Case {
    std::string query;
    int64_t before, limit;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"", 0, 500, false},          {"limit=0", 0, 500, false},     {"limit=5001", 0, 500, false},
      {"limit=abc", 0, 500, true},  {"limit=1", 0, 1, false},       {"limit=5000", 0, 5000, false},
      {"limit=-3", 0, 500, false},  {"limit=%2B20", 0, 20, false},  {"limit=99999999999999999999", 0, 500, true},
      {"before=abc", 0, 500, true}, {"before=-5", -5, 500, false},  {"before=12x", 0, 500, true},
      {"before=1700000000000001&limit=20", 1700000000000001, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    testing::DefaultCapture cap;
    httplib::Request req;
    httplib::detail::parse_query_text(c.query, req.params);
    const auto p = logPageFrom(req);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->filter.before, c.before);
    EXPECT_EQ(p->filter.limit, c.limit);
    EXPECT_EQ(cap->withMessage("ignoring an unreadable query value").size(), c.warns ? 1u : 0u);
  }
  httplib::Request req;
  httplib::detail::parse_query_text("path=%2Ftmp%2Fa&path=%2Fb&run=X", req.params);
  const auto p = logPageFrom(req);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "/tmp/a");
  EXPECT_EQ(p->filter.run, "X");
}

TEST(logPageFrom, TakesTheFiltersAndRefusesABadValueNamingTheParameter) {
  // One row per parameter: values taken as given, and one refused.
  struct Case {
    std::string param;
    std::vector<std::string> taken;
    std::string refused, error;
  };
  const std::string longText(kLogTextLimit + 1, 'x');
  const std::vector<Case> cases = {
      {"level", {"", "dump", "debug", "INFO", "Warn", "error"}, "verbose",
       "level: \"verbose\" is none of dump, debug, info, warn and error"},
      {"q", {"", "file deleted", "a'b\"c\\d%_;--", std::string(kLogTextLimit, 'y'), "\xC3\xA9t\xC3\xA9"}, longText,
       "q: the search text is 1001 bytes long, the limit is 1000"},
      {"q", {}, "a\xFF", "q: the search text \"a\\xff\" is not valid UTF-8"},
      {"after", {"", "0", "1700000000000001"}, "-1",
       "after: \"-1\" is not a time in microseconds since 1970 (a whole number, 0 or more)"},
      {"after", {}, "12x", "after: \"12x\" is not a time in microseconds since 1970 (a whole number, 0 or more)"},
      {"after", {}, "99999999999999999999",
       "after: \"99999999999999999999\" is not a time in microseconds since 1970 (a whole number, 0 or more)"},
  };
  for (const auto& c : cases) {
    for (const auto& v : c.taken) {
      SCOPED_TRACE(c.param + "=" + v);
      httplib::Request req;
      req.params.emplace(c.param, v);
      auto p = logPageFrom(req);
      ASSERT_TRUE(p) << p.error().text();
      const logFilter& f = p->filter;
      if (c.param == "level") {
        EXPECT_EQ(f.level, v);
      } else if (c.param == "q") {
        EXPECT_EQ(f.text, v);
      } else {
        EXPECT_EQ(f.after, v.empty() ? 0 : std::stoll(v));
      }
    }
    SCOPED_TRACE(c.param + "=" + c.refused);
    httplib::Request req;
    req.params.emplace(c.param, c.refused);
    auto p = logPageFrom(req);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
  }
}

TEST_F(ApiTest, LogFiltersReachTheSearchBoundAndABadOneIsA400) {
  logServer.answer(200, "");
  auto r = get("/api/logs?level=warn&q=it%27s%20%25done&after=1700000000000001");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "[]\n");
  const auto seen = logServer.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Values travel only as parameters; the statement holds their names.
  EXPECT_EQ(seen[0].param("param_level1"), "WARN");
  EXPECT_EQ(seen[0].param("param_level2"), "ERROR");
  EXPECT_EQ(seen[0].param("param_text"), "it's %done");
  EXPECT_EQ(seen[0].param("param_after"), "1700000000000001");
  EXPECT_EQ(seen[0].param("query").find("done"), std::string::npos);
  EXPECT_NE(seen[0].param("query").find("ORDER BY ts ASC"), std::string::npos);

  auto bad = get("/api/logs?level=loud");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(body(bad), (json{{"error", "level: \"loud\" is none of dump, debug, info, warn and error"}}));
  EXPECT_EQ(logServer.requests().size(), 1u);
}

TEST_F(ApiTest, TheRoutersOwn404And405AreNoJsonAndHeadAnswersWithoutABody) {
  struct Case {
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/add", 404},  {"GET", "/no/such/file.js", 404}, {"POST", "/api/jobs", 405},
      {"POST", "/", 405},        {"POST", "/api/nothing", 405},    {"PUT", "/api/add", 405},
      {"DELETE", "/", 405},      {"PATCH", "/api/settings", 405},  {"OPTIONS", "/api/jobs", 405},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    if (k.method != "GET" && k.method != "OPTIONS") req.body = "{}";
    auto r = c.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    EXPECT_THAT(r->get_header_value("Content-Type"), HasSubstr("text/plain"));
  }

  for (const std::string path : {"/api/jobs", "/"}) {
    SCOPED_TRACE(path);
    auto head = c.Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
  }
  auto head = c.Head("/api/runs");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

TEST_F(ApiTest, RequestsOfOtherSitesAreRefusedBeforeTheirBodyIsRead) {
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"another origin", {{"Origin", "http://evil.example"}}, 403},
      {"same host, another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"cross-site form navigation", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                      {"Sec-Fetch-Dest", "document"}}, 403},
      {"the page itself", {{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"a typed address", {{"Sec-Fetch-Site", "none"}}, 200},
      {"curl", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    auto r = post("/api/add", pathBody(dir.path.string()), c.headers);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 403) {
      EXPECT_EQ(body(r), (json{{"error", "cross-site request refused"}}));
      EXPECT_FALSE(st->job(dir.path.string()));
    } else {
      EXPECT_TRUE(st->job(dir.path.string()));
    }
  }

  // Reading the job list from another site is refused as well; a link from
  // another site to the page opens the page, but it cannot be framed.
  EXPECT_EQ(get("/api/jobs", {{"Origin", "http://evil.example"}})->status, 403);
  EXPECT_EQ(get("/api/jobs", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                              {"Sec-Fetch-Dest", "document"}})->status,
            403);
  auto page = get("/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}});
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(get("/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}})->status,
            403);
}

// Every route holds the token: without it, or with a wrong one, or with it
// in the address of any page but "/", a request is answered 401 and changes
// nothing; the page's address with the token trades it for a cookie.
TEST_F(ApiTest, EveryRouteNeedsTheTokenAsBearerOrCookie) {
  // The cookie, as the browser gets it.
  auto c = client(false);
  auto traded = c.Get("/?token=" + kToken);
  ASSERT_TRUE(traded);
  EXPECT_EQ(traded->status, 303);
  EXPECT_EQ(traded->get_header_value("Location"), "/");
  const std::string setCookie = traded->get_header_value("Set-Cookie");
  EXPECT_THAT(setCookie, HasSubstr("; HttpOnly"));
  EXPECT_THAT(setCookie, HasSubstr("; SameSite=Strict"));
  EXPECT_THAT(setCookie, HasSubstr("; Path=/"));
  EXPECT_EQ(setCookie.find(kToken), std::string::npos) << "the browser keeps the token itself";
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("vantrel_panel=")) << setCookie;

  std::string wrong = kToken;
  wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
  std::string wrongCookie = cookie;
  wrongCookie.back() = wrongCookie.back() == 'x' ? 'y' : 'x';
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string query;
    bool in;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "", false},
      {"a wrong token of the same length", {{"Authorization", "Bearer " + wrong}}, "", false},
      {"the token in another scheme", {{"Authorization", "Basic " + kToken}}, "", false},
      {"a wrong cookie", {{"Cookie", wrongCookie}}, "", false},
      {"the token as the cookie", {{"Cookie", "vantrel_panel=" + kToken}}, "", false},
      {"the right bearer", {{"Authorization", "Bearer " + kToken}}, "", true},
      {"the right cookie among others", {{"Cookie", "a=b; " + cookie + "; c=d"}}, "", true},
      {"the token in the query", {}, "?token=" + kToken, false},
      {"the token in the query beside the bearer", {{"Authorization", "Bearer " + kToken}}, "?token=" + kToken, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto jobs = c.Get("/api/jobs" + k.query, k.headers);
    tempDir dir;
    auto added = c.Post("/api/add" + k.query, k.headers, pathBody(dir.path.string()), "application/json");
    auto page = c.Get("/index.html" + k.query, k.headers);
    ASSERT_TRUE(jobs && added && page);
    if (k.in) {
      EXPECT_EQ(jobs->status, 200);
      EXPECT_EQ(added->status, 200) << added->body;
      EXPECT_TRUE(st->job(dir.path.string()));
      EXPECT_EQ(page->status, 200);
      EXPECT_THAT(page->body, HasSubstr("<script"));
      continue;
    }
    for (const auto* r : {&jobs, &added}) {
      EXPECT_EQ((*r)->status, 401);
      EXPECT_EQ(body(*r), (json{{"error", "this panel needs its token: open the address that 'vantrel url' prints"}}));
    }
    EXPECT_FALSE(st->job(dir.path.string())) << "a refused add changed the jobs";
    EXPECT_EQ(page->status, 401);
    EXPECT_THAT(page->get_header_value("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(page->body, HasSubstr("this panel needs its token: open the address that 'vantrel url' prints"));
    EXPECT_EQ(page->body.find("<script"), std::string::npos) << "the refusal holds the panel's script";
  }

  // A wrong token in the page's address is refused, HEAD as well; other
  // sites are still refused first, with 403.
  EXPECT_EQ(c.Get("/?token=" + wrong)->status, 401);
  EXPECT_EQ(c.Get("/?token=")->status, 401);
  EXPECT_EQ(c.Head("/")->status, 401);
  EXPECT_EQ(c.Head("/api/jobs")->status, 401);
  EXPECT_EQ(c.Get("/api/jobs", {{"Origin", "http://evil.example"}})->status, 403);
  // A client that waits for leave to send its body is refused before it
  // sends it.
  const std::string got = rawExchange(port,
                                      "POST /api/add HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                      "Content-Length: 20\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
}

// A connection to the panel on 127.0.0.1 that has sent `sent`.
std::unique_ptr<Conn> connectSending(int port, const std::string& sent) {
  auto c = std::make_unique<Conn>(port);
  EXPECT_TRUE(c->ok());
  EXPECT_TRUE(c->send(sent));
  return c;
}

// Clients that send their heads a byte at a time hold no thread that
// answers the others: every request thread would be taken many times over.
TEST_F(ApiTest, SlowClientsNeverKeepAFastOneWaiting) {
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 32; ++i) slow.push_back(connectSending(port, "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  // They go on sending, a byte every few seconds, until released.
  std::atomic<bool> release{false};
  std::mutex mu;
  std::condition_variable cv;
  std::thread trickle([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::seconds(3), [&] { return release.load(); })) {
      for (auto& c : slow) c->send("x");
    }
  });

  auto r = get("/api/jobs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]\n");
  // Answered while every slow client is still held: none has an answer
  // other than the refusal of a head that took too long.
  for (auto& c : slow) {
    if (c->readable()) {
      char buf[32] = {};
      EXPECT_TRUE(c->receive(buf, sizeof buf - 1, true) <= 0 || std::string(buf).starts_with("HTTP/1.1 408 ")) << buf;
    }
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  trickle.join();
}

// The head is limited in size and in header lines; past either the client
// is answered 431 and the connection closes.
TEST_F(ApiTest, RequestHeadsAreLimitedInBytesAndLines) {
  const std::string line = "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // `n` header lines besides Host, each of `width` bytes with its line end.
  const auto head = [&](size_t n, size_t width) {
    std::string h = line;
    for (size_t i = 0; i < n; ++i) {
      std::string name = "X-" + std::to_string(i) + ": ";
      h += name + std::string(width - name.size() - 2, 'v') + "\r\n";
    }
    return h;
  };
  // A head within the limits is read whole and reaches the checks of the
  // request: these carry no token, so they are answered 401.
  struct Case {
    std::string name;
    std::string sent;
    std::string status;
  };
  const size_t fixed = line.size() + 2;  // the request line, Host and the empty line
  const Case cases[] = {
      {"100 header lines", head(99, 20) + "\r\n", "401"},
      {"101 header lines", head(100, 20) + "\r\n", "431"},
      {"101 header lines, the head unfinished", head(100, 20), "431"},
      // Host, 98 lines and X-Last: 100 header lines, each short enough for
      // any limit of a single line.
      {"16 KiB in all", head(98, 160) + "X-Last: " + std::string((16 << 10) - fixed - 98 * 160 - 10, 'v') + "\r\n\r\n", "401"},
      {"one byte more", head(98, 160) + "X-Last: " + std::string((16 << 10) - fixed - 98 * 160 - 9, 'v') + "\r\n\r\n", "431"},
      {"an endless request line", "GET /" + std::string(64 << 10, 'a'), "431"},
      {"an endless header line", line + "X-Long: " + std::string(64 << 10, 'a'), "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto conn = connectSending(port, c.sent);
    conn->shutdownWrite();
    const std::string got = conn->readAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got.substr(0, 200);
    if (c.status == "431") {
      EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    }
  }
}

// The head must be complete within the deadline in total, however steadily
// its bytes come.
TEST(panelServer, AHeadSentSteadilyButSlowlyRunsOutOfTime) {
  panelServer srv(headLimits{.deadline = std::chrono::seconds(1)});
  srv.Get("/", [](const httplib::Request&, httplib::Response& w) { w.set_content("page", "text/plain"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.serve(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A byte every 100 ms: each well within any per-byte limit, the whole
  // head (600 bytes) far beyond the deadline.
  const auto conn = connectSending(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    for (int i = 0; i < 600 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!conn->send("x")) break;
    }
  });
  char buf[256] = {};
  const long n = conn->receive(buf, sizeof buf - 1);
  answered = true;
  trickle.join();
  conn->close();
  srv.stop();
  t.join();
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 408 ")) << buf;
  EXPECT_THAT(std::string(buf), HasSubstr("Connection: close\r\n"));
}

// A non-loopback IPv4 address of this machine, or the empty text.
std::string interfaceAddress() {
#if defined(_WIN32)
  ULONG size = 16 << 10;
  std::string buf;
  ULONG rc;
  do {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  } while (rc == ERROR_BUFFER_OVERFLOW);
  if (rc != NO_ERROR) return "";
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad != nullptr; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, text, sizeof text);
      if (!hostLoopback(text)) return text;
    }
  }
  return "";
#else
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (!hostLoopback(text)) found = text;
  }
  freeifaddrs(list);
  return found;
#endif
}

bool ipv6Loopback() { return corvane::testing::FreePort(AF_INET6) > 0; }

// Whatever the panel is bound to, it answers only to names of this machine
// and the names the operator allows: a hostile name that resolves to one of
// its addresses must not make the panel that name's origin in a browser.
TEST_F(ApiTest, OnlyThisMachinesNamesAndAllowedOnesReachThePanelWhateverTheBinding) {
  char own[256] = {};
  ASSERT_TRUE(corvane::testing::socketsReady());
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  std::string upper = own;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string nic = interfaceAddress();

  struct Binding {
    std::string host;
    bool warned;
  };
  std::vector<Binding> bindings = {{"127.0.0.1", false}, {"", true}, {"0.0.0.0", true}};
  if (ipv6Loopback()) bindings.push_back({"::1", false});

  struct Case {
    std::string host;  // ":P" is replaced by the port
    int status;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:P", 200},           {"127.9.8.7", 200},          {"localhost:P", 200},
      {"LocalHost", 200},             {"[::1]:P", 200},            {std::string(own) + ":P", 200},
      {upper, 200},                   {"panel.example:P", 200},    {"PANEL.Example", 200},
      {"other.example", 200},         {"evil.example:P", 403},     {"panel.example.evil.example", 403},
      {"localhost.evil.example", 403}, {"127.0.0.1.evil.example", 403}, {"localhost:Px", 403},
      {"192.0.2.1:P", 403},           {"[2001:db8::1]:P", 403},
  };
  if (!nic.empty()) cases.push_back({nic + ":P", 200});

  for (const auto& b : bindings) {
    SCOPED_TRACE("bound to \"" + b.host + "\"");
    testing::DefaultCapture cap;
    serve(b.host, {" panel.example, other.example", ""});
    const auto warned = cap->withMessage("the control panel is reachable from other machines");
    EXPECT_EQ(warned.size(), b.warned ? 1u : 0u);
    if (b.warned && !warned.empty()) {
      EXPECT_EQ(warned[0].level, tressle::kWarn);
      EXPECT_THAT(warned[0]["guidance"], HasSubstr("listen on 127.0.0.1"));
    }
    for (const auto& c : cases) {
      std::string host = c.host;
      if (const auto at = host.find(":P"); at != std::string::npos) host.replace(at, 2, ":" + std::to_string(port));
      SCOPED_TRACE(host);
      for (const std::string path : {"/", "/api/jobs"}) EXPECT_EQ(get(path, {{"Host", host}})->status, c.status) << path;
      // The page of a rebound name posting to its "own" origin.
      tempDir dir;
      auto r = post("/api/add", pathBody(dir.path.string()), {{"Host", host}, {"Origin", "http://" + host}});
      EXPECT_EQ(r->status, c.status);
      if (c.status == 403) {
        EXPECT_THAT(body(r)["error"].get<std::string>(), HasSubstr("is not this panel's address"));
        EXPECT_FALSE(st->job(dir.path.string()));
      }
    }
    // An accepted name is still refused for a page of another site.
    EXPECT_EQ(get("/api/jobs", {{"Host", "panel.example"}, {"Origin", "http://evil.example"}})->status, 403);
  }
}

// What the server answers on a connection of its own to the bytes sent,
// read until it closes; the client sends nothing more after `sent`.
std::string rawExchange(int port, const std::string& sent) {
  Conn c(port);
  if (!c.ok()) return "";
  c.send(sent);
  return c.readAll();
}

TEST_F(ApiTest, ABodyAboveTheLimitIsRefusedWith413BeforeItIsRead) {
  const std::string head =
      "POST /api/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + kBearerLine;
  // Declared by its length: the answer comes while the body is unsent.
  std::string got = rawExchange(port, head + "Content-Length: " + std::to_string(2 << 20) + "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_THAT(got, HasSubstr("\r\n\r\n{\"error\":\"request body is larger than the limit of 1048576 bytes\"}\n"));

  // A client that waits for leave to send its body gets the refusal instead.
  got = rawExchange(port, head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  got = rawExchange(port, head + "Expect: 100-continue\r\nOrigin: http://evil.example\r\nContent-Length: 20\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403 ")) << got;

  // Sent in chunks, without a length: refused once past the limit.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 << 10, ' ');
  for (size_t sent = 0; sent <= kBodyLimit; sent += piece.size()) chunked += "10000\r\n" + piece + "\r\n";
  got = rawExchange(port, chunked);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 200);
  EXPECT_EQ(get("/api/jobs")->body, "[]\n");

  // Up to the limit is read, and a body without a length is empty.
  const std::string body = pathBody(tmp.path.string());
  auto r = post("/api/add", body + std::string(kBodyLimit - body.size(), ' '));
  EXPECT_EQ(r->status, 200);
  got = rawExchange(port, "POST /api/add HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearerLine + "\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_THAT(got, HasSubstr("not an empty body"));
}

TEST(hostLoopback, NamesAndAddresses) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},  {"127.255.0.9", true}, {"localhost", true},         {"LOCALHOST", true},
      {"::1", true},        {"[::1]", true},       {"::ffff:127.0.0.1", true},  {"0.0.0.0", false},
      {"::", false},        {"", false},           {"128.0.0.1", false},        {"localhost.", false},
      {"10.1.2.3", false},  {"[::2]", false},      {"127.0.0.1.example", false}, {"0177.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostLoopback(c.host), c.loopback) << c.host;

  EXPECT_EQ(hostName("127.0.0.1:7789"), "127.0.0.1");
  EXPECT_EQ(hostName("[::1]:7789"), "[::1]");
  EXPECT_EQ(hostName("[::1]"), "[::1]");
  EXPECT_EQ(hostName("localhost"), "localhost");
  EXPECT_EQ(hostName(""), std::nullopt);
  EXPECT_EQ(hostName("localhost:"), std::nullopt);
  EXPECT_EQ(hostName("[::1]x"), std::nullopt);
  EXPECT_EQ(hostName("a:1:2"), std::nullopt);
}

// The watch of a request raises the handler's own signal when the client
// resets the connection, and not before; a client that sends its request
// and then shuts its sending side down is still there and gets the whole
// answer from the panel's server.
TEST(clientWatch, ARequestEndsEarlyOnAResetButNotOnAHalfClose) {
  struct Case {
    std::string name;
    bool reset;  // else the client half-closes after its request
  };
  const Case cases[] = {{"reset", true}, {"half-close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panelServer srv;
    corvane::Stop root;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<corvane::Stop> handlerStop;  // guarded by mu
    std::atomic<bool> raised{false};
    srv.Get("/wait", [&](const httplib::Request& req, httplib::Response& w) {
      const clientWatch watch(req, root);
      {
        std::lock_guard lock(mu);
        handlerStop = watch.stop();
        cv.notify_all();
      }
      if (c.reset) {
        raised = watch.stop().WaitFor(60 * corvane::kSecond);
      } else {
        // Once the client's end of sending has arrived, the watch has
        // everything it would take for a departure.
        const socket_t conn = connectionFind(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
#if defined(_WIN32)
        // The request was read whole: what is readable now is the end.
        WSAPOLLFD p{conn, POLLRDNORM, 0};
        EXPECT_EQ(WSAPoll(&p, 1, -1), 1);
#else
        pollfd p{conn, POLLRDHUP, 0};
        EXPECT_EQ(poll(&p, 1, -1), 1);
#endif
        raised = watch.stop().WaitFor(corvane::kSecond);
      }
      w.set_content(raised ? "cancelled" : "done", "text/plain");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.serve(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Conn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return handlerStop.has_value(); });
      EXPECT_FALSE(handlerStop->Raised()) << "raised while the client is there";
    }
    std::string got;
    if (c.reset) {
      conn.reset();
    } else {
      ASSERT_TRUE(conn.shutdownWrite());
      got = conn.readAll();
      conn.close();
    }
    srv.stop();
    t.join();
    EXPECT_EQ(raised.load(), c.reset);
    if (!c.reset) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
    }
    EXPECT_FALSE(root.Raised());
  }
}

}  // namespace
}  // namespace vantrel::daemon

namespace vantrel::daemon {
namespace {

// A file below `dir` of `bytes` bytes, last read and changed `days` ago.
void aged(const fs::path& dir, const std::string& rel, int days, size_t bytes) {
  const fs::path p = dir / rel;
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << std::string(bytes, 'x'); }
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  frandle::walk::testing::SetTimes(p.string(), ns, ns);
}

TEST_F(ApiTest, PreviewAnswersWhatASweepWouldDoWithTheFormsSettingsAndTouchesNothing) {
  aged(tmp.path, "old.log", 40, 5);
  aged(tmp.path, "sub/older.log", 50, 7);
  aged(tmp.path, "new.log", 1, 3);
  aged(tmp.path, "old.txt", 40, 11);
  const std::string dir = add(tmp.path);

  struct Case {
    std::string name;
    json settings;
    std::vector<std::string> deleted;
    int64_t bytes;
    int64_t capped;
  };
  const std::vector<Case> cases = {
      {"saved settings", nullptr, {"old.log", "old.txt", "sub/older.log"}, 23, 0},
      {"unsaved includes", {{"includes", "*.log"}}, {"old.log", "sub/older.log"}, 12, 0},
      {"size cap", {{"includes", "*.log"}, {"keep_under", "2"}, {"delete_after", "P100D"}},
       {"new.log", "old.log", "sub/older.log"}, 15, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json req{{"path", dir}};
    if (!c.settings.is_null()) req["settings"] = c.settings;
    auto r = post("/api/preview", req.dump());
    ASSERT_EQ(r->status, 200) << r->body;
    const json p = body(r);
    EXPECT_EQ(p["delete"]["paths"], json(c.deleted));
    EXPECT_EQ(p["delete"]["count"], c.deleted.size());
    EXPECT_EQ(p["delete"]["bytes"], c.bytes);
    EXPECT_EQ(p["capped"]["count"], c.capped);
    EXPECT_EQ(p["archive"]["count"], 0);
    EXPECT_EQ(p["cut_short"], false);
    EXPECT_EQ(p["path"], dir);
  }
  // Nothing was deleted and nothing saved.
  for (const char* f : {"old.log", "sub/older.log", "new.log", "old.txt"}) EXPECT_TRUE(fs::exists(tmp.path / f)) << f;
  EXPECT_EQ(body(get("/api/jobs"))[0]["settings"]["includes"], "");

  // Settings a save refuses are refused the same way.
  for (const json& bad : {json{{"keep_under", "12X"}}, json{{"keep_under", "-1"}}, json{{"period", "often"}},
                          json{{"nosuch", "1"}}, json{{"delete_after", ""}}}) {
    SCOPED_TRACE(bad.dump());
    auto previewed = post("/api/preview", json{{"path", dir}, {"settings", bad}}.dump());
    auto saved = post("/api/settings", json{{"path", dir}, {"settings", bad}}.dump());
    EXPECT_EQ(previewed->status, 400);
    EXPECT_EQ(previewed->status, saved->status);
    EXPECT_EQ(body(previewed)["error"], body(saved)["error"]);
  }
  EXPECT_EQ(post("/api/preview", pathBody((tmp.path / "elsewhere").string()))->status, 400);
}

TEST_F(ApiTest, PreviewIsRefusedWith409WhileTheJobSweeps) {
  aged(tmp.path, "old.log", 40, 5);
  // The sweep is held where its directory walk has ended; the job's logger
  // is taken when it is added, so the hook is set first.
  testing::DefaultCapture cap;
  testing::gate hold;
  std::atomic<bool> held{false};
  cap->onRecord([&](const testing::Logged& l) {
    if (l.message == "walk finished" && !held.exchange(true)) hold.arrive();
  });
  const std::string dir = add(tmp.path);
  ASSERT_EQ(post("/api/sweep", pathBody(dir))->status, 200);
  ASSERT_TRUE(hold.waitHit());
  auto r = post("/api/preview", pathBody(dir));
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(body(r)["error"], "the job is sweeping; ask again when the sweep has ended");
  // Meanwhile the job's status shows the sweep's counters so far.
  const json job = body(get("/api/jobs"))[0];
  EXPECT_EQ(job["phase"], "sweeping");
  EXPECT_EQ(job["progress"]["stage"], "walk");
  EXPECT_EQ(job["progress"]["tally"]["deleted"], 1);
  hold.open();
  ASSERT_TRUE(testing::eventually([&] { return body(get("/api/jobs"))[0]["phase"] != "sweeping"; }));
  EXPECT_EQ(post("/api/preview", pathBody(dir))->status, 200);
}

// The log a preview leaves: what it walks and reads is at DUMP, marked as
// the preview's, and nothing at DEBUG or above names the job.
TEST_F(ApiTest, APreviewLogsItsWalkAndItsSettingsReadsAtDumpOnly) {
  aged(tmp.path, "old.log", 40, 5);
  aged(tmp.path, "sub/old.txt", 40, 5);
  // The job's logger is taken when it is added.
  testing::DefaultCapture cap;
  const std::string dir = add(tmp.path);
  // The new job's task logs its start on its own thread: the preview's
  // records are counted once that task waits, stopped, as a new job does.
  ASSERT_TRUE(testing::eventually([&] { return !cap->withMessage("job stopped, waiting to be asked").empty(); }));
  const size_t before = cap->records().size();
  auto r = post("/api/preview", json{{"path", dir}, {"settings", {{"includes", "*.log"}, {"delete_after", "P20D"}}}}.dump());
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(body(r)["delete"]["count"], 1);
  const auto all = cap->records();
  std::vector<testing::Logged> during(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  std::vector<std::string> above, dumped;
  for (const auto& l : during) {
    if (l.level > tressle::kDump) above.push_back(l.message);
    else if (l["dir"] == dir && l["preview"] == "true") dumped.push_back(l.message);
  }
  // The request's own record alone, which names no job.
  EXPECT_EQ(above, std::vector<std::string>{"request read"});
  for (const char* m : {"setting read", "file deleted", "file left alone, no include names it", "preview made"}) {
    EXPECT_NE(std::find(dumped.begin(), dumped.end(), m), dumped.end()) << m;
  }
}

// A refusal of what the client sent is the request's DEBUG record; a
// failure of the daemon's side stays an ERROR with its guidance.
TEST_F(ApiTest, ARefusedInputIsLoggedAtDebugAndAServerFailureAtError) {
  testing::DefaultCapture cap;
  const std::string dir = add(tmp.path);
  struct Case {
    std::string name;
    std::function<httplib::Result()> ask;
    int status;
    tressle::Level level;
  };
  const std::vector<Case> cases = {
      {"a half-typed duration in a preview",
       [&] { return post("/api/preview", json{{"path", dir}, {"settings", {{"delete_after", "P3"}}}}.dump()); }, 400,
       tressle::kDebug},
      {"a body that is no JSON", [&] { return post("/api/add", "{"); }, 400, tressle::kDebug},
      {"runs of no job", [&] { return get("/api/runs?path=%2Fno%2Fsuch"); }, 404, tressle::kDebug},
      {"the log search failing", [&] { return get("/api/logs?path=%2Fno%2Fsuch"); }, 502, tressle::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = cap->withMessage("request failed").size();
    auto r = c.ask();
    ASSERT_EQ(r->status, c.status) << r->body;
    const auto failed = cap->withMessage("request failed");
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_EQ(failed.back().level, c.level);
    EXPECT_EQ(failed.back()["status"], std::to_string(c.status));
    EXPECT_EQ(failed.back()["err"], body(r)["error"].get<std::string>());
    EXPECT_EQ(failed.back().has("guidance"), c.level == tressle::kError);
  }
  for (const auto& l : cap->records()) {
    if (l.level >= tressle::kError) {
      EXPECT_EQ(l["status"], "502") << l.message;
    }
  }
}

TEST_F(ApiTest, TheLogAnswerSaysTheLowestLevelThisDaemonShips) {
  for (const auto& [level, name] : std::vector<std::pair<tressle::Level, std::string>>{
           {tressle::kInfo, "info"}, {tressle::kDebug, "debug"}, {tressle::kDump, "dump"}}) {
    logShipLevelSet(level);
    auto r = get("/api/logs?path=");
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value(kShipLevelHeader), name);
  }
  logShipLevelSet(tressle::kInfo);
}

}  // namespace
}  // namespace vantrel::daemon
