/*
 * Answers the host name, working directory and home directory through POSIX calls, handing back a
 * failed call as an Error that wraps its errno.
 */
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "corvane/host.h"

namespace corvane {

Result<std::string> HostName() {
  // The last byte is never offered to gethostname, so a cut name still ends in NUL.
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Error::Wrap(ErrnoError(errno), "resolve hostname"));
  return std::string(name);
}

Result<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::Wrap(ErrnoError(errno), "getwd"));
  return std::string(buf);
}

Result<std::string> HomeDirectory() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small. From 16384 bytes it doubles six times to 1 MiB; ERANGE
  // there ends the loop and is reported.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Fail(Error::Wrapf(ErrnoError(rc), "look up user {}", uid));
  if (found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Fail(Error::Format("HOME is not set and user {} has no home directory", uid));
  }
  // Copied out, since pw_dir points into buf.
  return std::string(pw.pw_dir);
}

}  // namespace corvane
