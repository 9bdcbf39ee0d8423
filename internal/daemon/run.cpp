/*
 * Turns runs into JSON and back, makes new runs and trims lists of them. The templates do the work
 * for the plain and the ordered JSON form alike, and the public overloads only pick the form. A
 * fault found while reading travels up as an nlohmann exception, which RunFromJSON turns into a
 * failed Result. newRun and runsKeepRecent take no lock: the first needs the Queued of the run
 * before it, the second reads the states of shared runs, so their callers guard the list.
 */
#include "internal/daemon/run.h"

#include <array>
#include <cerrno>
#include <random>

#include "corvane/strconv.h"
#include "internal/daemon/run_random.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using corvane::Time;
using nlohmann::json;

namespace {

// Indexed by the value of RunState, so the order here must follow the enum's. RunStateParse also
// casts a position back to a state.
constexpr std::array<std::string_view, 4> kStateTexts = {"queued", "running", "done", "failed"};

}  // namespace

std::string_view RunStateText(RunState s) {
  // A value outside the enum, even a negative one, becomes an index past the end and gives
  // "unknown", which RunStateParse refuses.
  auto i = static_cast<size_t>(s);
  return i < kStateTexts.size() ? kStateTexts[i] : std::string_view("unknown");
}

Result<RunState> RunStateParse(std::string_view text) {
  for (size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<RunState>(i);
  }
  return Fail(Error::Format("unknown run state {}", corvane::Quote(text)));
}

void to_json(json& j, RunState s) { j = std::string(RunStateText(s)); }
void to_json(nlohmann::ordered_json& j, RunState s) { j = std::string(RunStateText(s)); }

namespace {

template <class J>
void stateRead(const J& j, RunState& s) {
  if (!j.is_string()) throw J::type_error::create(302, "run state is not a text", &j);
  auto st = RunStateParse(j.template get<std::string>());
  if (!st) throw J::other_error::create(501, st.error().text(), &j);
  s = *st;
}

// A missing key throws from at() and null is refused, so an unset instant must still be there as
// its zero text.
template <class J>
Time instantRead(const J& j, const char* key) {
  const auto& v = j.at(key);
  if (!v.is_string()) {
    throw J::type_error::create(302, fmt::format("run {} is not a text", key), &j);
  }
  auto t = corvane::ParseRFC3339(v.template get<std::string>());
  if (!t) {
    throw J::other_error::create(501, fmt::format("run {}: {}", key, t.error().text()), &j);
  }
  return *t;
}

template <class J>
void runWrite(J& j, const Run& r) {
  // In the ordered form the order of these assignments is the order of the keys in the output.
  j = J::object();
  j["id"] = r.ID;
  j["path"] = r.Path;
  j["state"] = std::string(RunStateText(r.State));
  j["queued"] = corvane::FormatRFC3339(r.Queued);
  j["started"] = corvane::FormatRFC3339(r.Started);
  j["ended"] = corvane::FormatRFC3339(r.Ended);
  j["error"] = r.Err;
  j["tally"] = r.Tally;
  if (r.Live) {
    j["progress"] = *r.Live;
  } else {
    j["progress"] = nullptr;
  }
}

template <class J>
void runRead(const J& j, Run& r) {
  if (!j.is_object()) throw J::type_error::create(302, "run is not an object", &j);
  // Filled apart and moved into r at the end, so a read that throws halfway leaves r as it was.
  // The progress key is not read, and Live comes back empty.
  Run out;
  out.ID = j.at("id").template get<std::string>();
  out.Path = j.at("path").template get<std::string>();
  stateRead(j.at("state"), out.State);
  out.Queued = instantRead(j, "queued");
  out.Started = instantRead(j, "started");
  out.Ended = instantRead(j, "ended");
  out.Err = j.at("error").template get<std::string>();
  out.Tally = j.at("tally").template get<Tally>();
  r = std::move(out);
}

}  // namespace

void from_json(const json& j, RunState& s) { stateRead(j, s); }
void from_json(const nlohmann::ordered_json& j, RunState& s) { stateRead(j, s); }

void to_json(json& j, const Run& r) { runWrite(j, r); }
void to_json(nlohmann::ordered_json& j, const Run& r) { runWrite(j, r); }
void from_json(const json& j, Run& r) { runRead(j, r); }
void from_json(const nlohmann::ordered_json& j, Run& r) { runRead(j, r); }

nlohmann::ordered_json RunToJSON(const Run& r) {
  nlohmann::ordered_json j;
  runWrite(j, r);
  return j;
}

Result<Run> RunFromJSON(const json& j) {
  try {
    Run r;
    runRead(j, r);
    return r;
  } catch (const json::exception& e) {
    return Fail(Error::Format("read run: {}", e.what()));
  }
}

Run newRun(const std::string& dir, const Time& previous) {
  std::array<unsigned char, kRunIDLength> raw{};
  randomFill(raw);
  Run r;
  r.ID.resize(kRunIDLength);
  // The low 5 bits pick one of 32 characters. 256 is a multiple of 32, so random bytes favour none
  // of them; 0x3a, for instance, gives index 26, the character '2'.
  for (size_t i = 0; i < raw.size(); ++i) r.ID[i] = kRunIDAlphabet[raw[i] & 0x1f];
  r.Path = dir;
  r.State = RunState::Queued;
  r.Queued = Time::Now();
  // Runs of one instance are ordered by Queued, so a clock that stands still
  // or goes back must not let a run sort before the one made ahead of it.
  const Time floor = previous.Add(corvane::kMicrosecond);
  // With previous at 12:00:05 and the clock at 12:00:03, Queued becomes 12:00:05.000001, shown in
  // the offset of the new reading. A zero previous puts the floor in year 1, where it changes
  // nothing.
  if (r.Queued.Before(floor)) r.Queued = floor.In(r.Queued.Offset());
  tressle::With(tressle::Str("scope", "newRun"), tressle::Str("dir", dir))
      .Debug("run made", tressle::Str("run", r.ID), tressle::TimeVal("queued", r.Queued),
             tressle::TimeVal("previous", previous));
  return r;
}

std::vector<heldRun> runsKeepRecent(std::vector<heldRun> list) {
  size_t finished = 0;
  for (const auto& r : list) {
    if (r->finished()) ++finished;
  }
  const size_t before = list.size();
  std::vector<heldRun> kept;
  kept.reserve(list.size());
  for (auto& r : list) {
    // The count covers the finished runs not yet dropped. With 22 of them the first two met go,
    // the count reaches 20 and the rest stay, so the oldest go first because the list is oldest
    // first.
    if (r->finished() && finished > kRunsKeep) {
      --finished;
      continue;
    }
    kept.push_back(std::move(r));
  }
  tressle::With(tressle::Str("scope", "runsKeepRecent"))
      .Debug("finished runs trimmed", tressle::Int("runs", static_cast<int64_t>(before)),
             tressle::Int("kept", static_cast<int64_t>(kept.size())),
             tressle::Int("keep_at_most", static_cast<int64_t>(kRunsKeep)));
  return kept;
}

}  // namespace vantrel::daemon
