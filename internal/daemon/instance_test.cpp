#include "internal/daemon/instance.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/daemon/instance_testing.h"

namespace vantrel::daemon {
namespace {

using corvane::kMillisecond;
using corvane::Time;
using testing::eventually;
using testing::InstanceTest;

bool phaseIs(instance& in, Phase p) { return in.status().Phase == p; }

TEST_F(InstanceTest, EnabledJobSweepsAtOnceOnStart) {
  file("old.log", 2 * 3600 * kSec);
  file("new.log", 0);
  start(spec(true));
  ASSERT_TRUE(eventually([&] { return !runIDs().empty(); }));
  const std::string id = runIDs()[0];
  daemon::Run r = finished(id);
  EXPECT_EQ(r.State, RunState::Done);
  EXPECT_EQ(r.Tally.Deleted, 1);
  EXPECT_FALSE(exists("old.log"));
  EXPECT_TRUE(exists("new.log"));
  // Each change of state is saved, in order, by the instance's own task.
  EXPECT_EQ(store->statesOf(id), (std::vector<RunState>{RunState::Queued, RunState::Running, RunState::Done}));
  ASSERT_TRUE(eventually([&] { return phaseIs(*inst, Phase::Waiting); }));
  Status st = inst->status();
  EXPECT_EQ(st.Sweeps, 1);
  EXPECT_EQ(st.Failures, 0);
  EXPECT_EQ(st.LastTally, r.Tally);
  EXPECT_EQ(st.LastErr, "");
  EXPECT_TRUE(st.NextRun.Equal(st.LastStart.Add(corvane::kHour)));
  EXPECT_FALSE(st.LastEnd.Before(st.LastStart));
  EXPECT_EQ(runIDs().size(), 1u);
  // "run done" comes after the final save.
  ASSERT_TRUE(eventually([&] { return logged("run done") == 1; }));
  auto done = cap->withMessage("run done");
  EXPECT_EQ(done[0]["run"], id);
  EXPECT_EQ(done[0]["dir"], root);
  EXPECT_EQ(done[0]["deleted"], "1");
}

TEST_F(InstanceTest, StoppedJobSweepsOnlyWhenAsked) {
  file("old.log", 2 * 3600 * kSec);
  start(spec(false));
  ASSERT_TRUE(eventually([&] { return logged("job stopped, waiting to be asked") == 1; }));
  EXPECT_TRUE(store->attempts().empty());
  EXPECT_EQ(inst->status().Phase, Phase::Stopped);
  EXPECT_TRUE(exists("old.log"));

  daemon::Run asked = inst->submit();
  EXPECT_EQ(asked.State, RunState::Queued);
  EXPECT_EQ(asked.Path, root);
  EXPECT_EQ(finished(asked.ID).State, RunState::Done);
  EXPECT_FALSE(exists("old.log"));
  // The job stays stopped: back to "stopped" after the sweep, and nothing
  // more is queued.
  ASSERT_TRUE(eventually(
      [&] { return logged("job stopped, waiting to be asked") == 2 && phaseIs(*inst, Phase::Stopped); }));
  EXPECT_EQ(inst->status().Sweeps, 1);
  EXPECT_EQ(runIDs().size(), 1u);
  // The phase went stopped, sweeping, waiting, stopped.
  std::vector<std::string> phases;
  for (const auto& l : cap->records()) {
    if (l.message == "phase set") phases.push_back(l["from"] + ">" + l["to"]);
    if (l.message == "sweep begun") phases.push_back("sweeping");
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"stopped>stopped", "sweeping", "waiting>stopped"}));
  // The only wait that ended was ended by the request: a stopped job's wait
  // has no timer of its own.
  std::vector<std::string> ends;
  for (const auto& l : cap->records()) {
    if (l.message.starts_with("wait ended")) ends.push_back(l.message);
  }
  EXPECT_EQ(ends, std::vector<std::string>{"wait ended, the job was asked for something"});
  EXPECT_EQ(logged("period elapsed, queueing a sweep"), 0u);
}

