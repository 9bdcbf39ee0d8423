#include "internal/daemon/sweep_fs.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace vantrel::daemon {
namespace {

using corvane::DirHandle;
using corvane::Error;
using corvane::Result;

// How many numbered names a move into the archive tries beside a taken one.
constexpr int kFreeNameTries = 10000;

// How many directory handles one chain keeps open at most: the deepest ones.
// A thread keeps two chains, and a sweep runs up to 12 walker threads, with
// several sweeps at once; handles held per level of a deep tree would pass
// the process's limit on open files.
constexpr size_t kChainHandles = 8;

std::atomic<uint64_t> nextOwner{1};

// One directory of a chain: its handle while open, and its identity, kept
// once the handle is closed so that a reopen can tell whether the name still
// leads to the same directory.
struct level {
  DirHandle h;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool known = false;  // dev and ino were read from the handle before it closed
};

// The directories named by the leading components of `rel`, one level per
// component: levels[i] is the directory named by the first i+1 components.
// Only the deepest levels hold open handles (levels[lo] and below it); the
// shallower ones were closed to stay within kChainHandles.
struct chain {
  uint64_t owner = 0;  // the beneath these handles belong to; 0 = empty
  uint64_t pauses = 0;  // the owner's pauses when the chain was opened
  std::string rel;
  std::vector<level> levels;
  size_t lo = 0;  // levels[i] is open exactly when i >= lo
  uint64_t used = 0;

  bool holds(const DirHandle* h) const {
    if (h == nullptr) return false;
    for (const level& l : levels) {
      if (&l.h == h) return true;
    }
    return false;
  }
  void reset() {
    owner = 0;
    rel.clear();
    levels.clear();
    lo = 0;
  }
  // Keeps the first `n` levels.
  void truncate(size_t n) {
    if (levels.size() > n) levels.resize(n);
    lo = std::min(lo, levels.size());
  }
  size_t open() const { return levels.size() - lo; }
  // Closes the handle of `l`, first noting the identity of its directory
  // (which an open handle always names, whatever was renamed since).
  static void close(level& l) {
    if (!l.known && l.h.valid()) {
      if (auto st = l.h.Stat()) {
        l.dev = st->dev;
        l.ino = st->ino;
        l.known = true;
      }
    }
    l.h = DirHandle();
  }
  // Closes the shallowest open level.
  void closeShallowest() { close(levels[lo++]); }
};

// The calling thread's two most recent chains. Two, so that a move holds
// its source and target parents at once; chains, so that a walk moving from
// one directory to the next reopens only the components that differ.
struct threadCache {
  chain chains[2];
  uint64_t tick = 0;
};
thread_local threadCache tcache;

// The component of `rel` that starts at `i`, and the index after it (past
// its separator, or rel.size() + 1 at the end).
std::pair<std::string_view, size_t> componentAt(std::string_view rel, size_t i) {
  size_t j = rel.find(corvane::kPathSeparator, i);
  if (j == std::string_view::npos) j = rel.size();
  return {rel.substr(i, j - i), j + 1};
}

// The number of leading components `a` and `b` share.
size_t commonComponents(std::string_view a, std::string_view b) {
  size_t n = 0, i = 0;
  for (;;) {
    const size_t ea = a.find(corvane::kPathSeparator, i);
    const size_t eb = b.find(corvane::kPathSeparator, i);
    const std::string_view ca = a.substr(i, ea == std::string_view::npos ? std::string_view::npos : ea - i);
    const std::string_view cb = b.substr(i, eb == std::string_view::npos ? std::string_view::npos : eb - i);
    if (ca.empty() || ca != cb) return n;
    n++;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return n;
    i = ea + 1;
  }
}

// Splits "a/b/c" (at the platform's separator) into the parent "a/b" and
// the name "c".
std::pair<std::string_view, std::string_view> splitRel(std::string_view rel) {
  const size_t i = rel.rfind(corvane::kPathSeparator);
  if (i == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, i), rel.substr(i + 1)};
}

// The number of components of a non-empty relative path.
size_t components(std::string_view rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), corvane::kPathSeparator)) + 1;
}

// Closes the calling thread's cached handles of `owner` on the directory
// `rel` and every directory below it. Where a removed name stays until its
// last handle closes (Windows without POSIX-semantics deletion), a cached
// handle would keep a removed directory listed in its parent, which then
// could not be removed in the same sweep.
void forgetFrom(uint64_t owner, std::string_view rel) {
  const size_t n = components(rel);
  for (auto& c : tcache.chains) {
    if (c.owner != owner || commonComponents(c.rel, rel) < n) continue;
    c.truncate(n - 1);
    const size_t cut = n == 1 ? 0 : rel.rfind(corvane::kPathSeparator);
    c.rel.assign(rel.substr(0, cut));
  }
}

}  // namespace

