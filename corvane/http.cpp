// The HTTP client on libcurl.
//
// Every request runs on a pair of handles of its own, a multi handle and an
// easy handle, taken from the client's pool and given back afterwards. The
// multi handle keeps the connection cache, so a pair given back keeps its
// open connection for the next request to the same server. The transfer is
// driven with curl_multi_poll in short slices, and a raised stop signal wakes
// the poll at once (curl_multi_wakeup from the signal's callback), so a stop
// ends a request in flight within milliseconds.
#include "corvane/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "corvane/strconv.h"

namespace corvane::http {

namespace {

// Idle handle pairs kept per client; more in flight at once are made and
// freed as needed.
constexpr size_t kIdleMax = 4;
// Longest sleep of the transfer loop when nothing wakes it.
constexpr int kPollMillis = 100;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  ~Pair() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// curl's messages start with a capital; this system's texts do not.
std::string CurlText(CURLcode code, const char* errbuf) {
  std::string s(TrimSpace((errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(code)));
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool NamesHeader(const Params& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// State of one transfer, reached from curl's write callback.
struct Transfer {
  CURL* easy = nullptr;
  const std::function<bool(int, std::string_view)>* on_body = nullptr;
  bool aborted = false;  // the body reader asked to stop
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->on_body)(static_cast<int>(status), std::string_view(data, len))) {
    t->aborted = true;
    return 0;  // anything but len makes curl fail the transfer
  }
  return len;
}

}  // namespace

struct Client::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Pair>> idle;  // guarded by mu

  std::unique_ptr<Pair> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    auto p = std::make_unique<Pair>();
    p->multi = curl_multi_init();
    p->easy = curl_easy_init();
    if (p->multi == nullptr || p->easy == nullptr) return nullptr;
    return p;
  }

  void Give(std::unique_ptr<Pair> p) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleMax) idle.push_back(std::move(p));
  }

  Result<int> Run(const Request& req, const Stop& stop,
                  const std::function<bool(int, std::string_view)>& on_body);
};

Result<int> Client::Impl::Run(const Request& req, const Stop& stop,
                              const std::function<bool(int, std::string_view)>& on_body) {
  if (Error bad = RequestCheck(req)) return Fail(bad);
  if (stop.Raised()) return Fail(stop.Reason());

  auto pair = Take();
  if (pair == nullptr) return Fail(Error::New("cannot make a curl handle"));
  CURL* e = pair->easy;
  curl_easy_reset(e);

  Slist headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool ok = true;
  for (const auto& [k, v] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:"
    // would remove it.
    ok = ok && add_header(v.empty() ? k + ";" : k + ": " + v);
  }
  // The body goes as is: no form content type unless the caller names one,
  // and no 100-continue round trip before large bodies.
  if (!NamesHeader(req.headers, "Content-Type")) ok = ok && add_header("Content-Type:");
  if (!NamesHeader(req.headers, "Expect")) ok = ok && add_header("Expect:");
  if (!ok) return Fail(Error::New("cannot build the request headers"));

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{e, &on_body, false};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (req.timeout.count() > 0) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }

  if (curl_multi_add_handle(pair->multi, e) != CURLM_OK) {
    return Fail(Error::New("cannot start the transfer"));
  }
  CURLM* m = pair->multi;
  Stop::Callback wake = stop.OnRaise([m] { curl_multi_wakeup(m); });

  CURLcode code = CURLE_OK;
  bool done = false;
  bool stopped = false;
  Error loop_err;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      loop_err = Error::New(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (stop.Raised()) {
      stopped = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      loop_err = Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  wake.Reset();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The errno of the last failed connect, read before the handle is reused.
  long connect_errno = 0;
  if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &connect_errno);
  // Removing an unfinished transfer closes its connection; a finished one
  // leaves it in the multi handle's cache.
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  Give(std::move(pair));

  if (stopped) return Fail(stop.Reason());
  if (loop_err) return Fail(loop_err);
  if (!done) return Fail(Error::New("transfer ended without a result"));
  if (code == CURLE_OK) return static_cast<int>(status);
  if (t.aborted) return Fail(Error::New("the answer's reader stopped the transfer"));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Fail(Error::WithText(
        fmt::format("request timed out after {}", DurationString(req.timeout)), TimedOut()));
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && stop.Raised()) return Fail(stop.Reason());
  if (code == CURLE_COULDNT_CONNECT && connect_errno == ECONNREFUSED) {
    return Fail(Error::WithText(CurlText(code, errbuf), Refused()));
  }
  return Fail(Error::New(CurlText(code, errbuf)));
}

Client::Client() : impl_(std::make_unique<Impl>()) { GlobalInit(); }
Client::~Client() = default;

Result<int> Client::Receive(const Request& req, const Stop& stop,
                            const std::function<bool(int, std::string_view)>& on_body) {
  return impl_->Run(req, stop, on_body);
}

}  // namespace corvane::http