TEST_F(InstanceTest, AskingWhileQueuedAnswersThatRunAndWritesNothing) {
  start(spec(false));
  ASSERT_TRUE(eventually([&] { return logged("job stopped, waiting to be asked") == 1; }));
  // The first request stays in the store's save of "queued", so its run is
  // still queued and the task has not been woken.
  store->block(RunState::Queued);
  daemon::Run first;
  std::thread asker([&] { first = inst->submit(); });
  ASSERT_TRUE(eventually([&] { return store->holding(); }));
  daemon::Run again = inst->submit();
  EXPECT_EQ(again.State, RunState::Queued);
  // The answer wrote nothing (the woken task may save "running" by now).
  size_t queuedSaves = 0;
  for (const auto& a : store->attempts()) queuedSaves += a.run.State == RunState::Queued;
  EXPECT_EQ(queuedSaves, 1u);
  store->unblock();
  asker.join();
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_TRUE(again.Queued.Equal(first.Queued));
  EXPECT_EQ(finished(first.ID).State, RunState::Done);
  EXPECT_EQ(runIDs(), std::vector<std::string>{first.ID});
  EXPECT_EQ(store->statesOf(first.ID),
            (std::vector<RunState>{RunState::Queued, RunState::Running, RunState::Done}));
  EXPECT_EQ(logged("sweep queued"), 1u);
  EXPECT_EQ(logged("a sweep is already queued, answering with it"), 1u);
}

TEST_F(InstanceTest, AskingWhileRunningQueuesExactlyOneMore) {
  start(spec(false));
  ASSERT_TRUE(eventually([&] { return logged("job stopped, waiting to be asked") == 1; }));
  // The task claims the first run and stays in the save of "running".
  store->block(RunState::Running);
  daemon::Run first = inst->submit();
  ASSERT_TRUE(eventually([&] { return store->holding(); }));
  daemon::Run second = inst->submit();
  daemon::Run third = inst->submit();
  daemon::Run fourth = inst->submit();
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(third.ID, second.ID);
  EXPECT_EQ(fourth.ID, second.ID);
  EXPECT_TRUE(first.Queued.Before(second.Queued));
  store->unblock();
  daemon::Run a = finished(first.ID);
  daemon::Run b = finished(second.ID);
  EXPECT_EQ(a.State, RunState::Done);
  EXPECT_EQ(b.State, RunState::Done);
  EXPECT_FALSE(b.Started.Before(a.Ended));
  EXPECT_EQ(runIDs().size(), 2u);
  ASSERT_TRUE(eventually([&] { return phaseIs(*inst, Phase::Stopped); }));
  EXPECT_EQ(inst->status().Sweeps, 2);
}

TEST_F(InstanceTest, NextRunFallsOnePeriodAfterTheStartFailedOrNot) {
  const auto period = 300 * kMillisecond;
  start(spec(true, period));
  ASSERT_TRUE(eventually([&] { return !runIDs().empty(); }));
  daemon::Run r1 = finished(runIDs()[0]);
  ASSERT_EQ(r1.State, RunState::Done);
  Status st1 = inst->status();
  EXPECT_TRUE(st1.NextRun.Equal(st1.LastStart.Add(period)));

  // The directory goes away: the next sweep fails, and the one after it
  // still comes one period after the failed one began.
  std::filesystem::remove_all(root);
  ASSERT_TRUE(eventually([&] { return runIDs().size() >= 2; }));
  daemon::Run r2 = finished(runIDs()[1]);
  EXPECT_EQ(r2.State, RunState::Failed);
  EXPECT_FALSE(r2.Err.empty());
  EXPECT_FALSE(r2.Queued.Before(st1.LastStart.Add(period)));
  ASSERT_TRUE(eventually([&] { return inst->status().Failures >= 1 && phaseIs(*inst, Phase::Waiting); }));
  Status st2 = inst->status();
  EXPECT_EQ(st2.LastErr, r2.Err);
  EXPECT_TRUE(st2.NextRun.Equal(st2.LastStart.Add(period)));
  ASSERT_TRUE(eventually([&] { return logged("run failed") >= 1; }));
  auto failed = cap->withMessage("run failed");
  EXPECT_EQ(failed[0]["run"], r2.ID);
  EXPECT_EQ(failed[0]["err"], r2.Err);
  EXPECT_EQ(failed[0]["guidance"],
            "nothing in the directory was cleaned past this point; fix what the error names and press sweep "
            "now, or wait for the next period");

  ASSERT_TRUE(eventually([&] { return runIDs().size() >= 3; }));
  daemon::Run r3 = finished(runIDs()[2]);
  EXPECT_FALSE(r3.Queued.Before(st2.LastStart.Add(period)));
  EXPECT_FALSE(r3.Started.Before(r2.Started.Add(period)));
}

