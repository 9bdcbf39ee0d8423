/*
 * Sends the same bytes to several outputs in turn, collecting failures as it goes and merging them
 * into one error at the end.
 */
#include "tressle/multiwriter.h"

namespace tressle {

corvane::Error joinErrors(const std::vector<corvane::Error>& errs) {
  std::string text;
  int n = 0;
  corvane::Error only;
  for (const auto& e : errs) {
    if (!e) continue;
    // n is still 0 at the first failure, so breaks come only between texts.
    if (n++) text += '\n';
    text += e.text();
    only = e;
  }
  if (n == 0) return {};
  // A lone failure is returned as it came, not rebuilt from its text.
  if (n == 1) return only;
  return corvane::Error::New(std::move(text));
}

WriteResult multiWriter::Write(std::string_view bytes) {
  std::vector<corvane::Error> errs;
  for (const auto& w : writers_) {
    const WriteResult r = w->Write(bytes);
    if (r.err) {
      errs.push_back(r.err);
    } else if (r.n != bytes.size()) {
      errs.push_back(corvane::Error::New("short write"));
    }
  }
  if (errs.empty()) return {bytes.size(), {}};
  return {0, joinErrors(errs)};
}

}  // namespace tressle
