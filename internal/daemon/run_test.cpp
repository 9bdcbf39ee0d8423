#include "internal/daemon/run.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/daemon/instance_testing.h"

namespace vantrel::daemon {
namespace {

using corvane::kMicrosecond;
using corvane::kSecond;
using corvane::Time;
using testing::eventually;
using testing::InstanceTest;

TEST(RunJSON, KeysInOrderWithInstantsAsWritten) {
  daemon::Run r;
  r.ID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  r.Path = "/srv/x";
  r.State = RunState::Failed;
  r.Queued = Time::FromUnix(1767225600, 500000000, 3600);  // 2026-01-01T01:00:00.5+01:00
  r.Started = Time::FromUnix(1767225601, 0);
  r.Err = "walk /srv/x: permission denied";
  r.Tally.Deleted = 3;
  auto j = RunToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "state", "queued", "started", "ended", "error", "tally",
                                                "progress"}));
  EXPECT_TRUE(j["progress"].is_null());
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["queued"], "2026-01-01T01:00:00.5+01:00");
  EXPECT_EQ(j["started"], "2026-01-01T00:00:01Z");
  EXPECT_EQ(j["ended"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["error"], "walk /srv/x: permission denied");
  EXPECT_EQ(j["tally"].begin().key(), "seen");
  EXPECT_EQ(j["tally"]["deleted"], 3);

  // Both forms read back to the same run.
  for (const auto& plain : {nlohmann::json::parse(j.dump()), nlohmann::json(r)}) {
    auto back = RunFromJSON(plain);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->ID, r.ID);
    EXPECT_EQ(back->State, RunState::Failed);
    EXPECT_TRUE(back->Queued.Equal(r.Queued));
    EXPECT_EQ(back->Queued.Offset(), 3600);
    EXPECT_TRUE(back->Ended.IsZero());
    EXPECT_EQ(back->Err, r.Err);
    EXPECT_EQ(back->Tally, r.Tally);
  }
  EXPECT_EQ(j.get<daemon::Run>().ID, r.ID);
}

TEST(RunJSON, RefusesUnknownStatesAndBadInstants) {
  auto good = nlohmann::json::parse(RunToJSON(daemon::Run{}).dump());
  ASSERT_TRUE(RunFromJSON(good).has_value());
  struct Case {
    const char* key;
    nlohmann::json value;
  };
  for (const auto& c : {Case{"state", "paused"}, Case{"state", 1}, Case{"queued", "yesterday"},
                        Case{"ended", nullptr}, Case{"tally", "none"}}) {
    auto bad = good;
    bad[c.key] = c.value;
    EXPECT_FALSE(RunFromJSON(bad).has_value()) << c.key << "=" << c.value;
  }
  auto missing = good;
  missing.erase("error");
  EXPECT_FALSE(RunFromJSON(missing).has_value());
  for (auto s : {RunState::Queued, RunState::Running, RunState::Done, RunState::Failed}) {
    EXPECT_EQ(RunStateParse(RunStateText(s)).value(), s);
  }
}

TEST(NewRun, IDsAreRandomBase32) {
  std::set<std::string> ids;
  std::array<int, 32> seen{};
  for (int i = 0; i < 2000; i++) {
    daemon::Run r = newRun("/d", Time());
    ASSERT_EQ(r.ID.size(), 26u);
    for (char c : r.ID) {
      auto at = kRunIDAlphabet.find(c);
      ASSERT_NE(at, std::string_view::npos) << r.ID;
      seen[at]++;
    }
    ids.insert(r.ID);
    EXPECT_EQ(r.State, RunState::Queued);
    EXPECT_EQ(r.Path, "/d");
    EXPECT_TRUE(r.Started.IsZero());
    EXPECT_TRUE(r.Ended.IsZero());
  }
  EXPECT_EQ(ids.size(), 2000u);
  // 52000 characters: every one of the 32 appears, none far off its share.
  for (int n : seen) {
    EXPECT_GT(n, 1200);
    EXPECT_LT(n, 2100);
  }
}