TEST_F(InstanceTest, SettingsChangedMidSweepTakeEffectFromTheNextSweep) {
  file("a.log", 2 * 3600 * kSec);
  file("b.tmp", 2 * 3600 * kSec);
  Spec old = spec(true);
  old.Includes = std::vector<std::string>{"*.log"};
  holdAt("run started");
  start(old);
  ASSERT_TRUE(hold.waitHit());

  // The sweep has its copy of the old settings; the new ones clean *.tmp
  // every 300 ms.
  Spec next = old;
  next.Includes = std::vector<std::string>{"*.tmp"};
  next.Period = 300 * kMillisecond;
  inst->reconfigure(next);
  EXPECT_EQ(inst->specCurrent(), next);
  EXPECT_EQ(inst->status().Phase, Phase::Sweeping);
  hold.open();

  daemon::Run r1 = finished(runIDs()[0]);
  EXPECT_EQ(r1.Tally.Deleted, 1);
  EXPECT_FALSE(exists("a.log"));
  EXPECT_TRUE(exists("b.tmp"));
  // The end of the sweep replaces the due-at-once time of the change with
  // its start plus the new period, and the pending wake-up only makes the
  // task read that schedule again.
  Status st = inst->status();
  EXPECT_TRUE(st.NextRun.Equal(st.LastStart.Add(next.Period)));
  EXPECT_EQ(st.Includes, next.Includes);
  EXPECT_EQ(st.Settings.at("includes"), "*.tmp");
  EXPECT_EQ(st.Settings.at("period"), "PT0.3S");

  ASSERT_TRUE(eventually([&] { return runIDs().size() >= 2; }));
  daemon::Run r2 = finished(runIDs()[1]);
  EXPECT_FALSE(r2.Queued.Before(st.LastStart.Add(next.Period)));
  EXPECT_EQ(r2.Tally.Deleted, 1);
  EXPECT_FALSE(exists("b.tmp"));
  auto changed = cap->withMessage("job changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["enabled"], "true");
}

TEST_F(InstanceTest, ReconfigureWakesOnlyOnChange) {
  start(spec(false));
  ASSERT_TRUE(eventually([&] { return logged("job stopped, waiting to be asked") == 1; }));

  // Equal settings: no record of a change, no wake-up. Both are logged by
  // reconfigure itself, on this thread, before it returns.
  inst->reconfigure(spec(false));
  EXPECT_EQ(logged("job changed"), 0u);
  EXPECT_EQ(logged("wait released"), 0u);
  EXPECT_EQ(logged("a release is already pending"), 0u);
  auto taken = cap->withMessage("settings taken");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["changed"], "false");

  // An empty include list that was set differs from an absent one; the job
  // stays stopped, so the wake-up only makes the task wait again.
  Spec emptied = spec(false);
  emptied.Includes = std::vector<std::string>{};
  inst->reconfigure(emptied);
  ASSERT_TRUE(eventually([&] { return logged("job stopped, waiting to be asked") == 2; }));
  // One wait ended, by this change's wake-up alone.
  EXPECT_EQ(logged("wait ended, the job was asked for something"), 1u);
  EXPECT_EQ(logged("wait released"), 1u);
  EXPECT_EQ(logged("job changed"), 1u);
  EXPECT_TRUE(inst->status().NextRun.IsZero());
  EXPECT_TRUE(store->attempts().empty());

  // Starting the stopped job sweeps it at once.
  Spec started = emptied;
  started.Enabled = true;
  inst->reconfigure(started);
  ASSERT_TRUE(eventually([&] { return !runIDs().empty(); }));
  EXPECT_EQ(finished(runIDs()[0]).State, RunState::Done);
  ASSERT_TRUE(eventually([&] { return phaseIs(*inst, Phase::Waiting); }));

  // Stopping it makes nothing due and puts it back to "stopped".
  inst->reconfigure(emptied);
  ASSERT_TRUE(eventually([&] { return phaseIs(*inst, Phase::Stopped); }));
  EXPECT_EQ(runIDs().size(), 1u);

  // Starting it again sweeps at once, an hour before its period is over;
  // so does any other change while it runs.
  inst->reconfigure(started);
  ASSERT_TRUE(eventually([&] { return runIDs().size() == 2; }));
  finished(runIDs()[1]);
  ASSERT_TRUE(eventually([&] { return phaseIs(*inst, Phase::Waiting); }));
  Spec longer = started;
  longer.DeleteAfter = 2 * corvane::kHour;
  inst->reconfigure(longer);
  ASSERT_TRUE(eventually([&] { return runIDs().size() == 3; }));
  EXPECT_EQ(finished(runIDs()[2]).State, RunState::Done);
}

