#include "frandle/walk/walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvane/fs.h"

namespace frandle::walk {

namespace detail {
std::atomic<int> threadStartFailsAt{-1};
}  // namespace detail

namespace {

using corvane::Error;
using corvane::FileKind;

constexpr int kMaxAutoWorkers = 12;

// One directory identity in the chain of directories a task descends from,
// kept only when links are followed, to refuse entering a link that leads
// back to one of its own ancestors.
struct symNode {
  std::shared_ptr<const symNode> parent;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

bool chainHolds(const symNode* n, uint64_t dev, uint64_t ino) {
  for (; n != nullptr; n = n->parent.get()) {
    if (n->dev == dev && n->ino == ino) return true;
  }
  return false;
}

enum class rootKind : uint8_t { kDir = 0, kFile = 1, kBroken = 2 };

// One directory still to be read.
struct dirTask {
  std::string path;  // as the visitor sees it
  std::string abs;   // absolute, for file-system calls
  int depth = 0;
  std::shared_ptr<const symNode> symAncestors;
  uint64_t rootDev = 0;
  bool rootDevKnown = false;
  bool viaLink = false;  // reached by following a link
  rootKind kind = rootKind::kDir;  // meaningful for depth 0 only
  Error rootErr;
};

// A worker's own queue: the owner pushes and pops at the back, thieves take
// the oldest half from the front.
struct dirQueue {
  std::mutex mu;
  std::deque<std::unique_ptr<dirTask>> tasks;  // guarded by mu

  void push(std::unique_ptr<dirTask> t) {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(t));
  }
  std::unique_ptr<dirTask> pop() {
    std::lock_guard lock(mu);
    if (tasks.empty()) return nullptr;
    auto t = std::move(tasks.back());
    tasks.pop_back();
    return t;
  }
};

// Moves the oldest ceil(len/2) tasks of `victim` to the end of `thief`.
// Holds one queue's mutex at a time.
bool stealBatch(dirQueue& victim, dirQueue& thief) {
  std::vector<std::unique_ptr<dirTask>> batch;
  {
    std::lock_guard lock(victim.mu);
    const size_t n = (victim.tasks.size() + 1) / 2;
    if (n == 0) return false;
    batch.reserve(n);
    for (size_t i = 0; i < n; i++) batch.push_back(std::move(victim.tasks[i]));
    victim.tasks.erase(victim.tasks.begin(), victim.tasks.begin() + static_cast<ptrdiff_t>(n));
  }
  std::lock_guard lock(thief.mu);
  for (auto& t : batch) thief.tasks.push_back(std::move(t));
  return true;
}

struct coordinator {
  std::atomic<int64_t> active{0};  // workers that hold or seek work
  std::atomic<bool> quit{false};
  std::mutex mu;
  std::condition_variable cv;
  int64_t pushGen = 0;  // guarded by mu

  void notifyWork() {
    {
      std::lock_guard lock(mu);
      pushGen++;
    }
    cv.notify_all();
  }
  void requestQuit() {
    {
      std::lock_guard lock(mu);
      quit.store(true);
    }
    cv.notify_all();
  }
};

// The entries of one directory read: names NUL-separated, kinds alongside.
struct listing {
  std::string names;
  std::vector<corvane::DirEntryName> kinds;
};

class worker {
 public:
  worker(size_t index, std::vector<std::unique_ptr<dirQueue>>& queues, coordinator& co,
         const Options& opts, const Visitor& visitor)
      : index_(index), queues_(queues), co_(co), opts_(opts), visitor_(visitor) {}

  void run() {
    for (;;) {
      if (co_.quit.load()) return;
      auto task = queues_[index_]->pop();
      if (!task) task = steal();
      if (!task) {
        if (co_.active.fetch_sub(1) - 1 == 0) {
          co_.requestQuit();
          return;
        }
        task = park();
        if (!task) return;
      }
      if (process(*task)) {
        co_.requestQuit();
        return;
      }
    }
  }

