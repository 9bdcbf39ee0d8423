// A sweeping job shows its counters so far, in its status and in its running
// run; a preview never runs beside the job's sweep.
#include <gtest/gtest.h>

#include "internal/daemon/instance_testing.h"

namespace vantrel::daemon {
namespace {

using testing::InstanceTest;

TEST_F(InstanceTest, SweepingJobShowsItsCountersSoFar) {
  file("a/1", 2 * 3600 * kSec);
  file("a/2", 2 * 3600 * kSec);
  file("young", 60 * kSec);
  // Held where the directory walk has ended and the archive walk and the
  // directories are still to come.
  holdAt("walk finished");
  start(spec(false));
  const daemon::Run asked = inst->submit();
  ASSERT_TRUE(hold.waitHit());

  const Status s = inst->status();
  EXPECT_EQ(s.Phase, Phase::Sweeping);
  ASSERT_TRUE(s.Live.has_value());
  EXPECT_EQ(s.Live->Stage, SweepStage::Walk);
  EXPECT_GE(s.Live->Elapsed, corvane::Duration::zero());
  EXPECT_EQ(s.Live->Tally.Seen, 3);
  EXPECT_EQ(s.Live->Tally.Matched, 3);
  EXPECT_EQ(s.Live->Tally.Deleted, 2);
  EXPECT_EQ(s.Live->Tally.DeletedBytes, 2);
  EXPECT_EQ(s.LastTally, Tally{});  // the last ended sweep's, none yet

  const nlohmann::ordered_json j = StatusToJSON(s);
  EXPECT_EQ(j["progress"]["stage"], "walk");
  EXPECT_EQ(j["progress"]["tally"]["deleted"], 2);
  EXPECT_TRUE(j["progress"]["elapsed_seconds"].is_number());

  auto runs = inst->runList(corvane::Stop());
  ASSERT_TRUE(runs.has_value()) << runs.error().text();
  ASSERT_FALSE(runs->empty());
  const daemon::Run& running = runs->front();
  EXPECT_EQ(running.ID, asked.ID);
  EXPECT_EQ(running.State, RunState::Running);
  EXPECT_EQ(running.Tally, s.Live->Tally);
  ASSERT_TRUE(running.Live.has_value());
  EXPECT_EQ(RunToJSON(running)["progress"]["stage"], "walk");

  hold.open();
  const daemon::Run done = finished(asked.ID);
  EXPECT_EQ(done.Tally.Deleted, 2);
  EXPECT_FALSE(done.Live.has_value());
  EXPECT_FALSE(inst->status().Live.has_value());
  EXPECT_TRUE(StatusToJSON(inst->status())["progress"].is_null());
}

TEST_F(InstanceTest, PreviewNeverRunsBesideTheJobsSweep) {
  file("old", 2 * 3600 * kSec);
  holdAt("walk finished");
  inst = newInstance(store, spec(false));

  // One preview at a time.
  const corvane::Stop first;
  ASSERT_TRUE(inst->previewBegin(first).ok());
  EXPECT_EQ(inst->previewBegin(corvane::Stop()).text(), "a preview of this job is already running");

  // A sweep that begins cuts the running preview short, and no preview
  // starts while it sweeps.
  task = std::thread([this] { inst->run(stop); });
  inst->submit();
  ASSERT_TRUE(hold.waitHit());
  EXPECT_TRUE(first.Raised());
  inst->previewEnd();
  EXPECT_EQ(inst->previewBegin(corvane::Stop()).text(),
            "the job is sweeping; ask again when the sweep has ended");
  hold.open();
}

}  // namespace
}  // namespace vantrel::daemon
