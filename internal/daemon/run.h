// Runs: one record per sweep of a job, from the moment it is asked for
// until it is settled.
//
// A run is made "queued" (newRun), marked "running" when the job's instance
// claims it, and settled "done" or "failed" when its sweep ends. The
// instance holds the runs of this daemon's life in a list, oldest first: all
// queued and running ones and the 20 finished ones made last
// (runsKeepRecent). The operations on that list are members of the
// instance (instance.h); this header holds the record, its states, its JSON
// form and the helpers that need no instance.
//
// JSON form: one object with the keys id, path, state, queued, started,
// ended, error, tally and progress, in that order, all always present
// (progress is null unless the run is running and its sweep has begun). Instants are
// RFC 3339 texts with the fraction only when there is one and the instant's
// own offset; an unset instant is the zero instant "0001-01-01T00:00:00Z".
//
// Run is a plain value; copy it freely. A held run (shared by the instance's
// list and its task) is guarded by the instance's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "internal/daemon/sweep_progress.h"
#include "internal/daemon/tally.h"

namespace vantrel::daemon {

// The state of a run; its text form is "queued", "running", "done" or
// "failed".
enum class RunState { Queued, Running, Done, Failed };

std::string_view RunStateText(RunState s);
// The state named by `text`; fails on any other text.
corvane::Result<RunState> RunStateParse(std::string_view text);

void to_json(nlohmann::json& j, RunState s);
void to_json(nlohmann::ordered_json& j, RunState s);
// Throws nlohmann::json::exception on an unknown state.
void from_json(const nlohmann::json& j, RunState& s);
void from_json(const nlohmann::ordered_json& j, RunState& s);

// The alphabet of run IDs, and their length.
inline constexpr std::string_view kRunIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr size_t kRunIDLength = 26;
// Finished runs an instance keeps in memory.
inline constexpr size_t kRunsKeep = 20;
// Runs given by one listing.
inline constexpr int64_t kRunListLimit = 100;

struct Run {
  std::string ID;                     // 26 characters of kRunIDAlphabet
  std::string Path;                   // the job's directory, as the instance holds it
  RunState State = RunState::Queued;  //
  corvane::Time Queued;               // when the run was made; strictly increasing per instance
  corvane::Time Started;              // when the instance claimed it; zero before
  corvane::Time Ended;                // when it was settled; zero before
  std::string Err;                    // the sweep's error text when it failed
  vantrel::daemon::Tally Tally;       // the sweep's counters; zero until settled, so far while running
  std::optional<Progress> Live;       // while running: the sweep's stage, time and counters so far

  // "done" or "failed".
  bool finished() const { return State == RunState::Done || State == RunState::Failed; }
};

// The ordered form keeps the keys in the order above (and the tally's keys
// in the order of its record); the plain form has the same keys, sorted.
void to_json(nlohmann::json& j, const Run& r);
void to_json(nlohmann::ordered_json& j, const Run& r);
// Throws nlohmann::json::exception on a wrong shape; use RunFromJSON where
// exceptions must not escape.
void from_json(const nlohmann::json& j, Run& r);
void from_json(const nlohmann::ordered_json& j, Run& r);

nlohmann::ordered_json RunToJSON(const Run& r);
corvane::Result<Run> RunFromJSON(const nlohmann::json& j);

// A new queued run of `dir`, made now, with an ID from the operating
// system's cryptographic random source. Its Queued is at least 1
// microsecond after `previous` (the Queued of the run made before it; the
// zero instant when there is none), even when the clock went back.
// Any thread may call it.
Run newRun(const std::string& dir, const corvane::Time& previous);

// Held runs: shared between the instance's list and the task that executes
// one of them, so trimming never frees a run that is still being settled.
using heldRun = std::shared_ptr<Run>;

// The list without its oldest finished runs beyond kRunsKeep: every
// unfinished run and the last kRunsKeep finished ones stay, in order.
// The caller guards the runs it hands over.
std::vector<heldRun> runsKeepRecent(std::vector<heldRun> list);

}  // namespace vantrel::daemon
