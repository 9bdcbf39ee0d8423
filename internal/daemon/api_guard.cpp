// The refusals made before a request is routed: requests of other sites,
// names other than this machine's own and the ones the operator allows (a
// hostile name that resolves to the panel's address turns the panel into
// that name's origin in the browser), and bodies above the limit.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <charconv>
#include <string>

#include "corvane/strconv.h"
#include "internal/daemon/api.h"

namespace vantrel::daemon {

bool hostLoopback(std::string_view host) {
  if (corvane::EqualFold(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written as an IPv6 one (::ffff:127.0.0.1).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<std::string_view> hostName(std::string_view header) {
  if (header.empty()) return std::nullopt;
  if (header.front() == '[') {
    const auto close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && corvane::AllDigits(rest.substr(1)))) return std::nullopt;
    return header.substr(0, close + 1);
  }
  const auto colon = header.find(':');
  if (colon == std::string_view::npos) return header;
  if (!corvane::AllDigits(header.substr(colon + 1))) return std::nullopt;
  return header.substr(0, colon);
}

std::vector<std::string> hostsAllowed(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string_view rest = e;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view piece = corvane::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

bool hostAccepted(std::string_view name, const std::vector<std::string>& allowed) {
  if (hostLoopback(name)) return true;
  for (const std::string& a : allowed) {
    if (corvane::EqualFold(name, a)) return true;
  }
  return hostOfMachine(name);
}

corvane::Error requestGuard(const httplib::Request& req, const std::vector<std::string>& allowed) {
  const std::string host = req.get_header_value("Host");
  const auto name = hostName(host);
  if (!name || !hostAccepted(*name, allowed)) {
    return corvane::Error::Format("host {} is not this panel's address", corvane::Quote(host));
  }
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  const bool crossSite = site == "cross-site" || site == "same-site";
  const bool foreignOrigin = req.has_header("Origin") && !corvane::EqualFold(req.get_header_value("Origin"), "http://" + host);
  if (!crossSite && !foreignOrigin) return {};
  // A link from another site to the page: the browser shows the page in a
  // top-level window; it reads nothing back and changes nothing.
  const bool navigation = (req.method == "GET" || req.method == "HEAD") && !req.has_header("Origin") &&
                          req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
                          req.get_header_value("Sec-Fetch-Dest") == "document" && !req.path.starts_with("/api/");
  if (navigation) return {};
  return corvane::Error::New("cross-site request refused");
}

corvane::Error bodyGuard(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return {};
  const std::string text = req.get_header_value("Content-Length");
  uint64_t n = 0;
  const auto ec = std::from_chars(text.data(), text.data() + text.size(), n).ec;
  // An unreadable length is the HTTP library's to refuse; one too large to
  // read is too large.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kBodyLimit)) {
    return corvane::Error::Format("request body is larger than the limit of {} bytes", kBodyLimit);
  }
  return {};
}

}  // namespace vantrel::daemon