struct beneath::state {
  DirHandle root;
  uint64_t id = 0;
  mutable std::atomic<uint64_t> pauses{0};
};

void beneath::pause() const { st_->pauses.fetch_add(1, std::memory_order_relaxed); }

std::string nameNumbered(std::string_view name, int n) {
  const size_t dot = name.rfind('.');
  const std::string num = std::to_string(n);
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) {
    return std::string(name) + "." + num;
  }
  return std::string(name.substr(0, dot)) + "." + num + std::string(name.substr(dot));
}

Result<beneath> beneath::open(const std::string& root) {
  auto h = DirHandle::Open(root);
  if (!h) return corvane::Fail(h.error());
  auto st = std::make_shared<state>();
  st->root = std::move(*h);
  st->id = nextOwner.fetch_add(1);
  return beneath(std::move(st), root);
}

void beneath::dropCache() {
  for (auto& c : tcache.chains) c.reset();
}

std::string beneath::shown(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string s = root_;
  if (s.empty() || s.back() != corvane::kPathSeparator) s.push_back(corvane::kPathSeparator);
  s.append(rel);
  return s;
}

Result<const DirHandle*> beneath::dir(std::string_view relDir, bool create, uint32_t perm,
                                      const DirHandle* keep) const {
  if (relDir.empty()) return &st_->root;
  threadCache& tc = tcache;
  // A chain opened before the last pause is opened again from the job's
  // directory (not the one holding `keep`, which this action opened).
  const uint64_t pauses = st_->pauses.load(std::memory_order_relaxed);
  for (auto& c : tc.chains) {
    if (c.owner == st_->id && c.pauses != pauses && !c.holds(keep)) c.reset();
  }
  for (auto& c : tc.chains) {
    if (c.owner == st_->id && c.rel == relDir && c.open() > 0) {
      c.used = ++tc.tick;
      return &c.levels.back().h;
    }
  }
  // Extend the chain sharing the most leading components (never the one
  // holding `keep`, which the caller still uses).
  chain* best = nullptr;
  size_t shared = 0;
  for (auto& c : tc.chains) {
    if (c.holds(keep)) continue;
    const size_t k = c.owner == st_->id ? commonComponents(c.rel, relDir) : 0;
    if (best == nullptr || k > shared || (k == shared && c.used < best->used)) {
      best = &c;
      shared = k;
    }
  }
  chain& c = *best;
  if (c.owner != st_->id) {
    c.reset();
    c.owner = st_->id;
    c.pauses = pauses;
  }
  c.truncate(shared);
  c.used = ++tc.tick;

  // Where the kept levels end in relDir.
  size_t i = 0;
  for (size_t k = 0; k < c.levels.size(); k++) i = componentAt(relDir, i).second;
  c.rel.assign(relDir.substr(0, i == 0 ? 0 : i - 1));

  // The open handles are always the deepest levels; when the deepest kept
  // level was closed, so were all above it. Reopen them from the job's
  // directory one component at a time without following links, and accept
  // each only when it is the very directory first opened at that level: a
  // directory renamed away, or swapped for another since, fails the action.
  if (!c.levels.empty() && c.open() == 0) {
    c.lo = 0;
    size_t at = 0;
    for (size_t k = 0; k < c.levels.size(); k++) {
      const auto [name, after] = componentAt(relDir, at);
      const std::string_view upto = relDir.substr(0, after - 1);
      const DirHandle& parent = k == 0 ? st_->root : c.levels[k - 1].h;
      auto next = parent.OpenAt(name);
      Error err;
      if (!next) {
        err = Error::Wrapf(next.error().cause(), "open {}", shown(upto));
      } else {
        auto st = next->Stat();
        level& l = c.levels[k];
        if (!st || !l.known || st->dev != l.dev || st->ino != l.ino) {
          err = Error::Wrapf(Error::New("the directory was moved or replaced during the sweep"),
                             "open {}", shown(upto));
        }
      }
      if (err) {
        // Close what was reopened; the identities stay, so a later call
        // meets the same check.
        for (size_t m = c.lo; m < k; m++) chain::close(c.levels[m]);
        c.lo = c.levels.size();
        return corvane::Fail(err);
      }
      c.levels[k].h = std::move(*next);
      if (k + 1 - c.lo > kChainHandles) c.closeShallowest();
      at = after;
    }
  }

  // Reach the rest one component at a time; a link or anything but a
  // directory on the way stops with an error.
  while (i <= relDir.size()) {
    const auto [name, after] = componentAt(relDir, i);
    const std::string_view upto = relDir.substr(0, after - 1);
    const DirHandle& at = c.levels.empty() ? st_->root : c.levels.back().h;
    auto next = at.OpenAt(name);
    if (!next && create && corvane::ErrnoOf(next.error()) == ENOENT) {
      Error mk = corvane::MkdirAt(at, name, perm, shown(upto));
      if (mk && corvane::ErrnoOf(mk) != EEXIST) {
        c.rel.assign(relDir.substr(0, i == 0 ? 0 : i - 1));
        return corvane::Fail(mk);
      }
      next = at.OpenAt(name);
    }
    if (!next) {
      c.rel.assign(relDir.substr(0, i == 0 ? 0 : i - 1));
      return corvane::Fail(Error::Wrapf(next.error().cause(), "open {}", shown(upto)));
    }
    c.levels.push_back(level{std::move(*next)});
    if (c.open() > kChainHandles) c.closeShallowest();
    i = after;
  }
  c.rel.assign(relDir);
  return &c.levels.back().h;
}