TEST(NewRun, QueuedStrictlyIncreases) {
  // Made back to back, each run is at least a microsecond after the one
  // before, however fast the clock ticks.
  Time prev;
  for (int i = 0; i < 1000; i++) {
    daemon::Run r = newRun("/d", prev);
    if (!prev.IsZero()) {
      EXPECT_GE(r.Queued.Sub(prev), kMicrosecond);
    }
    prev = r.Queued;
  }
  // A clock set back still gives a run after the previous one.
  const Time ahead = Time::Now().Add(3600 * kSecond);
  daemon::Run r = newRun("/d", ahead);
  EXPECT_TRUE(r.Queued.Equal(ahead.Add(kMicrosecond)));
  // The zero instant as previous changes nothing.
  const Time before = Time::Now();
  daemon::Run z = newRun("/d", Time());
  EXPECT_FALSE(z.Queued.Before(before));
  EXPECT_LT(z.Queued.Sub(before), kSecond);
}

TEST(RunsKeepRecent, DropsOnlyTheOldestFinishedBeyondTwenty) {
  // A list written as states, oldest first: q queued, r running, d done,
  // f failed. The expectation lists the positions that stay.
  struct Case {
    std::string name;
    std::string states;
    std::vector<size_t> dropped;
  };
  const std::string twenty(20, 'd');
  const std::vector<Case> cases = {
      {"twenty finished stay", twenty, {}},
      {"the 21st drops the oldest", "f" + twenty, {0}},
      {"unfinished are never dropped", "rq" + twenty + "f", {2}},
      {"wherever they stand", "d" + twenty.substr(0, 10) + "q" + twenty.substr(10) + "fr", {0, 1}},
      {"only unfinished", "rqq", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<heldRun> list;
    for (char s : c.states) {
      auto r = std::make_shared<daemon::Run>();
      r->State = s == 'q' ? RunState::Queued : s == 'r' ? RunState::Running : s == 'd' ? RunState::Done : RunState::Failed;
      list.push_back(r);
    }
    std::vector<heldRun> want;
    for (size_t i = 0; i < list.size(); i++) {
      if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end()) want.push_back(list[i]);
    }
    EXPECT_EQ(runsKeepRecent(list), want) << c.name;
  }
}

// The held list and the listing through an instance on a real sweep.
using RunQueueTest = InstanceTest;

TEST_F(RunQueueTest, FailingStoreNeverStopsOrFailsARunAndTheHeldListKeepsTwenty) {
  store->failSave = true;
  start(spec(false));
  std::vector<std::string> ids;
  for (int i = 0; i < 21; i++) {
    daemon::Run r = inst->submit();
    ids.push_back(r.ID);
    EXPECT_EQ(finished(r.ID).State, RunState::Done);
  }
  // Nothing reached the store, yet every run was done; the 21st finished
  // run dropped the oldest.
  auto listed = inst->runList(corvane::Stop());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 20u);
  for (size_t i = 0; i < 20; i++) {
    EXPECT_EQ((*listed)[i].ID, ids[20 - i]);
    EXPECT_EQ((*listed)[i].State, RunState::Done);
  }
  EXPECT_EQ(inst->status().Sweeps, 21);
  // Queued, running and done of each run; the last record follows the
  // last save.
  ASSERT_TRUE(eventually([&] { return logged("run not recorded in the run store") == 63; }));
  auto errs = cap->withMessage("run not recorded in the run store");
  EXPECT_EQ(errs[0].level, tressle::kError);
  EXPECT_EQ(errs[0]["err"], "save run: connection refused");
  EXPECT_EQ(errs[0]["scope"], "record");
  std::map<std::string, int> states;
  for (const auto& e : errs) states[e["state"]]++;
  EXPECT_EQ(states, (std::map<std::string, int>{{"queued", 21}, {"running", 21}, {"done", 21}}));
  EXPECT_EQ(errs[0]["guidance"],
            "the run goes on and the panel shows it while the daemon holds it; check that ClickHouse is "
            "reachable and vantrel_app can insert into runs");
}

