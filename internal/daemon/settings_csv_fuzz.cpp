// Fuzz target for the one-record CSV reader and writer of pattern lists.
//
// Checks: no crash or sanitizer report on any text; a record that reads is
// written so that it reads back as the same fields (the one exception: a
// single empty field writes as an empty line, which reads as no fields, and
// a CR LF inside a field reads back as LF);
// the first bytes of the input, taken as fields, round-trip the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/settings.h"

namespace {

// A CR LF pair inside a quoted field is a line break, which reads as LF.
std::string lineBreaksRead(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\r' && i + 1 < f.size() && f[i + 1] == '\n') continue;
    out += f[i];
  }
  return out;
}

void roundTrip(const std::vector<std::string>& fields) {
  const std::string line = vantrel::daemon::patternsWrite(fields);
  std::optional<std::vector<std::string>> back;
  if (vantrel::daemon::patternsRead(back, line)) abort();
  std::vector<std::string> want;
  for (const std::string& f : fields) want.push_back(lineBreaksRead(f));
  if (want.size() == 1 && want[0].empty()) want.clear();
  if (*back != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = vantrel::daemon::csvRecordRead(text);
  if (r.has_value()) roundTrip(*r);
  // The input cut at NUL bytes, as a list of arbitrary fields.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t z = text.find('\0', start);
    fields.emplace_back(text.substr(start, z == std::string_view::npos ? std::string_view::npos : z - start));
    if (z == std::string_view::npos) break;
    start = z + 1;
  }
  roundTrip(fields);
  return 0;
}
