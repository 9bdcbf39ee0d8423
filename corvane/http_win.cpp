// The HTTP client on WinHTTP.
//
// One WinHTTP session per Client keeps the connections for reuse between
// requests; each request opens a connection and a request handle of its
// own, so several threads may use one Client at once. The calls are the
// blocking ones. A raised stop signal, or the request's own timeout (a
// deadline derived from the caller's signal), closes the request handle
// from the signal's callback: WinHTTP then ends the call in flight at once.
// WinHTTP's own per-phase timeouts follow the time left to the earlier of
// the request's timeout and the caller's deadline (none without either, as
// curl has none): only those and the stop signal end a request.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "corvane/http.h"
#include "corvane/strconv.h"
#include "corvane/wide_win.h"

namespace corvane::http {

namespace {

// The bytes asked of WinHTTP per read of the body.
constexpr DWORD kReadSize = 64 * 1024;
// How long a failed connect's probe may wait for the host's answer (see
// ConnectRefused).
constexpr int kProbeMillis = 3000;

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Whether a TCP connect to host:port is refused outright (the host answers
// with a reset). WinHTTP reports every failed connect alike, while callers
// treat a server that is not there apart from one that cannot be reached;
// this asks the host once more, for a bounded time.
bool ConnectRefused(const std::string& host, int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool refused = false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) == 0 && list != nullptr) {
    SOCKET s = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (s != INVALID_SOCKET) {
      u_long nonblocking = 1;
      ioctlsocket(s, FIONBIO, &nonblocking);
      if (connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
          WSAPOLLFD p{s, POLLWRNORM, 0};
          if (WSAPoll(&p, 1, kProbeMillis) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) {
            int len = sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
          }
        }
        refused = err == WSAECONNREFUSED;
      }
      closesocket(s);
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  WSACleanup();
  return refused;
}

// The text of a WinHTTP failure, in the words the libcurl client uses.
std::string FailureText(DWORD code, const std::string& host, int port) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return fmt::format("failed to connect to {} port {}", host, port);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return fmt::format("could not resolve host: {}", host);
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return fmt::format("connection to {} port {} failed or was reset", host, port);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "weird server reply";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return fmt::format("TLS connect error: the certificate of {} cannot be trusted", host);
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "URL rejected: malformed input to a URL function";
    case ERROR_WINHTTP_TIMEOUT:
      return "timeout was reached";
    default:
      return fmt::format("HTTP request failed (WinHTTP error {})", code);
  }
}

}  // namespace

struct Client::Impl {
  HINTERNET session = nullptr;

  ~Impl() {
    if (session != nullptr) WinHttpCloseHandle(session);
  }

  Result<int> Run(const Request& req, const Stop& stop,
                  const std::function<bool(int, std::string_view)>& on_body);
};

