// This machine's own names, on POSIX systems: its host name and the
// addresses of its network interfaces, read afresh on every call so that
// an address taken after start counts.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "corvane/strconv.h"
#include "internal/daemon/api.h"

namespace vantrel::daemon {

namespace {

// Whether `want` (an address of family `family`) is an address of one of
// this machine's interfaces.
bool interfaceHas(int family, const void* want) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, want, sizeof(in_addr)) == 0;
    } else {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, want, sizeof(in6_addr)) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool hostOfMachine(std::string_view name) {
  char own[HOST_NAME_MAX + 1] = {};
  if (::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0' && corvane::EqualFold(name, own)) return true;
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
