// The sweep driver: sweepRun, rootResolve, the phases (clean) and the walks.
#include "internal/daemon/sweep.h"

#include <cerrno>

#include "internal/daemon/sweep_refuse.h"
#include "internal/daemon/sweep_state.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::FileInfo;
using corvane::Result;
using frandle::walk::WalkState;
using tressle::Bool;
using tressle::Err;
using tressle::Int;
using tressle::Secs;
using tressle::Str;

namespace {

constexpr const char* kPathGuidance =
    "the file is left where it is and tried again on the next sweep; a file another program "
    "holds open is cleaned once it lets go";

// An absent list becomes JSON null and an empty one becomes [], so the log lines keep the two
// apart.
nlohmann::json listJson(const std::optional<std::vector<std::string>>& l) {
  if (!l) return nullptr;
  return nlohmann::json(*l);
}

}  // namespace

// Links are resolved before the stat, so the directory check and everything after it concern the
// real path. A path that is missing, unreadable or not a directory ends here as an error, before a
// sweep object exists.
Result<std::string> rootResolve(const std::string& path, const tressle::Logger& base) {
  const auto log = base.With(Str("scope", "rootResolve"), Str("path", path));
  auto resolved = corvane::PathResolve(path);
  if (!resolved) return corvane::Fail(Error::Wrapf(resolved.error(), "resolve {}", path));
  log.Debug("path resolved", Str("root", *resolved), Bool("through_link", *resolved != path));
  auto st = corvane::PathStat(*resolved);
  if (!st) return corvane::Fail(Error::Wrapf(st.error().cause(), "stat {}", *resolved));
  if (!st->IsDir()) {
    log.Debug("resolved path is not a directory", Str("root", *resolved),
              Str("mode", st->ModeText()));
    return corvane::Fail(Error::Format("not a directory: {}", *resolved));
  }
  return *resolved;
}

// The tally is returned beside the error, not instead of it: a sweep that was stopped or failed
// halfway still reports what it had done. Only a directory that does not resolve gives an empty
// tally without a sweep having started.
std::pair<Tally, Error> sweepRun(const corvane::Stop& stop, const tressle::Logger& log,
                                 const Spec& spec, std::shared_ptr<sweepProgress> progress) {
  const auto slog = log.With(Str("scope", "sweepRun"));
  slog.Debug("sweep requested", Str("path", spec.Path), tressle::Json("includes", listJson(spec.Includes)),
             tressle::Json("excludes", listJson(spec.Excludes)),
             Secs("archive_after_seconds", spec.ArchiveAfter),
             Secs("delete_after_seconds", spec.DeleteAfter), Bool("modtime", spec.Modtime));
  auto root = rootResolve(spec.Path);
  if (!root) {
    slog.Debug("directory does not resolve, nothing swept", Str("path", spec.Path),
               Err(root.error()));
    return {Tally{}, root.error()};
  }
  // One clock reading serves the whole sweep: it is handed to the progress as the start, and
  // took_seconds below is measured from it.
  sweep s(log, spec, *root, corvane::Time::Now(), std::move(progress));
  slog.Info("sweep started", Str("root", s.root()), Str("archive", s.archive()),
            tressle::Json("includes", listJson(spec.Includes)),
            tressle::Json("excludes", listJson(spec.Excludes)),
            Secs("archive_after_seconds", spec.ArchiveAfter),
            Secs("delete_after_seconds", spec.DeleteAfter), Bool("modtime", spec.Modtime),
            Int("keep_under_bytes", spec.KeepUnder));
  Error err = s.clean(stop);
  const Tally t = s.tally();
  slog.Info("sweep finished", Int("seen", t.Seen), Int("matched", t.Matched),
            Int("archived", t.Archived), Int("archived_bytes", t.ArchivedBytes),
            Int("deleted", t.Deleted), Int("deleted_bytes", t.DeletedBytes),
            Int("dirs_removed", t.DirsRemoved), Int("failures", t.Failures),
            Int("capped", t.Capped), Secs("took_seconds", corvane::Time::Now().Sub(s.now())),
            Bool("stopped_early", static_cast<bool>(err)));
  return {t, err};
}

// Members are initialised in the order the class declares them, so spec_ and root_ must stay
// declared ahead of archive_, fs_ and own_, which are computed from them. A failure to open the
// root is not reported here: it stays in fs_ until clean returns it. Without a caller's progress
// the sweep makes its own, so progress_ is never null afterwards.
sweep::sweep(tressle::Logger log, Spec spec, std::string root, corvane::Time now,
             std::shared_ptr<sweepProgress> progress, sweepRecorder* rec)
    : log_(std::move(log)),
      spec_(std::move(spec)),
      root_(std::move(root)),
      archive_(spec_.ArchiveAfter > corvane::Duration::zero() ? corvane::PathJoin(root_, "archive")
                                                              : std::string()),
      now_(now),
      fs_(beneath::open(root_)),
      own_(ownState::resolve(ownDirs(), jobDirs(), root_)),
      progress_(progress ? std::move(progress) : std::make_shared<sweepProgress>()),
      rec_(rec) {
  progress_->begin(now_);
  progress_->stageSet(SweepStage::Walk);
}