Result<corvane::FileInfo> beneath::lstat(std::string_view rel, std::string_view shownPath) const {
  auto [parent, name] = splitRel(rel);
  auto d = dir(parent, false, 0);
  if (!d) return corvane::Fail(d.error());
  return corvane::StatAt(**d, name, shownPath);
}

Error beneath::unlink(std::string_view rel, std::string_view shownPath) const {
  auto [parent, name] = splitRel(rel);
  auto d = dir(parent, false, 0);
  if (!d) return d.error();
  return corvane::UnlinkAt(**d, name, shownPath);
}

Error beneath::rmdir(std::string_view rel, std::string_view shownPath) const {
  forgetFrom(st_->id, rel);
  auto [parent, name] = splitRel(rel);
  auto d = dir(parent, false, 0);
  if (!d) return d.error();
  return corvane::RmdirAt(**d, name, shownPath);
}

corvane::EmptyAnswer beneath::empty(std::string_view rel, std::string_view shownPath) const {
  auto [parent, name] = splitRel(rel);
  auto d = dir(parent, false, 0);
  if (!d) {
    corvane::EmptyAnswer a;
    a.err = d.error();
    return a;
  }
  return corvane::DirEmptyAt(**d, name, shownPath);
}

Error beneath::mkdirAll(std::string_view relDir, uint32_t perm) const {
  auto d = dir(relDir, true, perm);
  return d ? Error() : d.error();
}

std::string beneath::freeName(std::string_view to) const {
  const auto taken = [&](std::string_view rel) {
    auto st = lstat(rel, rel);
    return st.has_value() || corvane::ErrnoOf(st.error()) != ENOENT;
  };
  if (!taken(to)) return std::string(to);
  auto [toParent, toName] = splitRel(to);
  for (int n = 1; n <= kFreeNameTries; n++) {
    std::string rel(toParent);
    if (!rel.empty()) rel.push_back(corvane::kPathSeparator);
    rel.append(nameNumbered(toName, n));
    if (!taken(rel)) return rel;
  }
  return std::string(to);
}

Result<std::string> beneath::renameFree(std::string_view from, std::string_view to) const {
  auto [fromParent, fromName] = splitRel(from);
  auto [toParent, toName] = splitRel(to);
  auto fd = dir(fromParent, false, 0);
  if (!fd) return corvane::Fail(fd.error());
  // The source's handle stays valid: the target is reached without it.
  auto td = dir(toParent, false, 0, *fd);
  if (!td) return corvane::Fail(td.error());
  const std::string fromShown = shown(from);
  Error err = corvane::RenameNoReplaceAt(**fd, fromName, **td, toName, fromShown, shown(to));
  if (!err) return std::string(to);
  if (corvane::ErrnoOf(err) != EEXIST) return corvane::Fail(err);
  // The archive already holds that path: never replace it, take a free name.
  for (int n = 1; n <= kFreeNameTries; n++) {
    const std::string name = nameNumbered(toName, n);
    std::string rel(toParent);
    if (!rel.empty()) rel.push_back(corvane::kPathSeparator);
    rel.append(name);
    err = corvane::RenameNoReplaceAt(**fd, fromName, **td, name, fromShown, shown(rel));
    if (!err) return rel;
    if (corvane::ErrnoOf(err) != EEXIST) return corvane::Fail(err);
  }
  return corvane::Fail(err);
}

}  // namespace vantrel::daemon
