// Tally: the counters of one sweep, and their JSON form.
//
// Every counter is a signed 64-bit integer starting at 0. The JSON object
// uses the keys seen, matched, archived, archived_bytes, deleted,
// deleted_bytes, dirs_removed, failures and capped; reading it accepts missing keys
// (left at 0) and fails on a key whose value is not an integer.
//
// A Tally is a plain value: copy it freely; guard a shared one yourself.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "corvane/error.h"

namespace vantrel::daemon {

struct Tally {
  int64_t Seen = 0;           // files reached outside the excludes (not the archive's)
  int64_t Matched = 0;        // of those, the files the includes select
  int64_t Archived = 0;       // files moved into the archive
  int64_t ArchivedBytes = 0;  // their sizes, summed
  int64_t Deleted = 0;        // files deleted, in the tree or in the archive
  int64_t DeletedBytes = 0;   // their sizes, summed
  int64_t DirsRemoved = 0;    // empty directories removed
  int64_t Failures = 0;       // entries or directories that could not be cleaned
  int64_t Capped = 0;         // of the deleted, those deleted to keep the job under its size cap

  // Adds every counter of `o` to this one.
  Tally& operator+=(const Tally& o);
  friend bool operator==(const Tally&, const Tally&) = default;
};

// nlohmann conversions (found by argument-dependent lookup); the ordered
// form keeps the keys in the order of the record.
void to_json(nlohmann::json& j, const Tally& t);
void to_json(nlohmann::ordered_json& j, const Tally& t);
// Throws nlohmann::json::exception on a malformed object; use TallyFromJson
// where exceptions must not escape.
void from_json(const nlohmann::json& j, Tally& t);
void from_json(const nlohmann::ordered_json& j, Tally& t);

// The JSON object of `t`.
nlohmann::json TallyToJson(const Tally& t);
// Reads a Tally from a JSON object, without throwing.
corvane::Result<Tally> TallyFromJson(const nlohmann::json& j);

}  // namespace vantrel::daemon