  // Processes one task; true when the walk must quit.
  bool process(dirTask& t) {
    if (t.depth == 0) {
      switch (t.kind) {
        case rootKind::kFile:
          return visit(t.path, FileType::File, 0, {}) == WalkState::Quit;
        case rootKind::kBroken:
          return visit(t.path, FileType::Other, 0, t.rootErr) == WalkState::Quit;
        case rootKind::kDir: {
          const WalkState s = visit(t.path, FileType::Dir, 0, {});
          if (s == WalkState::Quit) return true;
          if (s == WalkState::Skip) return false;
          break;
        }
      }
    }
    // No new directory is started once the walk quits.
    if (co_.quit.load()) return false;
    if (opts_.OneFileSystem && t.depth > 0 && t.rootDevKnown) {
      auto st = corvane::PathStat(t.abs);
      if (st && st->dev != t.rootDev) return false;
    }

    // Listing buffers per recursion level: with one worker a child is
    // processed while its parent's listing is still being visited.
    if (level_ == listings_.size()) listings_.emplace_back();
    listing& l = listings_[level_];
    l.names.clear();
    l.kinds.clear();
    // A directory reached by listing is opened without following a link: one
    // swapped for a link after the listing is reported, not read through.
    const bool noFollow = t.depth > 0 && !t.viaLink;
    if (Error err = corvane::DirRead(t.abs, noFollow, l.names, l.kinds)) {
      return visit(t.path, FileType::Dir, t.depth, err) == WalkState::Quit;
    }

    std::shared_ptr<const symNode> chain = t.symAncestors;
    if (opts_.FollowSymlinks) {
      if (auto st = corvane::PathStat(t.abs)) {
        auto node = std::make_shared<symNode>();
        node->parent = t.symAncestors;
        node->dev = st->dev;
        node->ino = st->ino;
        chain = std::move(node);
      }
    }

    level_++;
    const bool quit = visitEntries(t, l, chain);
    level_--;
    co_.notifyWork();
    return quit;
  }

 private:
  WalkState visit(std::string_view path, FileType type, int depth, Error err) {
    entry_.Path = path;
    entry_.Type = type;
    entry_.Depth = depth;
    entry_.Err = std::move(err);
    return visitor_(entry_);
  }

  // Builds `buf` as `dir`, the separator and `name` (just the name for an
  // empty dir).
  static void join(std::string& buf, const std::string& dir, std::string_view name) {
    buf.assign(dir);
    if (!buf.empty() && !corvane::PathIsSeparator(buf.back())) buf.push_back(corvane::kPathSeparator);
    buf.append(name);
  }

  bool visitEntries(const dirTask& t, const listing& l,
                    const std::shared_ptr<const symNode>& chain) {
    const int depth = t.depth + 1;
    size_t off = 0;
    for (size_t i = 0; i < l.kinds.size(); i++) {
      const std::string_view name(l.names.data() + off);
      off += name.size() + 1;
      if (name.empty()) continue;
      if (!opts_.Hidden && name[0] == '.') continue;
      if (opts_.MaxDepth && *opts_.MaxDepth < depth) continue;

      join(pathBuf_, t.path, name);
      join(absBuf_, t.abs, name);

      FileKind kind = l.kinds[i].kind;
      int64_t size = -1;
      if (!l.kinds[i].typed) {
        // The listing gave no type: ask the file system.
        if (auto st = corvane::PathLstat(absBuf_)) {
          kind = st->kind;
          size = st->size;
        }
      }

      if (kind == FileKind::kDir) {
        const WalkState s = visit(pathBuf_, FileType::Dir, depth, {});
        if (s == WalkState::Quit) return true;
        if (s == WalkState::Skip) continue;
        if (descend(t, chain, depth)) return true;
        continue;
      }
      if (kind == FileKind::kSymlink) {
        if (!opts_.FollowSymlinks) {
          if (visit(pathBuf_, FileType::Symlink, depth, {}) == WalkState::Quit) return true;
          continue;
        }
        if (followLink(t, chain, depth)) return true;
        continue;
      }
      if (opts_.MaxFileSize > 0) {
        if (size < 0) {
          if (auto st = corvane::PathLstat(absBuf_)) size = st->size;
        }
        if (size > opts_.MaxFileSize) continue;
      }
      const FileType type = kind == FileKind::kRegular ? FileType::File : FileType::Other;
      if (visit(pathBuf_, type, depth, {}) == WalkState::Quit) return true;
    }
    return false;
  }

  // Makes a task of the directory whose paths are in the buffers; pushes it,
  // or processes it at once with a single worker. True to quit.
  bool descend(const dirTask& parent, const std::shared_ptr<const symNode>& chain, int depth,
               bool viaLink = false) {
    auto child = std::make_unique<dirTask>();
    child->viaLink = viaLink;
    child->path = pathBuf_;
    child->abs = absBuf_;
    child->depth = depth;
    child->symAncestors = chain;
    child->rootDev = parent.rootDev;
    child->rootDevKnown = parent.rootDevKnown;
    if (queues_.size() > 1) {
      queues_[index_]->push(std::move(child));
      return false;
    }
    return process(*child);
  }