TEST_F(RunQueueTest, ListingMergesHeldAndStoredIntoTheNewestHundred) {
  start(spec(false));
  std::vector<daemon::Run> done;
  for (int i = 0; i < 20; i++) done.push_back(finished(inst->submit().ID));
  // Two more held runs that never reach the store: one running (its save
  // held in the store), one queued behind it.
  store->failSave = true;
  store->block(RunState::Running);
  daemon::Run running = inst->submit();
  ASSERT_TRUE(eventually([&] { return store->holding(); }));
  daemon::Run queued = inst->submit();
  ASSERT_NE(queued.ID, running.ID);

  // The store holds the 20 finished runs in an older state, and 80 runs of
  // an earlier daemon: 40 newer than every held run, 40 older.
  for (auto r : done) {
    r.State = RunState::Running;
    store->put(r);
  }
  const Time first = done.front().Queued;
  const Time last = queued.Queued;
  std::vector<std::string> older;
  for (int i = 1; i <= 40; i++) {
    daemon::Run n = newRun(root, Time());
    n.Queued = last.Add(i * corvane::kMillisecond).UTC();
    n.State = RunState::Done;
    store->put(n);
    daemon::Run o = newRun(root, Time());
    o.Queued = first.Add(-i * kSecond).UTC();
    o.State = RunState::Failed;
    store->put(o);
    older.push_back(o.ID);
  }
  // A run of another directory is not listed.
  daemon::Run other = newRun(root + "-other", Time());
  store->put(other);

  auto listed = inst->runList(corvane::Stop());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 100u);
  std::set<std::string> ids;
  for (size_t i = 0; i < listed->size(); i++) {
    ids.insert((*listed)[i].ID);
    if (i > 0) {
      EXPECT_TRUE((*listed)[i].Queued.Before((*listed)[i - 1].Queued)) << i;
    }
  }
  EXPECT_EQ(ids.size(), 100u);
  // The two oldest stored runs fall off the end.
  EXPECT_FALSE(ids.contains(older[39]));
  EXPECT_FALSE(ids.contains(older[38]));
  EXPECT_TRUE(ids.contains(older[37]));
  EXPECT_TRUE(ids.contains(running.ID));
  EXPECT_TRUE(ids.contains(queued.ID));
  EXPECT_EQ(ids.count(other.ID), 0u);
  // A run both held and stored is listed once, as its held copy.
  for (const auto& r : *listed) {
    for (const auto& d : done) {
      if (r.ID == d.ID) {
        EXPECT_EQ(r.State, RunState::Done) << r.ID;
      }
    }
    if (r.ID == running.ID) {
      EXPECT_EQ(r.State, RunState::Running);
    }
    if (r.ID == queued.ID) {
      EXPECT_EQ(r.State, RunState::Queued);
    }
  }
  auto rec = cap->withMessage("runs listed");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["stored"], "100");
  EXPECT_EQ(rec[0]["held"], "22");
  EXPECT_EQ(rec[0]["listed"], "100");
  store->unblock();
}

TEST_F(RunQueueTest, ListingFailsWithTheStoreAndIsEmptyWithoutRuns) {
  start(spec(false));
  auto empty = inst->runList(corvane::Stop());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(nlohmann::json(*empty).dump(), "[]");

  daemon::Run r = inst->submit();
  finished(r.ID);
  store->failRuns = true;
  auto failed = inst->runList(corvane::Stop());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "read runs: connection refused");
}

TEST_F(RunQueueTest, FailedSweepSettlesWithItsErrorAndTally) {
  start(spec(false));
  std::filesystem::remove_all(root);
  daemon::Run r = finished(inst->submit().ID);
  EXPECT_EQ(r.State, RunState::Failed);
  EXPECT_FALSE(r.Err.empty());
  EXPECT_EQ(r.Tally, Tally{});
  EXPECT_FALSE(r.Started.IsZero());
  EXPECT_FALSE(r.Ended.Before(r.Started));
  EXPECT_EQ(inst->status().LastErr, r.Err);
  auto j = RunToJSON(r);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], r.Err);
}

}  // namespace
}  // namespace vantrel::daemon