Result<int> Client::Impl::Run(const Request& req, const Stop& stop,
                              const std::function<bool(int, std::string_view)>& on_body) {
  if (Error bad = RequestCheck(req)) return Fail(bad);
  if (stop.Raised()) return Fail(stop.Reason());
  if (session == nullptr) return Fail(Error::New("cannot open a WinHTTP session"));
  const auto started = std::chrono::steady_clock::now();

  auto url = corvane::Widen(req.url);
  if (!url) return Fail(url.error());
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(url->c_str(), static_cast<DWORD>(url->size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return Fail(Error::Format("URL rejected: {}", Quote(req.url)));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";
  const std::string hostText = corvane::Narrow(host);
  const int port = parts.nPort;

  Handle conn{WinHttpConnect(session, host.c_str(), parts.nPort, 0)};
  if (conn.h == nullptr) return Fail(Error::New(FailureText(GetLastError(), hostText, port)));
  const std::wstring method = req.method == "POST" ? L"POST" : L"GET";
  HINTERNET request = WinHttpOpenRequest(conn.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return Fail(Error::New(FailureText(GetLastError(), hostText, port)));
  // The answer as the server gave it: no redirect followed, no cookie kept.
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  // WinHTTP's phase timeouts end each blocking call at the earlier of the
  // request's own timeout and the caller's deadline, reset before each
  // call to the time left. That deadline also ends the call in flight by
  // closing its handle (below), which Windows honours and wine does not:
  // the phase timeouts end it there.
  const std::optional<Stop::Clock::time_point> callerEnd = stop.Deadline();
  const std::optional<Stop::Clock::time_point> ownEnd =
      req.timeout.count() > 0 ? std::optional(started + req.timeout) : std::nullopt;
  // Whether the caller's deadline comes first: a phase that times out then
  // ran out of the caller's time, not of the request's.
  const bool callerFirst = callerEnd && (!ownEnd || *callerEnd <= *ownEnd);
  const std::optional<Stop::Clock::time_point> end = callerFirst ? callerEnd : ownEnd;
  int phase = 0;
  const auto setPhase = [&] {
    if (!end) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now()).count();
    phase = static_cast<int>(std::clamp<int64_t>(left, 1, INT_MAX));
    WinHttpSetTimeouts(request, phase, phase, phase, phase);
    // The wait for the answer's head has a timeout of its own.
    DWORD head = static_cast<DWORD>(phase);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
  };
  if (end) {
    setPhase();
  } else {
    WinHttpSetTimeouts(request, 0, 0, 0, 0);
    DWORD head = INFINITE;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
  }

  // The request handle is closed once: by the signal's callback when the
  // request is cut short, else here at the end.
  std::mutex mu;
  bool closed = false;  // guarded by mu
  const auto close = [&] {
    std::lock_guard lock(mu);
    if (!closed) {
      closed = true;
      WinHttpCloseHandle(request);
    }
  };
  // Whether the request handle is still this request's own: once closed,
  // its value may name another thread's new request, so no call is made
  // with it.
  const auto open = [&] {
    std::lock_guard lock(mu);
    return !closed;
  };
  const Stop limit = req.timeout.count() > 0 ? stop.WithTimeout(req.timeout) : stop;
  Stop::Callback cut = limit.OnRaise(close);
  const auto ended = [&](DWORD code) -> Error {
    if (stop.Raised()) return stop.Reason();
    // A call that fails once the time is up failed of it, however the
    // phase's timeout reports itself.
    const bool late = end && (code == ERROR_WINHTTP_TIMEOUT || std::chrono::steady_clock::now() >= *end);
    if (late && callerFirst) return DeadlineExceeded();
    if (limit.Raised() || late) {
      return Error::WithText(fmt::format("request timed out after {}", DurationString(req.timeout)), TimedOut());
    }
    if (code == ERROR_WINHTTP_CANNOT_CONNECT && ConnectRefused(hostText, port)) {
      return Error::WithText(FailureText(code, hostText, port) + ": connection refused", Refused());
    }
    return Error::New(FailureText(code, hostText, port));
  };

  // Sent as given: WinHTTP adds neither a form content type nor a
  // 100-continue expectation of its own.
  std::wstring headers;
  bool ok = true;
  for (const auto& [k, v] : req.headers) {
    auto line = corvane::Widen(k + ": " + v + "\r\n");
    ok = ok && line.has_value();
    if (line) headers += *line;
  }
  Error err;
  int status = 0;
  if (!ok) {
    err = Error::New("cannot build the request headers");
  } else if (!open() || !WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                 static_cast<DWORD>(headers.size()),
                                 req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()),
                                 static_cast<DWORD>(req.body.size()), static_cast<DWORD>(req.body.size()), 0) ||
             !open() || !WinHttpReceiveResponse(request, nullptr)) {
    err = ended(GetLastError());
  } else {
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!open() || !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      err = ended(GetLastError());
    }
    status = static_cast<int>(code);
    // The length the server announced, to tell an answer cut short from a
    // whole one: some WinHTTP versions end the read quietly at a dropped
    // connection.
    std::optional<uint64_t> announced;
    wchar_t lengthText[32] = {};
    DWORD lengthSize = sizeof lengthText;
    if (!err && open() && WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                              lengthText, &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
      const std::string text = corvane::Narrow(lengthText);
      uint64_t n = 0;
      const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && at == text.data() + text.size()) announced = n;
    }
    uint64_t received = 0;
    std::string buf(kReadSize, '\0');
    while (!err) {
      // What has arrived, once something has: a read asked for more may
      // wait for the rest, holding back bytes the caller reads as they come.
      DWORD ready = 0;
      DWORD got = 0;
      setPhase();
      if (!open() || !WinHttpQueryDataAvailable(request, &ready)) {
        err = ended(GetLastError());
      } else if (ready > 0 && (!open() || !WinHttpReadData(request, buf.data(), std::min(ready, kReadSize), &got))) {
        err = ended(GetLastError());
      } else if (got == 0) {
        if (announced && received < *announced) {
          err = Error::Format("transfer closed with {} bytes remaining to read", *announced - received);
        }
        break;
      } else if (!on_body(status, std::string_view(buf.data(), got))) {
        err = Error::New("the answer's reader stopped the transfer");
      }
      received += got;
    }
  }
  cut.Reset();
  close();
  if (err) return Fail(err);
  return status;
}

Client::Client() : impl_(std::make_unique<Impl>()) {
  impl_->session = WinHttpOpen(L"vantrel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
}

Client::~Client() = default;

Result<int> Client::Receive(const Request& req, const Stop& stop,
                            const std::function<bool(int, std::string_view)>& on_body) {
  return impl_->Run(req, stop, on_body);
}

}  // namespace corvane::http