TEST_F(InstanceTest, ReleaseKeepsOnePendingWakeUpAndNeverBlocks) {
  holdAt("run started");
  start(spec(true));
  ASSERT_TRUE(hold.waitHit());
  // The task is inside a sweep: nobody takes these wake-ups.
  inst->release();
  inst->release();
  inst->release();
  EXPECT_EQ(logged("wait released"), 1u);
  EXPECT_EQ(logged("a release is already pending"), 2u);
  hold.open();
  // The one pending wake-up ends the wait after the sweep at once (the
  // second wait of the task); the third waits out the period.
  ASSERT_TRUE(eventually([&] { return logged("wait ended, the job was asked for something") == 1; }));
  ASSERT_TRUE(eventually([&] { return logged("job started, waiting out its period") == 3; }));
  // The third wait is under way. Ending the task settles what it did: had a
  // second wake-up been kept, that wait would have ended at once, and the
  // task gone round once more, before the stop.
  stop.Raise();
  task.join();
  EXPECT_EQ(logged("wait ended, the job was asked for something"), 1u);
  EXPECT_EQ(logged("wait ended, the daemon is stopping"), 1u);
  EXPECT_EQ(logged("job started, waiting out its period"), 3u);
  EXPECT_EQ(runIDs().size(), 1u);
}

