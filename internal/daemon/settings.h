// The settings form: a job's settings as a flat table of texts, the way the
// control panel shows and edits them.
//
// Seven keys: includes, excludes (one comma-separated CSV line each),
// archive_after, delete_after, period (ISO 8601 durations such as P30D or
// PT1H; empty for zero), modtime ("true"/"false") and keep_under (a size
// with a decimal unit such as 500M or 1.5T; empty for no cap). `path` and
// `enabled` are not settings.
//
// Every function here is pure apart from its log records (settingsApply's at
// DEBUG, each value read at DUMP: a preview reads them at every pause in
// typing); any thread may call them. The key tables are built once, on first use, and never change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "internal/daemon/jobs.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

// Setting key to its text.
using Settings = std::map<std::string, std::string>;

// The table of a Spec: all seven keys.
Settings settings(const Spec& s);

// Reads the table into a copy of `s` (keys the table lacks keep their
// values) and validates the copy. On an unknown key or a value that does not
// read: (`s` unchanged, the error). Otherwise (the copy, validate's error);
// the caller takes the copy only when the error is empty.
// Its DEBUG records go to the job's log, or to `log` (a preview's, at DUMP).
std::pair<Spec, corvane::Error> settingsApply(const Spec& s, const Settings& table);
std::pair<Spec, corvane::Error> settingsApply(const Spec& s, const Settings& table, const tressle::Logger& log);

// An ISO 8601 duration into `field`; the empty text is zero. On failure the
// field is left as it was and the error is
// "%q is not an ISO 8601 duration such as P30D or PT20S: %w".
corvane::Error durationRead(corvane::Duration& field, std::string_view text);
// The written form: "" for zero, else days, hours, minutes and seconds
// ("P1DT12H", "PT1.5S"); weeks, months and years are never written.
std::string durationWrite(corvane::Duration d);

// The ISO 8601 duration parser alone: "-"? "P" (n Y|M|W|D)* ("T" (n H|M|S)*)?,
// a year 365 days, a month 730 hours; each part rounded to the nanosecond,
// halves away from zero. Errors: "unexpected input", "incomplete
// expression", the number reader's "parsing %q: invalid syntax", and an
// out-of-range error for anything beyond the signed 64-bit nanosecond range.
corvane::Result<corvane::Duration> isoDurationParse(std::string_view text);

// One CSV record into `field` (always set, to an empty list for the empty
// text); the CSV reader's error, if any.
corvane::Error patternsRead(std::optional<std::vector<std::string>>& field, std::string_view text);
// The list as one CSV line without its line end; "" for an empty list.
std::string patternsWrite(const std::vector<std::string>& patterns);

// The one-record CSV reader and writer behind the two above: ',' between
// fields, leading white space of each field dropped, strict quoting; only
// the first record is read.
corvane::Result<std::vector<std::string>> csvRecordRead(std::string_view text,
                                                        std::vector<std::string>* partial = nullptr);
std::string csvRecordWrite(const std::vector<std::string>& fields);

// The largest size cap: 1000P, 10^18 bytes.
inline constexpr int64_t kSizeMax = 1'000'000'000'000'000'000;

// A size in bytes: digits with an optional fraction, then an optional unit
// and an optional B: k, M, G, T, P (base 1000, either case), or the same
// followed by i (Ki, Mi, ..., base 1024); the empty text is no cap.
// Fractions of a byte are dropped. On failure `field` is left as it was and
// the error is "%q is not a size such as 500M, 20G or 1.5T", "%q is too
// large: a size is at most 1000P", or, for a size of no byte at all, "0
// would delete every file; leave it empty for no cap".
corvane::Error sizeRead(int64_t& field, std::string_view text);
// The written form: "" for zero, else the largest decimal unit up to T not
// above the size, with as many fraction digits as it needs ("500M", "1.5T",
// "999").
std::string sizeWrite(int64_t bytes);

// The boolean reader: 1 t T TRUE true True / 0 f F FALSE false False.
corvane::Result<bool> boolRead(std::string_view text);

}  // namespace vantrel::daemon
