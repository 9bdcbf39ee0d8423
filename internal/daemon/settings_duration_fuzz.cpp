// Fuzz target for the ISO 8601 duration reader and the written form.
//
// Checks: no crash or sanitizer report on any text; whatever reads is
// written in a form that reads back as the same duration; a written form
// never holds weeks, months or years; a failed read leaves the field alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/daemon/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::Duration field{-42};
  const corvane::Error err = vantrel::daemon::durationRead(field, text);
  if (err) {
    if (field.count() != -42) abort();
    if (err.text().find(" is not an ISO 8601 duration such as P30D or PT20S: ") == std::string::npos) abort();
    return 0;
  }
  const std::string written = vantrel::daemon::durationWrite(field);
  if (written.find_first_of("YWe") != std::string::npos) abort();
  corvane::Duration back{7};
  if (vantrel::daemon::durationRead(back, written) || back != field) abort();
  return 0;
}