TEST_F(InstanceTest, StopEndsAWaitAtOnce) {
  // The longest period there is (some 292 years): the wait's deadline lies
  // beyond the end of the clock's range and must not wrap around.
  start(spec(true, corvane::Duration::max()));
  ASSERT_TRUE(eventually([&] { return !runIDs().empty(); }));
  finished(runIDs()[0]);
  ASSERT_TRUE(eventually([&] { return logged("job started, waiting out its period") == 2; }));
  // The wait would outlast the test run: that the task ends at all shows
  // that the stop ended it.
  stop.Raise();
  task.join();
  EXPECT_EQ(inst->status().Phase, Phase::Stopped);
  EXPECT_EQ(logged("wait ended, the daemon is stopping"), 1u);
  auto stopped = cap->withMessage("instance stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["sweeps"], "1");
  EXPECT_EQ(stopped[0]["err"], "context canceled");
}

TEST_F(InstanceTest, StopEndsASweepAndTheRunIsStillSettledAndSaved) {
  for (int i = 0; i < 20; i++) file("f" + std::to_string(i) + ".log", 2 * 3600 * kSec);
  holdAt("run started");
  start(spec(true));
  ASSERT_TRUE(hold.waitHit());
  stop.Raise();
  hold.open();
  task.join();
  ASSERT_EQ(runIDs().size(), 1u);
  const std::string id = runIDs()[0];
  auto saves = store->attempts();
  ASSERT_EQ(saves.size(), 3u);
  const auto& last = saves.back();
  EXPECT_EQ(last.run.ID, id);
  EXPECT_EQ(last.run.State, RunState::Failed);
  EXPECT_EQ(last.run.Err, "stopped: the daemon stopped during the sweep");
  EXPECT_FALSE(last.run.Ended.IsZero());
  EXPECT_EQ(last.run.Tally.Deleted, 0);
  // The final save is made with a signal of its own, not the raised one.
  EXPECT_FALSE(last.stopRaised);
  EXPECT_EQ(store->stored(id)->State, RunState::Failed);
  Status st = inst->status();
  EXPECT_EQ(st.Phase, Phase::Stopped);
  EXPECT_EQ(st.Failures, 1);
  EXPECT_EQ(st.LastErr, "stopped: the daemon stopped during the sweep");
  EXPECT_EQ(logged("instance stopped"), 1u);
}

struct StoppedCase {
  const char* name;
  corvane::Error reason;  // what the stop signal is raised with
  const char* err;
  const char* guidance;  // the start of the guidance
};

class StoppedSweepTest : public InstanceTest, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedSweepTest, SaysWhatStoppedItAndKeepsWhatItDid) {
  const StoppedCase& c = GetParam();
  // One directory, walked by one worker, held in its first deletion while
  // the stop is raised.
  for (int i = 0; i < 20; i++) file("f" + std::to_string(i) + ".log", 2 * 3600 * kSec);
  holdAt("file deleted");
  start(spec(true));
  ASSERT_TRUE(hold.waitHit());
  stop.RaiseWith(c.reason);
  hold.open();
  task.join();
  ASSERT_EQ(runIDs().size(), 1u);
  const daemon::Run r = finished(runIDs()[0]);
  EXPECT_EQ(r.State, RunState::Failed);
  EXPECT_EQ(r.Err, c.err);
  int left = 0;
  for (int i = 0; i < 20; i++) left += exists("f" + std::to_string(i) + ".log");
  EXPECT_GT(r.Tally.Deleted, 0);
  EXPECT_GT(left, 0) << "the stop did not end the sweep midway";
  EXPECT_EQ(r.Tally.Deleted, 20 - left);
  EXPECT_EQ(inst->status().LastTally, r.Tally);
  EXPECT_EQ(inst->status().LastErr, c.err);
  const auto failed = cap->withMessage("run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tressle::kWarn);
  EXPECT_EQ(failed[0]["err"], c.err);
  EXPECT_TRUE(failed[0]["guidance"].starts_with(c.guidance)) << failed[0]["guidance"];
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, StoppedSweepTest,
    ::testing::Values(
        StoppedCase{"DaemonStop", corvane::Canceled(), "stopped: the daemon stopped during the sweep",
                    "what the sweep did before the stop stays done"},
        StoppedCase{"StopWithAReasonOfItsOwn", corvane::Error::New("shutting down"),
                    "stopped: the daemon stopped during the sweep", "what the sweep did before the stop stays done"},
        StoppedCase{"JobRemoved", jobRemoved(), "stopped: the job was removed during the sweep",
                    "what the sweep did before the removal stays done"}),
    [](const ::testing::TestParamInfo<StoppedCase>& i) { return std::string(i.param.name); });

TEST_F(InstanceTest, StatusJSONHasTheSpecKeysThenTheStatusKeys) {
  Spec s = spec(false);
  s.Excludes = std::vector<std::string>{};
  inst = newInstance(store, s);
  auto j = StatusToJSON(inst->status());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "includes", "excludes", "archive_after", "delete_after", "period",
                                            "modtime", "keep_under", "enabled", "display", "settings", "phase",
                                            "sweeps", "failures", "last_tally", "last_start", "last_end",
                                            "last_error", "next_run", "progress"}));
  EXPECT_EQ(j["path"], root);
  EXPECT_TRUE(j["includes"].is_null());
  EXPECT_EQ(j["excludes"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["period"], 3600000000000);
  EXPECT_EQ(j["display"], "");
  EXPECT_EQ(j["settings"]["delete_after"], "PT1H");
  EXPECT_EQ(j["settings"].size(), 7u);
  EXPECT_EQ(j["phase"], "stopped");
  EXPECT_EQ(j["sweeps"], 0);
  EXPECT_EQ(j["last_tally"].begin().key(), "seen");
  EXPECT_EQ(j["last_tally"].size(), 9u);
  EXPECT_TRUE(j["progress"].is_null());
  EXPECT_EQ(j["last_start"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_end"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["next_run"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_error"], "");
  // The plain form carries the same keys.
  nlohmann::json plain = inst->status();
  EXPECT_EQ(plain.size(), keys.size());
  EXPECT_EQ(plain["phase"], "stopped");
}