  bool followLink(const dirTask& t, const std::shared_ptr<const symNode>& chain, int depth) {
    auto st = corvane::PathStat(absBuf_);
    if (!st) return visit(pathBuf_, FileType::Symlink, depth, st.error()) == WalkState::Quit;
    if (st->IsDir()) {
      const WalkState s = visit(pathBuf_, FileType::Dir, depth, {});
      if (s == WalkState::Quit) return true;
      if (s == WalkState::Skip) return false;
      // A link back to one of its own ancestors is visited once and not
      // entered, so a loop ends here.
      if (chainHolds(chain.get(), st->dev, st->ino)) return false;
      return descend(t, chain, depth, true);
    }
    if (opts_.MaxFileSize > 0 && st->size > opts_.MaxFileSize) return false;
    return visit(pathBuf_, FileType::File, depth, {}) == WalkState::Quit;
  }

  std::unique_ptr<dirTask> steal() {
    const size_t n = queues_.size();
    for (size_t i = 1; i < n; i++) {
      dirQueue& victim = *queues_[(index_ + i) % n];
      if (stealBatch(victim, *queues_[index_])) {
        if (auto t = queues_[index_]->pop()) return t;
      }
    }
    return nullptr;
  }

  // Waits for work or for the end of the walk; nullptr means end. A woken
  // worker counts itself active again before it looks for work, so that
  // while it holds a stolen task the count cannot reach zero and end the
  // walk with that task unread.
  std::unique_ptr<dirTask> park() {
    for (;;) {
      {
        std::unique_lock lock(co_.mu);
        const int64_t gen = co_.pushGen;
        co_.cv.wait(lock, [&] { return co_.quit.load() || co_.pushGen != gen; });
      }
      if (co_.quit.load()) return nullptr;
      co_.active.fetch_add(1);
      if (auto t = queues_[index_]->pop()) return t;
      if (auto t = steal()) return t;
      if (co_.active.fetch_sub(1) - 1 == 0) {
        co_.requestQuit();
        return nullptr;
      }
    }
  }

