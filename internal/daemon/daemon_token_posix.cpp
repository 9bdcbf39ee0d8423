// The token file on POSIX: read through a descriptor that follows no link,
// checked for its owner and mode on that descriptor, made with O_EXCL.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "corvane/fs.h"
#include "internal/daemon/daemon_token.h"

namespace vantrel::daemon {

namespace {

constexpr size_t kTokenFileLimit = 4096;

std::string accountOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  if (pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

corvane::Error errnoAt(int e, const std::string& what) {
  return corvane::Error::Wrap(corvane::ErrnoError(e), what);
}

// Closes the descriptor on every way out.
struct fdHeld {
  int fd;
  ~fdHeld() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string stateDirUser() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/vantrel";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/vantrel";
  return {};
}

std::string stateDir() {
  // systemd's StateDirectory=: a colon-separated list, this program's first.
  const char* given = std::getenv("STATE_DIRECTORY");
  if (given != nullptr && given[0] == '/') {
    const std::string all = given;
    return all.substr(0, all.find(':'));
  }
  return stateDirUser();
}

std::string tokenFileOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return accountOf(st.st_uid);
}

std::string stateDirSystem() { return "/var/lib/vantrel"; }

corvane::Result<std::string> tokenFileRead(const std::string& path, bool ownerOnly) {
  const std::string what = "read the panel's token " + path;
  fdHeld f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return corvane::Fail(errnoAt(errno, what));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return corvane::Fail(errnoAt(errno, what));
  if (!S_ISREG(st.st_mode)) return corvane::Fail(corvane::Error::New(what + ": not a regular file"));
  if (ownerOnly && st.st_uid != ::geteuid()) {
    return corvane::Fail(corvane::Error::Format(
        "the panel's token {} belongs to {}, not to {}, who runs this daemon: run the daemon as {}, or remove "
        "the file and the next start makes a new token",
        path, accountOf(st.st_uid), accountOf(::geteuid()), accountOf(st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    return corvane::Fail(corvane::Error::Format(
        "the panel's token {} may be read or changed by other accounts (mode {:04o}): remove it, and the next "
        "start makes a new one (addresses with the old token stop working); make it 0600 instead only if no "
        "other account can have read it",
        path, st.st_mode & 07777));
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return corvane::Fail(errnoAt(errno, what));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kTokenFileLimit) break;
  }
  return tokenFromText(text, path);
}

corvane::Error tokenFileMake(const std::string& dir, std::string_view token) {
  // Each missing directory in turn, the last one included, 0700 (a parent
  // made by another process meanwhile is no failure).
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return errnoAt(errno, "make the directory " + part);
    }
  }
  const std::string path = corvane::PathJoin(dir, kTokenFileName);
  fdHeld f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return errnoAt(errno, "write " + path);
  // The umask may take bits away, never add them; 0600 is asked for again in
  // case it took the owner's.
  if (::fchmod(f.fd, 0600) != 0) return errnoAt(errno, "write " + path);
  const std::string text = std::string(token) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoAt(errno, "write " + path);
    done += static_cast<size_t>(n);
  }
  // A file cut short is refused at the next start as holding no token.
  if (::fsync(f.fd) != 0) return errnoAt(errno, "write " + path);
  return {};
}

}  // namespace vantrel::daemon
