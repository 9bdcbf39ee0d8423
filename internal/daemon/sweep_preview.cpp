// The preview of a sweep: the sweep's own decisions with a recorder in place
// of its file operations.
#include "internal/daemon/sweep.h"
#include "internal/daemon/sweep_state.h"
#include "tressle/level_pin.h"

namespace vantrel::daemon {

namespace {

// The count and bytes cover every recorded action, while paths holds at most sweepRecorder::kFirst
// of them: 250 different files deleted give a count of 250 and 200 paths. Directories are recorded
// with 0 bytes, so their callers pass false and the key is left out.
nlohmann::ordered_json kindJSON(const sweepRecorder::Kind& k, bool bytes) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["count"] = k.Count;
  if (bytes) j["bytes"] = k.Bytes;
  j["paths"] = nlohmann::ordered_json::array();
  for (const auto& p : k.First) j["paths"].push_back(p);
  return j;
}

}  // namespace

tressle::Logger previewLog(const std::string& dir) {
  return tressle::LevelPinned(tressle::With(tressle::Str("dir", dir), tressle::Bool("preview", true)),
                              tressle::kDump);
}

corvane::Result<Preview> sweepPreview(const corvane::Stop& stop, const Spec& spec) {
  const tressle::Logger plog = previewLog(spec.Path);
  const auto log = plog.With(tressle::Str("scope", "sweepPreview"));
  auto root = rootResolve(spec.Path, plog);
  if (!root) return corvane::Fail(root.error());
  // Declared outside the block below because the sweep is given its address and must be destroyed
  // first.
  sweepRecorder rec;
  Preview out;
  {
    // The sweep's own records would read as if files were deleted: they
    // are kept at DUMP. The walk's threads have ended when clean returns.
    sweep s(plog, spec, *root, corvane::Time::Now(), nullptr, &rec);
    const corvane::Error err = s.clean(stop);
    out.Tally = s.tally();
    out.CutShort = stop.Raised();
    // Once stop is raised, an error from clean is dropped and the partial preview is returned with
    // CutShort set; without a stop, an error discards all that was recorded.
    if (err && !out.CutShort) return corvane::Fail(err);
  }
  out.Deleted = rec.deletedKind();
  out.Capped = rec.cappedKind();
  out.Archived = rec.archivedKind();
  out.ViaArchive = rec.viaArchiveKind();
  out.MovedDeleted = rec.movedDeleted();
  out.Dirs = rec.dirsKind();
  out.Later = rec.laterKind();
  out.DeleteAfter = spec.DeleteAfter;
  out.Passed = rec.passedKind();
  out.Jobs = rec.jobsKind();
  log.Debug("preview made", tressle::Int("deleted", out.Deleted.Count),
            tressle::Int("archived", out.Archived.Count), tressle::Int("dirs", out.Dirs.Count),
            tressle::Bool("cut_short", out.CutShort));
  return out;
}

nlohmann::ordered_json PreviewToJSON(const Preview& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["delete"] = kindJSON(p.Deleted, true);
  // The recorder adds a capped or in-archive file to the deleted kind as well, so capped and
  // via_archive are parts of delete and must not be added to it.
  j["capped"] = kindJSON(p.Capped, true);
  j["via_archive"] = kindJSON(p.ViaArchive, true);
  j["archive"] = kindJSON(p.Archived, true);
  j["moved_deleted"] = p.MovedDeleted;
  j["dirs"] = kindJSON(p.Dirs, false);
  j["dirs_later"] = kindJSON(p.Later, false);
  // Written as raw nanosecond ticks: 30 days goes out as 2592000000000000.
  j["delete_after"] = p.DeleteAfter.count();
  j["passed"] = kindJSON(p.Passed, false);
  j["jobs"] = kindJSON(p.Jobs, false);
  j["tally"] = p.Tally;
  j["cut_short"] = p.CutShort;
  return j;
}

}  // namespace vantrel::daemon
