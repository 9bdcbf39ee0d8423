// This machine's own names, as the platform tells them (api_hosts_posix.cpp,
// api_hosts_win.cpp): hostOfMachine (api.h) is written once over these.
// Both are read afresh on every call, so that a name or an address taken
// after start counts. Any thread.
#pragma once

#include <string>

namespace vantrel::daemon {

// The machine's host name as the system spells it; empty when it cannot
// tell.
std::string machineName();

// Whether `want` (an in_addr for AF_INET, an in6_addr for AF_INET6) is an
// address of one of this machine's network interfaces.
bool interfaceHas(int family, const void* want);

}  // namespace vantrel::daemon
