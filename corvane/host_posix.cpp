#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/host.h"

namespace corvane {

Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Error::Wrap(ErrnoError(errno), "resolve hostname"));
  return std::string(name);
}

}  // namespace corvane