// After a restart the jobs table counts what the stored runs hold, and the
// last end stays in view during the next sweep.
TEST_F(InstanceTest, CountersStartFromTheStoredRunsAndTheLastEndStaysDuringASweep) {
  const corvane::Time t0 = corvane::Time::Now().Add(-corvane::kHour);
  auto stored = [&](RunState state, int64_t minutes, int64_t deleted, const std::string& err) {
    daemon::Run r = newRun(root, corvane::Time());
    r.Queued = t0.Add(corvane::Duration(minutes * 60 * kSec));
    r.State = state;
    r.Started = r.Queued.Add(corvane::kSecond);
    r.Ended = r.Queued.Add(2 * corvane::kSecond);
    r.Err = err;
    r.Tally.Deleted = deleted;
    EXPECT_FALSE(store->save(corvane::Stop(), r));
    return r;
  };
  stored(RunState::Done, 0, 5, "");
  stored(RunState::Failed, 10, 1, "walk: gone");
  const daemon::Run last = stored(RunState::Done, 20, 30, "");
  daemon::Run other = newRun("/elsewhere", corvane::Time());
  other.State = RunState::Failed;
  EXPECT_FALSE(store->save(corvane::Stop(), other));

  holdAt("run started");
  start(spec(false));
  ASSERT_TRUE(eventually([&] { return logged("job stopped, waiting to be asked") == 1; }));
  Status st = inst->status();
  EXPECT_EQ(st.Sweeps, 3);
  EXPECT_EQ(st.Failures, 1);
  EXPECT_EQ(st.LastTally.Deleted, 30);
  EXPECT_EQ(st.LastErr, "");
  EXPECT_TRUE(st.LastEnd.Equal(last.Ended));
  EXPECT_TRUE(st.LastStart.Equal(last.Started));

  inst->submit();
  ASSERT_TRUE(hold.waitHit());
  st = inst->status();
  EXPECT_EQ(st.Phase, Phase::Sweeping);
  EXPECT_EQ(st.Sweeps, 4);
  EXPECT_TRUE(st.LastEnd.Equal(last.Ended));
  hold.open();
}

TEST(StatusFromRuns, CountsEndedRunsAndTakesTheNewestEndedOne) {
  const corvane::Time t = corvane::Time::Now();
  daemon::Run queued{.ID = "q", .State = RunState::Queued};
  daemon::Run failed{.ID = "f", .State = RunState::Failed, .Ended = t, .Err = "stopped"};
  daemon::Run done{.ID = "d", .State = RunState::Done, .Ended = t.Add(-corvane::kSecond)};
  Status s;
  statusFromRuns(s, {queued, failed, done});
  EXPECT_EQ(s.Sweeps, 2);
  EXPECT_EQ(s.Failures, 1);
  EXPECT_EQ(s.LastErr, "stopped");
  EXPECT_TRUE(s.LastEnd.Equal(t));
  Status none;
  statusFromRuns(none, {});
  EXPECT_EQ(none.Sweeps, 0);
  EXPECT_TRUE(none.LastEnd.IsZero());
}

}  // namespace
}  // namespace vantrel::daemon
