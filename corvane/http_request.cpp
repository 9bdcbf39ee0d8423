// What every form of the HTTP client shares: the check of a request before
// it is sent, the errors that callers test for, query encoding, and the
// whole-answer and body-only calls over each form's Receive.
#include "corvane/http.h"

#include "corvane/strconv.h"

namespace corvane::http {

const Error& TimedOut() {
  static const Error e = Error::New("request timed out");
  return e;
}

const Error& Refused() {
  static const Error e = Error::New("connection refused");
  return e;
}

namespace {

bool HasCrlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Error RequestCheck(const Request& req) {
  if (req.method != "GET" && req.method != "POST") {
    return Error::Format("unsupported method {}", Quote(req.method));
  }
  if (HasCrlf(req.url)) return Error::New("invalid url: it holds a line break");
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || HasCrlf(k) || HasCrlf(v) || k.find(':') != std::string::npos) {
      return Error::Format("invalid header {}", Quote(k));
    }
  }
  return {};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string QueryURL(std::string_view base, const Params& query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/?";
  url += EncodeQuery(query);
  return url;
}

// The whole answer and the body alone, through each client's Receive.
Result<Response> Client::Do(const Request& req, const Stop& stop) {
  Response resp;
  auto status = Receive(req, stop, [&resp](int, std::string_view piece) {
    resp.body.append(piece);
    return true;
  });
  if (!status) return Fail(status.error());
  resp.status = *status;
  return resp;
}

Result<int> Client::Stream(const Request& req, const Stop& stop,
                           const std::function<bool(std::string_view)>& on_body) {
  return Receive(req, stop, [&on_body](int, std::string_view piece) { return on_body(piece); });
}

}  // namespace corvane::http