sweep::~sweep() {
  // The walks may have run on this thread (a single worker walks inline).
  beneath::dropCache();
}

Tally sweep::tally() const { return progress_->tally(); }

// Gives a copy made under the lock, so the caller can go through it without holding mu_.
std::vector<std::string> sweep::dirs() const {
  std::lock_guard lock(mu_);
  return dirs_;
}

// The usual case is a plain prefix cut: with root /srv/a, the path /srv/a/b/c gives b/c. The
// separator test keeps the sibling /srv/ab from passing as a child of /srv/a.
Result<std::string> sweep::relToRoot(const std::string& path) const {
  // The walker's paths are the root, a separator and the names below it.
  if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
      (path[root_.size()] == corvane::kPathSeparator || root_ == "/")) {
    // The root / already ends in its separator, so /x is cut at 1; for /srv/a the cut falls at 7,
    // one past the separator.
    const size_t from = root_ == "/" ? 1 : root_.size() + 1;
    return path.substr(from);
  }
  auto rel = corvane::PathRel(root_, path);
  if (!rel) return rel;
  // The root itself and whatever lies outside it are refused, so a caller never gets a relative
  // path that climbs out. A name such as "..x" still passes, because only ".." alone or followed
  // by a slash is matched.
  if (*rel == "." || *rel == ".." || rel->starts_with("../")) {
    return corvane::Fail(Error::Format("Rel: {} is not below {}", path, root_));
  }
  return rel;
}

// Spares a string copy for each entry: the view points into `path`, or into `buf` when the slower
// relToRoot was needed, so both must outlive it. A root of / takes the slower way.
Result<std::string_view> sweep::relView(const std::string& path, std::string& buf) const {
  if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
      path[root_.size()] == corvane::kPathSeparator && root_ != "/") {
    return std::string_view(path).substr(root_.size() + 1);
  }
  auto rel = relToRoot(path);
  if (!rel) return corvane::Fail(rel.error());
  buf = std::move(*rel);
  return std::string_view(buf);
}

// Refusals come first, while nothing has been touched; then the root walk, the archive walk, the
// size cap and the empty directories, in that order. An error or a raised stop ends the sweep
// between phases, so no later phase starts on a half-finished one.
Error sweep::clean(const corvane::Stop& stop) {
  const auto log = log_.With(Str("scope", "clean"));
  // The open's error already names the directory: "open <root>: <cause>".
  if (!fs_) return fs_.error();
  // A job stored before the rule, or whose directory has become a link
  // into a system tree: the run fails naming why, and nothing is touched.
  if (Error refused = dirRefusal(root_, homeResolved())) {
    log.Debug("the job's directory is refused, nothing swept", Str("root", root_), Err(refused));
    return refused;
  }
  // An archive that another job holds (or vantrel's own state): the moves
  // would hand this job's files to it and its walk would clean that job's
  // tree by this job's rules.
  if (!archive_.empty()) {
    // An archive that cannot be stat'd, for instance because it does not exist yet, is no reason
    // to refuse and the sweep goes on.
    auto st = fs_->lstat("archive", archive_);
    if (st && st->IsDir() && ownPassed(archive_, "archive", *st)) {
      return Error::Format("nothing swept: the archive {} is another job's directory or vantrel's own state",
                           archive_);
    }
  }
  if (auto held = own_.rootHeld(root_)) {
    log.Warn("the job's directory is vantrel's own state, nothing swept", Str("root", root_),
             Str("own", *held),
             Str("guidance",
                 "the log spool and the store's data are never cleaned; point the job at a directory "
                 "that does not lie in them"));
    if (rec_ != nullptr) rec_->passed(".");
    // Unlike the refusals above, this ends without an error: the run counts as finished, with
    // nothing swept.
    return Error();
  }

  log.Debug("walking the directory", Str("root", root_));
  Error err = walk(stop, root_, [this](const std::string& path, const FileInfo& info) {
    return rootVisit(path, info);
  });
  if (err) {
    log.Debug("directory walk stopped the sweep", Str("root", root_), Err(err));
    return err;
  }
  log.Debug("directory walked", Bool("archive_walk_next", !archive_.empty()));

  if (!archive_.empty()) {
    progress_->stageSet(SweepStage::ArchiveWalk);
    pause();
    err = archiveWalk(stop);
    if (err) {
      log.Debug("archive walk stopped the sweep", Str("archive", archive_), Err(err));
      return err;
    }
    // Checked apart from err, so that a stop raised during the archive walk still keeps the size
    // cap from starting.
    if (stop.Raised()) {
      log.Debug("archive walk stopped the sweep", Str("archive", archive_), Err(stop.Reason()));
      return stop.Reason();
    }
  }

  // The cap's deletions may empty directories, so they come first.
  capCut(stop);
  // capCut hands back no error here, so the stop itself is asked whether the cap was cut short.
  if (stop.Raised()) {
    log.Debug("size cap stopped the sweep", Err(stop.Reason()));
    return stop.Reason();
  }

  progress_->stageSet(SweepStage::Directories);
  pause();

  log.Debug("removing empty directories", Int("candidates", static_cast<int64_t>(dirs().size())));
  dirsRemove(stop);

  log.Debug("sweep phases done", Bool("cancelled", stop.Raised()));
  return stop.Raised() ? stop.Reason() : Error();
}

