#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "internal/daemon/metrics_process.h"

namespace vantrel::daemon {

namespace {

// The boot time from /proc/stat's btime line, in seconds since the epoch.
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

double openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n += 1;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<processReading> processRead() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command's name (field 2) is in parentheses and may hold spaces:
  // the fields are counted from the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string f;
  // Fields 3 on: state(3) ... utime(14) stime(15) ... starttime(22) vsize(23) rss(24).
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  for (int k = 3; k <= 24 && fields >> f; ++k) {
    if (k == 14) utime = std::stod(f);
    if (k == 15) stime = std::stod(f);
    if (k == 22) start = std::stod(f);
    if (k == 23) vsize = std::stod(f);
    if (k == 24) rss = std::stod(f);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto boot = bootTime();
  if (ticks <= 0 || page <= 0 || !boot) return std::nullopt;
  processReading r;
  r.cpuSeconds = (utime + stime) / ticks;
  r.residentBytes = rss * page;
  r.virtualBytes = vsize;
  r.openFds = openDescriptors();
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    r.maxFds = static_cast<double>(lim.rlim_cur);
  }
  r.startTimeSeconds = *boot + start / ticks;
  return r;
}

}  // namespace vantrel::daemon