  const size_t index_;
  std::vector<std::unique_ptr<dirQueue>>& queues_;
  coordinator& co_;
  const Options& opts_;
  const Visitor& visitor_;
  std::string pathBuf_;  // visible path of the current entry
  std::string absBuf_;   // absolute path of the current entry
  Entry entry_;
  std::deque<listing> listings_;  // one per recursion level; stable addresses
  size_t level_ = 0;
};

std::unique_ptr<dirTask> rootTask(const std::string& r) {
  auto t = std::make_unique<dirTask>();
  t->path = r;
  t->depth = 0;
  const std::string examined = r.empty() ? std::string(".") : r;
  auto lst = corvane::PathLstat(examined);
  if (!lst) {
    t->kind = rootKind::kBroken;
    t->rootErr = lst.error();
    t->abs = examined;
    return t;
  }
  auto abs = corvane::PathAbs(examined);
  t->abs = abs ? *abs : examined;
  corvane::FileInfo info = *lst;
  if (lst->IsSymlink()) {
    auto st = corvane::PathStat(examined);
    if (!st) {
      t->kind = rootKind::kBroken;
      t->rootErr = st.error();
      return t;
    }
    info = *st;
  }
  if (info.IsDir()) {
    t->kind = rootKind::kDir;
    t->rootDev = info.dev;
    t->rootDevKnown = true;
  } else {
    t->kind = rootKind::kFile;
  }
  return t;
}

Error walkParallel(const std::vector<std::string>& roots, const Visitor& visitor,
                   const Options& opts, int n) {
  std::vector<std::unique_ptr<dirQueue>> queues;
  for (int i = 0; i < n; i++) queues.push_back(std::make_unique<dirQueue>());
  std::vector<std::unique_ptr<dirTask>> tasks;
  for (const auto& r : roots) tasks.push_back(rootTask(r));
  for (size_t i = tasks.size(); i-- > 0;) {
    queues[i % static_cast<size_t>(n)]->push(std::move(tasks[i]));
  }
  coordinator co;
  co.active.store(n);
  if (n == 1) {
    worker(0, queues, co, opts, visitor).run();
    return {};
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  Error startErr;
  for (int i = 0; i < n; i++) {
    try {
      if (detail::threadStartFailsAt.load() == i) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads.emplace_back([&, i] { worker(static_cast<size_t>(i), queues, co, opts, visitor).run(); });
    } catch (const std::system_error& e) {
      startErr = Error::Wrapf(corvane::ErrnoError(e.code().value()), "start walker thread {} of {}",
                              i + 1, n);
      break;
    }
  }
  // A walk short of a worker would never see its active count reach zero:
  // the workers that did start are told to quit (they finish the directory
  // they are in) and are waited for, and the walk ends with the error.
  if (startErr) co.requestQuit();
  for (auto& th : threads) th.join();
  return startErr;
}

// ---- Sorted walking ------------------------------------------------------------

struct sortItem {
  std::string path;
  int depth = 0;
  corvane::Time modtime;
  bool hasTime = false;
};

// Compares paths segment by segment at the separator, bytewise; a path
// whose segments run out first sorts first.
int comparePaths(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size() && j >= b.size()) return 0;
    if (i >= a.size()) return -1;
    if (j >= b.size()) return 1;
    size_t ie = a.find(corvane::kPathSeparator, i);
    if (ie == std::string_view::npos) ie = a.size();
    size_t je = b.find(corvane::kPathSeparator, j);
    if (je == std::string_view::npos) je = b.size();
    const int c = a.substr(i, ie - i).compare(b.substr(j, je - j));
    if (c != 0) return c < 0 ? -1 : 1;
    i = ie + 1;
    j = je + 1;
    if (ie == a.size()) i = a.size();
    if (je == b.size()) j = b.size();
  }
}

int compareItems(const sortItem& a, const sortItem& b, SortKind kind) {
  if (kind == SortKind::Path) return comparePaths(a.path, b.path);
  if (a.hasTime && b.hasTime) {
    if (a.modtime.Before(b.modtime)) return -1;
    if (b.modtime.Before(a.modtime)) return 1;
    return 0;
  }
  if (a.hasTime) return -1;
  if (b.hasTime) return 1;
  return 0;
}

// Collects the regular files of one root with a single worker; entries that
// carry an error go straight to the visitor. False when it answered Quit.
bool collect(const std::string& root, const Visitor& visitor, const Options& opts,
             std::vector<sortItem>& items) {
  Options one = opts;
  one.Sort = {};
  one.Threads = 1;
  bool quit = false;
  Visitor gather = [&](Entry& e) {
    if (e.Err) {
      if (visitor(e) == WalkState::Quit) {
        quit = true;
        return WalkState::Quit;
      }
      return WalkState::Continue;
    }
    if (e.Type != FileType::File) return WalkState::Continue;
    sortItem it;
    it.path.assign(e.Path);
    it.depth = e.Depth;
    if (opts.Sort.Kind == SortKind::Modified) {
      if (auto st = corvane::PathStat(it.path)) {
        it.modtime = st->mtime;
        it.hasTime = true;
      }
    }
    items.push_back(std::move(it));
    return WalkState::Continue;
  };
  walkParallel({root}, gather, one, 1);
  return !quit;
}

// Sorts stably and visits until the visitor quits. False on Quit.
bool visitSorted(std::vector<sortItem>& items, const Visitor& visitor, const SortConfig& sort) {
  std::stable_sort(items.begin(), items.end(), [&](const sortItem& a, const sortItem& b) {
    const int c = compareItems(a, b, sort.Kind);
    return sort.Reverse ? c > 0 : c < 0;
  });
  Entry e;
  for (const auto& it : items) {
    e.Path = it.path;
    e.Type = FileType::File;
    e.Depth = it.depth;
    e.Err = {};
    if (visitor(e) == WalkState::Quit) return false;
  }
  return true;
}

Error walkSorted(const std::vector<std::string>& roots, const Visitor& visitor,
                 const Options& opts) {
  std::vector<sortItem> items;
  if (opts.Sort.Kind == SortKind::Path && !opts.Sort.Reverse) {
    for (const auto& r : roots) {
      items.clear();
      if (!collect(r, visitor, opts, items)) return {};
      if (!visitSorted(items, visitor, opts.Sort)) return {};
    }
    return {};
  }
  for (const auto& r : roots) {
    if (!collect(r, visitor, opts, items)) return {};
  }
  visitSorted(items, visitor, opts.Sort);
  return {};
}

}  // namespace

int WorkerCount(int threads) {
  if (threads > 0) return threads;
  return std::clamp(corvane::ProcessorsUsable(), 1, kMaxAutoWorkers);
}

Error Walk(const std::vector<std::string>& roots, const Visitor& visitor, const Options& options) {
  const Options opts = options;
  if (roots.empty()) return {};
  if (opts.Sort.Kind != SortKind::None) return walkSorted(roots, visitor, opts);
  return walkParallel(roots, visitor, opts, WorkerCount(opts.Threads));
}

}  // namespace frandle::walk
