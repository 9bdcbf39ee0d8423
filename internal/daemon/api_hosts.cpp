// Whether a name in a request's Host header names this machine: its host
// name, or an address of one of its interfaces. The HTTP library's header
// brings each platform's address parsing.

#include <httplib.h>

#include <string>

#include "corvane/strconv.h"
#include "internal/daemon/api.h"
#include "internal/daemon/api_hosts.h"

namespace vantrel::daemon {

bool hostOfMachine(std::string_view name) {
  const std::string own = machineName();
  if (!own.empty() && corvane::EqualFold(name, own)) return true;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const std::string text(name.substr(1, name.size() - 2));
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && interfaceHas(AF_INET6, &v6);
  }
  const std::string text(name);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && interfaceHas(AF_INET, &v4);
}

}  // namespace vantrel::daemon