// Used for walks of the root and of other trees; the visitor decides what happens to an entry.
// With `quiet`, entries are not reported to the recorder and their errors are neither warned about
// nor counted as failures.
Error sweep::walk(const corvane::Stop& stop, const std::string& walkRoot,
                  const sweepVisitor& visitor, bool quiet) {
  const auto log = log_.With(Str("scope", "walk"), Str("walk_root", walkRoot));
  log.Debug("walk started");
  frandle::walk::Options opts;
  opts.Hidden = true;
  // The walker's ignore rules are switched off, so that an ignore file lying in the tree does not
  // decide what gets swept.
  opts.NoIgnoreDot = true;
  opts.NoIgnoreExclude = true;
  opts.NoIgnoreParent = true;
  opts.NoIgnoreVcs = true;
  Error werr = frandle::walk::Walk(
      {walkRoot},
      [&](frandle::walk::Entry& e) {
        // Quitting here only ends the walk; the return at the bottom turns the raised stop into an
        // error for the caller.
        if (stop.Raised()) return WalkState::Quit;
        // The walk's root is neither judged, counted nor made a candidate.
        if (e.Depth == 0) return WalkState::Continue;
        const std::string path = corvane::PathClean(e.Path);
        if (rec_ != nullptr && !quiet) previewMet(path);
        // An entry's error is logged and counted, but the walk goes on with the returned state, so
        // one unreadable file does not end the sweep.
        auto [state, err] = entryVisit(path, e.Err, visitor);
        if (err && quiet) {
          log.Debug("entry not read again", Str("path", path), Err(err));
        } else if (err) {
          log.Warn("path not cleaned", Str("path", path), Err(err), Str("guidance", kPathGuidance));
          count([](Tally& t) { t.Failures++; });
        }
        return state;
      },
      opts);
  if (werr) return Error::Wrapf(werr, "walk {}", walkRoot);
  log.Debug("walk finished", Bool("cancelled", stop.Raised()));
  return stop.Raised() ? stop.Reason() : Error();
}

// The filter in front of every visitor: it drops unreadable entries, links, special files and
// directories held by others, in that order, so a visitor sees only regular files and directories.
// Errors come back with Continue, which leaves the rest of the walk running.
std::pair<WalkState, Error> sweep::entryVisit(const std::string& path, const Error& walkErr,
                                              const sweepVisitor& visitor) {
  // Asked once per entry, so that the log fields are not built for each file when debug logging is
  // off.
  const bool debug = log_.Enabled(tressle::kDebug);
  if (walkErr) {
    if (debug) {
      log_.Debug("walker could not read the entry", Str("scope", "entryVisit"), Str("path", path),
                 Err(walkErr));
    }
    return {WalkState::Continue, Error::Wrap(walkErr, "read")};
  }
  // Must stay in scope as long as `rel`, which may point into it.
  std::string buf;
  auto rel = relView(path, buf);
  if (!rel) return {WalkState::Continue, rel.error()};
  // The entry is looked up by its path relative to the opened root, and links are not followed, so
  // the checks below judge the link and not its target.
  auto info = fs_ ? fs_->lstat(*rel, path) : corvane::Result<FileInfo>(corvane::Fail(fs_.error()));
  if (!info) {
    if (debug) {
      log_.Debug("entry could not be stat'd", Str("scope", "entryVisit"), Str("path", path),
                 Err(info.error()));
    }
    return {WalkState::Continue, info.error()};
  }
  if (info->IsSymlink()) {
    if (debug) log_.Debug("skipping link", Str("scope", "entryVisit"), Str("path", path));
    return {WalkState::Continue, Error()};
  }
  // A socket, pipe or device node belongs to whatever made it (a live
  // service's socket is often months old by its times): like a link, it is
  // never archived, deleted, counted or made a candidate.
  if (!info->IsDir() && !info->IsRegular()) {
    if (debug) {
      log_.Debug("skipping a special file", Str("scope", "entryVisit"), Str("path", path),
                 Str("mode", info->ModeText()));
    }
    return {WalkState::Continue, Error()};
  }
  // Before any walk's own rules: not even the size cap's walks enter it.
  if (info->IsDir() && ownPassed(path, *rel, *info)) return {WalkState::Skip, Error()};
  if (debug) {
    log_.Debug("entry reached", Str("scope", "entryVisit"), Str("path", path),
               Bool("is_dir", info->IsDir()), Int("bytes", info->size));
  }
  return visitor(path, *info);
}

}  // namespace vantrel::daemon
