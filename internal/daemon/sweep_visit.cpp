// The sweep's decisions per entry: selection by the patterns, aging, and the
// deletion or archiving of a file; and the walk of the archive.
#include <algorithm>
#include <cerrno>

#include "internal/daemon/sweep_patterns.h"
#include "internal/daemon/sweep_state.h"

namespace vantrel::daemon {

using corvane::Duration;
using corvane::Error;
using corvane::FileInfo;
using frandle::walk::WalkState;
using tressle::Bool;
using tressle::Err;
using tressle::Int;
using tressle::Secs;
using tressle::Str;

namespace {

// Permission of the directories made inside the archive.
constexpr uint32_t kArchiveDirPerm = 0750;

// Goes through patternsOf, as the matching in selects does, so both work from the same reading of
// the list.
bool listEmpty(const std::optional<std::vector<std::string>>& l) { return patternsOf(l).empty(); }

}  // namespace

// The order of the checks matters: the archive is ruled out first, then the path is made relative,
// then the patterns decide, and only an entry that passes all three reaches dirVisit or fileClean.
// An error is paired with Continue, while Skip is kept for the archive and for excluded entries.
std::pair<WalkState, Error> sweep::rootVisit(const std::string& path, const FileInfo& info) {
  const bool debug = log_.Enabled(tressle::kDebug);
  // Compared as plain text, so archive_ has to be spelled the way the walk spells its paths.
  // Without this branch, files already archived would be matched again as files of the tree and
  // moved one level deeper into the archive.
  if (!archive_.empty() && path == archive_) {
    if (debug) {
      log_.Debug("skipping the archive, it is walked on its own", Str("scope", "rootVisit"),
                 Str("path", path));
    }
    return {WalkState::Skip, Error()};
  }
  // Passed to relView as working storage, and kept in scope for as long as rel is used.
  std::string buf;
  auto rel = relView(path, buf);
  if (!rel) {
    if (debug) {
      log_.Debug("path is not under the job's directory", Str("scope", "rootVisit"),
                 Str("path", path), Str("root", root_), Err(rel.error()));
    }
    return {WalkState::Continue, rel.error()};
  }
  // Patterns see '/' between segments, whatever the platform's separator.
  std::string slashed;
  // This view may point into slashed, which is why slashed is declared outside the branch. With
  // '\' as separator, logs\a.txt is matched as logs/a.txt, while *rel keeps the platform's form
  // for fileClean to build the archive path from.
  std::string_view forPatterns = *rel;
  if constexpr (corvane::kPathSeparator != '/') {
    slashed.assign(*rel);
    std::replace(slashed.begin(), slashed.end(), corvane::kPathSeparator, '/');
    forPatterns = slashed;
  }
  const selection sel = selects(forPatterns);
  if (sel.err) {
    if (debug) {
      log_.Debug("patterns could not be read for the path", Str("scope", "rootVisit"),
                 Str("path", path), Str("rel", *rel), Err(sel.err));
    }
    return {WalkState::Continue, sel.err};
  }
  // Returning here means an excluded file is not even counted as seen, and an include naming
  // something below an excluded directory has no effect.
  if (sel.excluded) {
    if (debug) {
      log_.Debug("excluded by the job's patterns, not entered", Str("scope", "rootVisit"),
                 Str("path", path), Str("rel", *rel));
    }
    return {WalkState::Skip, Error()};
  }
  if (debug) {
    log_.Debug("patterns read", Str("scope", "rootVisit"), Str("path", path), Str("rel", *rel),
               Bool("included", sel.included), Bool("is_dir", info.IsDir()));
  }
  // A directory that no include names is still entered, because files below it are matched on
  // their own paths. The include result only decides whether the directory itself may be removed.
  if (info.IsDir()) {
    dirVisit(path, sel.included);
    return {WalkState::Continue, Error()};
  }
  return {WalkState::Continue, fileClean(path, *rel, info, sel.included)};
}

selection sweep::selects(std::string_view rel) {
  const bool debug = log_.Enabled(tressle::kDebug);
  selection out;
  const corvane::Result<bool> x = patternsMatch(patternsOf(spec_.Excludes), rel, log_);
  const bool excluded = x.value_or(false);
  const Error xerr = x ? Error() : x.error();
  if (excluded || xerr) {
    if (debug) {
      log_.Debug("excludes decided", Str("scope", "selects"), Str("rel", rel),
                 Bool("excluded", excluded), Err(xerr));
    }
    out.excluded = excluded;
    out.err = xerr;
    return out;
  }
  if (!listEmpty(spec_.Includes)) {
    const corvane::Result<bool> in = patternsMatch(patternsOf(spec_.Includes), rel, log_);
    const bool included = in.value_or(false);
    const Error ierr = in ? Error() : in.error();
    if (debug) {
      log_.Debug("includes decided", Str("scope", "selects"), Str("rel", rel),
                 Bool("included", included), Err(ierr));
    }
    out.included = included;
    out.err = ierr;
    return out;
  }
  if (debug) {
    log_.Debug("no includes set, every path is included", Str("scope", "selects"), Str("rel", rel));
  }
  out.included = true;
  return out;
}

void sweep::dirVisit(const std::string& path, bool included) {
  if (log_.Enabled(tressle::kDebug)) {
    log_.Debug("directory entered", Str("scope", "dirVisit"), Str("path", path),
               Bool("candidate_for_removal", included));
  }
  if (included) dirKeep(path);
}

// Splits on whether an archive is set: with one, a matched file is aged against ArchiveAfter and
// moved; without one, it is aged against DeleteAfter and removed. The result of that step is
// returned unchanged to the walk.
Error sweep::fileClean(const std::string& path, std::string_view rel, const FileInfo& info,
                       bool included) {
  const bool debug = log_.Enabled(tressle::kDebug);
  if (!included) {
    // Only Seen rises here, so Seen minus Matched is the number of files passed over by the
    // includes.
    count([](Tally& t) { t.Seen++; });
    if (debug) {
      log_.Debug("file left alone, no include names it", Str("scope", "fileClean"),
                 Str("path", path), Str("rel", rel),
                 tressle::Json("includes", spec_.Includes ? nlohmann::json(*spec_.Includes)
                                                          : nlohmann::json(nullptr)));
    }
    return Error();
  }
  // Seen and matched in one change: nothing reads the tally between them.
  count([](Tally& t) {
    t.Seen++;
    t.Matched++;
  });
  if (!archive_.empty()) {
    if (debug) {
      log_.Debug("file matched, aged against archive after", Str("scope", "fileClean"),
                 Str("path", path), Str("rel", rel));
    }
    return fileArchive(path, rel, info);
  }
  if (debug) {
    log_.Debug("file matched, aged against delete after", Str("scope", "fileClean"),
               Str("path", path), Str("rel", rel));
  }
  return fileDelete(path, info);
}

Duration sweep::age(const FileInfo& info) {
  // The times come from the status the walk obtained; a time in the future
  // gives a negative age.
  if (spec_.Modtime) {
    const Duration a = now_.Sub(info.mtime);
    if (log_.Enabled(tressle::kDebug)) {
      log_.Debug("aged by modification time", Str("scope", "age"), Str("name", info.name),
                 Secs("age_seconds", a));
    }
    return a;
  }
  // Reading a file can postpone its cleaning in this mode, as far as the file system records reads
  // at all; a mount with noatime does not.
  const Duration a = now_.Sub(info.atime);
  if (log_.Enabled(tressle::kDebug)) {
    log_.Debug("aged by access time", Str("scope", "age"), Str("name", info.name),
               Secs("age_seconds", a));
  }
  return a;
}

Error sweep::fileDelete(const std::string& path, const FileInfo& info, bool met) {
  const Duration a = age(info);
  if (a > spec_.DeleteAfter) {
    std::string buf;
    auto rel = relView(path, buf);
    if (!rel) return rel.error();
    if (rec_ == nullptr) {
      if (!fs_) return fs_.error();
      if (Error err = fs_->unlink(*rel, path)) return err;
    }
    // Bytes freed: none until the last name of a file of several goes.
    const int64_t freed = bytesFreed(info);
    if (rec_ != nullptr) {
      // A job that archives deletes only in the archive (see below).
      rec_->deleted(std::string(*rel), freed, false, !archive_.empty(), !met);
      if (met) previewGone(path);
    }
    log_.Info("file deleted", Str("scope", "fileDelete"), Str("path", path),
              Secs("age_seconds", a), Secs("delete_after_seconds", spec_.DeleteAfter),
              Int("bytes", info.size));
    count([&](Tally& t) {
      t.Deleted++;
      t.DeletedBytes += freed;
    });
    return Error();
  }
  if (log_.Enabled(tressle::kDebug)) {
    log_.Debug("file kept, younger than delete after", Str("scope", "fileDelete"),
               Str("path", path), Secs("age_seconds", a),
               Secs("delete_after_seconds", spec_.DeleteAfter));
  }
  // Without an archive this is a file of the tree; with one, a file of the
  // archive (the tree's files then go through fileArchive).
  if (spec_.KeepUnder > 0) capOffer(path, info, a, !archive_.empty());
  return Error();
}

Error sweep::fileArchive(const std::string& path, std::string_view rel, const FileInfo& info) {
  const Duration a = age(info);
  if (!(a > spec_.ArchiveAfter)) {
    if (log_.Enabled(tressle::kDebug)) {
      log_.Debug("file kept, younger than archive after", Str("scope", "fileArchive"),
                 Str("path", path), Secs("age_seconds", a),
                 Secs("archive_after_seconds", spec_.ArchiveAfter));
    }
    if (spec_.KeepUnder > 0) capOffer(path, info, a, false);
    return Error();
  }
  // The file keeps its place relative to the job's directory.
  const std::string wanted = corvane::PathJoin(archive_, rel);
  if (!fs_) return fs_.error();
  if (rec_ != nullptr) return movePreview(rel, info);
  auto srcRel = relToRoot(path);
  if (!srcRel) return srcRel.error();
  auto dstRel = relToRoot(wanted);
  if (!dstRel) return dstRel.error();
  const size_t slash = dstRel->rfind(corvane::kPathSeparator);
  if (slash != std::string::npos) {
    if (Error err = fs_->mkdirAll(std::string_view(*dstRel).substr(0, slash), kArchiveDirPerm)) {
      return err;
    }
  }
  auto took = fs_->renameFree(*srcRel, *dstRel);
  if (!took) return took.error();
  std::string target = wanted;
  if (*took != *dstRel) {
    // The archive already held a file at that path; the earlier copy stays
    // and this one sits beside it.
    target = corvane::PathJoin(root_, *took);
    log_.Info("archive already held the path, file archived beside it", Str("scope", "fileArchive"),
              Str("path", path), Str("wanted", wanted), Str("target", target));
  }
  log_.Info("file archived", Str("scope", "fileArchive"), Str("path", path), Str("target", target),
            Secs("age_seconds", a), Secs("archive_after_seconds", spec_.ArchiveAfter),
            Int("bytes", info.size));
  count([&](Tally& t) {
    t.Archived++;
    t.ArchivedBytes += info.size;
  });
  return Error();
}

Error sweep::archiveWalk(const corvane::Stop& stop, bool capOnly) {
  const auto log = log_.With(Str("scope", "archiveWalk"), Str("archive", archive_));
  auto st = corvane::PathStat(archive_);
  if (!st) {
    if (corvane::ErrnoOf(st.error()) == ENOENT) {
      log.Debug("nothing archived yet");
      return Error();
    }
    return Error::Wrapf(st.error().cause(), "stat {}", archive_);
  }
  // An archive reached through a link would lead moves and removals out of
  // the job's directory: it is refused like any other non-directory.
  if (st->IsDir()) {
    if (auto l = corvane::PathLstat(archive_); l && l->IsSymlink()) st = *l;
  }
  if (!st->IsDir()) {
    log.Debug("archive path is not a directory", Str("mode", st->ModeText()));
    return Error::Format("the archive is not a directory: {}", archive_);
  }
  // Patterns do not apply inside the archive, and its files are neither
  // seen nor matched; the archive itself is the walk's root, never a
  // candidate.
  return walk(stop, archive_, [&](const std::string& path, const FileInfo& info) {
    if (capOnly) return capRevisit(path, info, true);
    const bool debug = log.Enabled(tressle::kDebug);
    if (info.IsDir()) {
      if (debug) {
        log.Debug("archived directory kept as a candidate for removal once empty",
                  Str("path", path));
      }
      dirKeep(path);
      return std::pair{WalkState::Continue, Error()};
    }
    if (debug) log.Debug("archived file aged against delete after", Str("path", path));
    return std::pair{WalkState::Continue, fileDelete(path, info)};
  }, capOnly);
}

}  // namespace vantrel::daemon
