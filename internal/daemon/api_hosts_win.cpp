// This machine's own names on Windows: its DNS host name and the addresses
// of its network adapters (GetAdaptersAddresses).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvane/wide_win.h"
#include "internal/daemon/api_hosts.h"

namespace vantrel::daemon {

// Whether `want` (an address of family `family`) is a unicast address of
// one of this machine's adapters.
bool interfaceHas(int family, const void* want) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries cover that.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(static_cast<ULONG>(family),
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return false;
  for (auto* ad = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); ad != nullptr; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != family) continue;
      if (family == AF_INET &&
          std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, want, sizeof(in_addr)) == 0) {
        return true;
      }
      if (family == AF_INET6 &&
          std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, want, sizeof(in6_addr)) == 0) {
        return true;
      }
    }
  }
  return false;
}

// The DNS host name.
std::string machineName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return corvane::Narrow(std::wstring_view(buf, n));
}

}  // namespace vantrel::daemon
