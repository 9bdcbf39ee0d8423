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

std::atomic<uint64_t> nextOwner{1};

// The handles of one directory and of each of its ancestors below the root,
// in order: handles[i] is the directory named by the first i+1 components
// of `rel`.
struct chain {
  uint64_t owner = 0;  // the beneath these handles belong to; 0 = empty
  std::string rel;
  std::vector<DirHandle> handles;
  uint64_t used = 0;

  bool holds(const DirHandle* h) const {
    return !handles.empty() && h >= handles.data() && h < handles.data() + handles.size();
  }
  void reset() {
    owner = 0;
    rel.clear();
    handles.clear();
  }
};

// The calling thread's two most recent chains. Two, so that a move holds
// its source and target parents at once; chains, so that a walk moving from
// one directory to the next reopens only the components that differ.
struct threadCache {
  chain chains[2];
  uint64_t tick = 0;
};
thread_local threadCache tcache;

// The number of leading components `a` and `b` share.
size_t commonComponents(std::string_view a, std::string_view b) {
  size_t n = 0, i = 0;
  for (;;) {
    const size_t ea = a.find('/', i);
    const size_t eb = b.find('/', i);
    const std::string_view ca = a.substr(i, ea == std::string_view::npos ? std::string_view::npos : ea - i);
    const std::string_view cb = b.substr(i, eb == std::string_view::npos ? std::string_view::npos : eb - i);
    if (ca.empty() || ca != cb) return n;
    n++;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return n;
    i = ea + 1;
  }
}

// Splits "a/b/c" into the parent "a/b" and the name "c".
std::pair<std::string_view, std::string_view> splitRel(std::string_view rel) {
  const size_t i = rel.rfind('/');
  if (i == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, i), rel.substr(i + 1)};
}

}  // namespace

struct beneath::state {
  DirHandle root;
  uint64_t id = 0;
};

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
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(rel);
  return s;
}

Result<const DirHandle*> beneath::dir(std::string_view relDir, bool create, uint32_t perm,
                                      const DirHandle* keep) const {
  if (relDir.empty()) return &st_->root;
  threadCache& tc = tcache;
  for (auto& c : tc.chains) {
    if (c.owner == st_->id && c.rel == relDir) {
      c.used = ++tc.tick;
      return &c.handles.back();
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
  }
  c.handles.resize(std::min(shared, c.handles.size()));
  c.used = ++tc.tick;
  // Reach the rest one component at a time; a link or anything but a
  // directory on the way stops with an error.
  size_t i = 0;
  for (size_t k = 0; k < c.handles.size(); k++) {
    const size_t j = relDir.find('/', i);
    if (j == std::string_view::npos) {
      i = relDir.size() + 1;  // every component is held already
      break;
    }
    i = j + 1;
  }
  while (i <= relDir.size()) {
    size_t j = relDir.find('/', i);
    if (j == std::string_view::npos) j = relDir.size();
    const std::string_view name = relDir.substr(i, j - i);
    const std::string_view upto = relDir.substr(0, j);
    const DirHandle& at = c.handles.empty() ? st_->root : c.handles.back();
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
    c.handles.push_back(std::move(*next));
    i = j + 1;
  }
  c.rel.assign(relDir);
  return &c.handles.back();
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
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    err = corvane::RenameNoReplaceAt(**fd, fromName, **td, name, fromShown, shown(rel));
    if (!err) return rel;
    if (corvane::ErrnoOf(err) != EEXIST) return corvane::Fail(err);
  }
  return corvane::Fail(err);
}

}  // namespace vantrel::daemon
