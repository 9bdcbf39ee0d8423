// A job's specification: the plain value record that says which directory
// is cleaned and how, its defaults and its validation.
//
// Spec is a value: copy it freely between threads; nothing in it is shared.
// specNew, validate and patternsValidate are pure apart from their DEBUG
// records; any thread may call them.
//
// JSON form: durations are integers of nanoseconds; a pattern list that was
// never set is written `null` and one set empty `[]`, and reading keeps the
// difference (both hold no patterns).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

struct Spec {
  std::string Path;                                  // the job's directory (its identity)
  std::optional<std::vector<std::string>> Includes;  // absent or empty: every path
  std::optional<std::vector<std::string>> Excludes;  // decided before the includes
  corvane::Duration ArchiveAfter{0};                 // zero: no archiving
  corvane::Duration DeleteAfter{0};
  corvane::Duration Period{0};  // "every" towards the operator
  bool Modtime = false;         // true: age by modification time, else access time
  int64_t KeepUnder = 0;        // size cap in bytes of the included files; zero: no cap
  bool Enabled = false;         // true: sweeps on its own period

  friend bool operator==(const Spec&, const Spec&) = default;
};

// The JSON form. from_json throws nlohmann::json::exception on a wrong
// shape (the nlohmann convention); use SpecFromJSON to get an error value.
void to_json(nlohmann::json& j, const Spec& s);
// The same keys in the order of the record (path first, enabled last).
void to_json(nlohmann::ordered_json& j, const Spec& s);
void from_json(const nlohmann::json& j, Spec& s);

nlohmann::json SpecToJSON(const Spec& s);
corvane::Result<Spec> SpecFromJSON(const nlohmann::json& j);

// The patterns of a list, absent read as none.
inline const std::vector<std::string>& patternsOf(const std::optional<std::vector<std::string>>& l) {
  static const std::vector<std::string> kNone;
  return l ? *l : kNone;
}

// The defaults of a new job on `path`: delete after 30 days, every hour,
// no archiving, aged by access time, stopped.
Spec specNew(const std::string& path);

// Nothing when the record is acceptable, else the first failing rule's
// error. The record is not changed. Its DEBUG records go to the job's log,
// or to `log` (a preview's, at DUMP).
corvane::Error validate(const Spec& s);
corvane::Error validate(const Spec& s, const tressle::Logger& log);

// Nothing when every pattern is well formed, else "pattern %q: %w" for the
// first malformed one.
corvane::Error patternsValidate(const std::vector<std::string>& patterns,
                                const tressle::Logger& log = tressle::Default());

}  // namespace vantrel::daemon
