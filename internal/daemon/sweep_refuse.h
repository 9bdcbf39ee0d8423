// The directories no job may clean, whatever its settings: the root of a
// file system, the system's own trees and anything below them (on POSIX
// /bin, /boot, /dev, /etc, /lib*, /proc, /sbin, /sys, /usr and /var/lib; on
// Windows the Windows directory and the Program Files directories), and the
// daemon user's home directory itself (a directory in it may be a job).
//
// The check is made on the resolved form of a directory, against each tree
// as written and as resolved, so neither a link nor ".." leads past it. It
// is made when a job is added, for every stored job when the daemon starts,
// and again at the start of every sweep: a job stored before the rule, or
// one whose directory has since become a link, sweeps nothing.
//
// Threads: any thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"

namespace vantrel::daemon {

// Why no job may clean `resolved` (an absolute directory, every link
// resolved), with `home` the home directory's resolved form ("" when it is
// not known); none when a job may. The texts:
//   "refusing to clean the root of a file system: %s"
//   "refusing to clean a system directory: %s lies in %s"
//   "refusing to clean the home directory itself: %s; add a directory in it, such as ~/Downloads"
corvane::Error dirRefusal(const std::string& resolved, const std::string& home);

// The home directory of the daemon's user, resolved; "" when it cannot be
// found.
std::string homeResolved();

// `path` with `home` replaced by "~" when it is the home or lies below it;
// unchanged otherwise and when `home` is empty (the panel's display form).
std::string homeShown(std::string_view path, std::string_view home);

// ---- Platform layer (sweep_refuse_posix.cpp, sweep_refuse_win.cpp) ---------

// The system tree `path` (absolute, clean) lies in or is, as the tree is
// written; nullopt when none.
std::optional<std::string> systemTreeOf(std::string_view path);

}  // namespace vantrel::daemon
