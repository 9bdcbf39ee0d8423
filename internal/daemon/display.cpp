#include "internal/daemon/display.h"

#include <deque>

#include "corvane/fs.h"
#include "corvane/strconv.h"
#include "internal/daemon/sweep_refuse.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using tressle::Str;

namespace {

// Longer paths fail in every call that takes them; refused before they cost
// a walk up their parts.
Error lengthCheck(const std::string& path) {
  if (path.size() <= pathMaxBytes()) return {};
  return Error::Format("path too long: {} bytes, the limit is {}", path.size(), pathMaxBytes());
}

// A leading "~" or "~/" is the home directory of the daemon's user. "~name"
// (another user's home) is refused: taken as a relative name it would be
// a directory of the working directory that nobody meant.
Result<std::string> homeExpand(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && !corvane::PathIsSeparator(path[1])) {
    size_t end = 1;
    while (end < path.size() && !corvane::PathIsSeparator(path[end])) ++end;
    return Fail(Error::Format("{} is not expanded: only a leading ~ or ~/ stands for the home directory",
                              path.substr(0, end)));
  }
  auto home = homeLookup();
  if (!home) return Fail(Error::Wrapf(home.error(), "resolve {}", path));
  return path.size() <= 2 ? *home : corvane::PathJoin(*home, path.substr(2));
}

}  // namespace

Result<std::string> pathAbsolute(const std::string& path) {
  auto abs = corvane::PathAbs(path);
  if (!abs) return abs;
  return corvane::PathClean(*abs);
}

// On a file system that honours letter case only the links are followed,
// which is all a canonical form needs there; on Windows the layer also
// writes each part as stored.
Result<std::string> pathCanonical(const std::string& path) { return corvane::PathResolve(path); }

std::string pathParent(const std::string& path) {
  const size_t root = corvane::PathRootLength(path);
  if (path.size() <= root) return path;
  size_t last = std::string::npos;
  for (size_t i = 0; i < path.size(); i++) {
    if (corvane::PathIsSeparator(path[i])) last = i;
  }
  if (last == std::string::npos) return root == 0 ? path : path.substr(0, root);
  if (last < root) return path.substr(0, root);
  return path.substr(0, last);
}

bool pathSame(std::string_view a, std::string_view b) { return corvane::PathSame(a, b); }

bool pathIsRoot(std::string_view path) {
  return !path.empty() && corvane::PathRootLength(path) == path.size();
}

Result<std::string> dirMatch(const std::string& path) {
  if (path.empty()) return Fail(Error::New("directory is required"));
  if (Error e = lengthCheck(path)) return Fail(e);
  auto expanded = homeExpand(path);
  if (!expanded) return Fail(expanded.error());
  auto abs = pathAbsolute(*expanded);
  if (!abs) return Fail(Error::Wrapf(abs.error(), "resolve {}", path));
  if (Error e = lengthCheck(*abs)) return Fail(e);
  std::string matched = existingResolve(*abs);
  // Every lookup matches the path asked for and each job's: tracing only.
  tressle::With(Str("scope", "dirMatch"), Str("path", path))
      .Dump("path normalised", Str("absolute", *abs), Str("matched", matched));
  return matched;
}

std::string existingResolve(const std::string& absolute) {
  const auto log = tressle::With(Str("scope", "existingResolve"), Str("path", absolute));
  std::string at = corvane::PathClean(absolute);
  std::deque<std::string> tail;  // the parts below `at` that did not resolve, in order
  Error first;                   // why the whole path did not resolve
  while (true) {
    auto resolved = pathCanonical(at);
    if (resolved) {
      std::string out = *resolved;
      for (const auto& part : tail) out = corvane::PathJoin(out, part);
      return out;
    }
    // One record for the whole walk up: a long missing tail must not make
    // one per part, each carrying the whole path.
    if (!first) {
      first = resolved.error();
      log.Debug("does not resolve, trying its parent", Str("at", at), tressle::Err(first));
    }
    std::string parent = pathParent(at);
    if (parent == at) {
      log.Warn("no part of the path exists, matching it by name", tressle::Err(first));
      return corvane::PathClean(absolute);
    }
    tail.emplace_front(corvane::PathBase(at));
    at = std::move(parent);
  }
}

Result<std::string> dirClean(const std::string& path) {
  const auto log = tressle::With(Str("scope", "dirClean"), Str("path", path));
  auto matched = dirMatch(path);
  if (!matched) return matched;
  auto info = corvane::PathStat(*matched);
  // The platform layer's error reads "stat <path>: <cause>" already.
  if (!info) return Fail(info.error());
  if (!info->IsDir()) {
    log.Debug("not a directory", Str("resolved", *matched), Str("mode", info->ModeText()));
    return Fail(Error::Format("not a directory: {}", *matched));
  }
  // The registry would hold the bytes while the store, the panel and the
  // log hold the U+FFFD spelling, so no later request could name the job.
  if (corvane::ValidUTF8(*matched) != *matched) {
    log.Debug("not valid UTF-8", Str("resolved", corvane::Quote(*matched)));
    return Fail(Error::Format("the directory's path is not valid UTF-8: {}", corvane::Quote(*matched)));
  }
  log.Debug("directory to clean resolved", Str("resolved", *matched));
  return matched;
}

std::string homeDir() {
  auto home = homeLookup();
  if (!home) {
    tressle::With(Str("scope", "homeDir"))
        .Error("cannot resolve the home directory, showing paths in full", tressle::Err(home.error()));
    return {};
  }
  return existingResolve(corvane::PathClean(*home));
}

std::string pathDisplay(std::string_view path, std::string_view home) { return homeShown(path, home); }

Error pathOpen(const std::string& path, std::chrono::milliseconds wait) {
  const auto log = tressle::With(Str("scope", "pathOpen"), Str("path", path), Str("os", platformName()));
  // The job's directory may have been replaced since it was added: a file,
  // or a link to one, would be handed to that file's own program.
  auto info = corvane::PathLstat(path);
  if (!info) return info.error();
  if (!info->IsDir()) {
    log.Debug("not a directory", Str("mode", info->ModeText()));
    return Error::Format("not a directory: {}", path);
  }
  if (Error e = desktopCheck()) {
    log.Debug("no desktop", tressle::Err(e));
    return e;
  }
  if (Error e = openerStart(path, wait)) return Error::Wrapf(e, "open {}", path);
  log.Info("handed the directory to the desktop shell");
  return {};
}

}  // namespace vantrel::daemon
