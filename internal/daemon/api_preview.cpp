// The preview route: what a sweep of the job would do now, with the settings
// of the form (saved or not), found without touching anything.
#include <memory>

#include "internal/daemon/api.h"
#include "internal/daemon/api_watch.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/sweep.h"
#include "tressle/level_pin.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using tressle::Str;

void previewAnswer(const httplib::Request& req, httplib::Response& w, const request& in, Daemon& d) {
  // What the preview logs is at DUMP (previewLog); its refusals are the
  // request's own record (responseError).
  const auto log = tressle::LevelPinned(tressle::With(Str("scope", "previewAnswer"), Str("path", in.Path)),
                                        tressle::kDump);
  auto job = d.lookup(in.Path);
  if (!job) {
    responseError(w, 400, job.error());
    return;
  }
  // Refused exactly as a save of the same form would be.
  const Spec current = (*job)->specCurrent();
  auto [spec, err] = settingsApply(current, in.Settings, previewLog(current.Path));
  if (err) {
    responseError(w, 400, err);
    return;
  }
  const clientWatch watch(req, d.ctx());
  const corvane::Stop stop = watch.stop().WithTimeout(kPreviewLimit);
  if (auto busy = (*job)->previewBegin(stop)) {
    log.Debug("preview refused", tressle::Err(busy));
    responseError(w, 409, busy);
    return;
  }
  const std::shared_ptr<instance> held = *job;
  const std::unique_ptr<instance, void (*)(instance*)> claim(held.get(),
                                                             [](instance* i) { i->previewEnd(); });
  auto preview = sweepPreview(stop, spec);
  if (!preview) {
    responseError(w, 400, preview.error());
    return;
  }
  nlohmann::ordered_json out = PreviewToJSON(*preview);
  out["path"] = held->path;
  responseJSON(w, 200, out);
}

}  // namespace vantrel::daemon
