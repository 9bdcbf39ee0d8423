#include "internal/daemon/sweep_fs.h"

#include <atomic>
#include <cerrno>

namespace vantrel::daemon {
namespace {

using corvane::DirHandle;
using corvane::Error;
using corvane::Result;

// How many numbered names a move into the archive tries beside a taken one.
constexpr int kFreeNameTries = 10000;

std::atomic<uint64_t> nextOwner{1};

struct cacheSlot {
  uint64_t owner = 0;  // the beneath this handle belongs to; 0 = empty
  std::string rel;
  DirHandle h;
  uint64_t used = 0;
};

// The calling thread's last two parent handles.
struct threadCache {
  cacheSlot slots[2];
  uint64_t tick = 0;
};
thread_local threadCache tcache;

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
  for (auto& s : tcache.slots) {
    s.owner = 0;
    s.rel.clear();
    s.h = DirHandle();
  }
}

std::string beneath::shown(std::string_view rel) const {
  if (rel.empty()) return root_;
  std::string s = root_;
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(rel);
  return s;
}

Result<const DirHandle*> beneath::dir(std::string_view relDir, bool create, uint32_t perm) const {
  if (relDir.empty()) return &st_->root;
  threadCache& c = tcache;
  for (auto& s : c.slots) {
    if (s.owner == st_->id && s.rel == relDir) {
      s.used = ++c.tick;
      return &s.h;
    }
  }
  // Reach the directory from the root one component at a time; a link or
  // anything but a directory on the way stops the walk with an error.
  DirHandle cur;
  const DirHandle* at = &st_->root;
  size_t i = 0;
  while (i <= relDir.size()) {
    size_t j = relDir.find('/', i);
    if (j == std::string_view::npos) j = relDir.size();
    const std::string_view name = relDir.substr(i, j - i);
    const std::string_view upto = relDir.substr(0, j);
    auto next = at->OpenAt(name);
    if (!next && create && corvane::ErrnoOf(next.error()) == ENOENT) {
      Error mk = corvane::MkdirAt(*at, name, perm, shown(upto));
      if (mk && corvane::ErrnoOf(mk) != EEXIST) return corvane::Fail(mk);
      next = at->OpenAt(name);
    }
    if (!next) return corvane::Fail(Error::Wrapf(next.error().cause(), "open {}", shown(upto)));
    cur = std::move(*next);
    at = &cur;
    i = j + 1;
  }
  cacheSlot& victim = c.slots[0].used <= c.slots[1].used ? c.slots[0] : c.slots[1];
  victim.owner = st_->id;
  victim.rel.assign(relDir);
  victim.h = std::move(cur);
  victim.used = ++c.tick;
  return &victim.h;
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
  // Two slots: the second lookup never evicts the handle the first returned.
  auto fd = dir(fromParent, false, 0);
  if (!fd) return corvane::Fail(fd.error());
  auto td = dir(toParent, false, 0);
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
