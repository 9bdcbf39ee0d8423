#include "internal/daemon/daemon_notify.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "frandle/walk/walk_testing.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_testing.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

TEST(DaemonHealth, CountsTheJobsAndWithholdsHealthForAStuckPoster) {
  frandle::walk::testing::TempDir tmp;
  const std::string root = *corvane::PathResolve(tmp.path());
  auto st = std::make_shared<testing::memJobStore>();
  corvane::Stop serveStop;
  auto d = newDaemon(serveStop, "127.0.0.1:7789", st, "");
  bool posterUp = true;
  posterAliveSet([&] { return posterUp; });
  struct step {
    const char* name;
    int jobs;  // started before the check, in all
    bool posterUp;
    health want;
  };
  const step steps[] = {
      {"no job", 0, true, {"0 jobs, 0 sweeping", true}},
      {"one job", 1, true, {"1 job, 0 sweeping", true}},
      {"three jobs", 3, true, {"3 jobs, 0 sweeping", true}},
      {"the log poster stuck", 3, false, {"the log poster is stuck", false}},
      {"the log poster back", 3, true, {"3 jobs, 0 sweeping", true}},
  };
  int started = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (; started < s.jobs; started++) {
      const std::string dir = testing::PathBelow(root, "job" + std::to_string(started));
      std::filesystem::create_directories(dir);
      d->start(specNew(dir));
    }
    posterUp = s.posterUp;
    const health h = healthCheck(*d);
    EXPECT_EQ(h.status, s.want.status);
    EXPECT_EQ(h.healthy, s.want.healthy);
  }
  posterAliveSet(nullptr);
}

TEST(DaemonHealth, TickIsHalfTheWatchdogAtMostFiveSeconds) {
  corvane::Error err;
  EXPECT_EQ(notifyTick(corvane::Notifier::Parse("@n", nullptr, nullptr, 1, &err)), corvane::kSecond * 5);
  EXPECT_EQ(notifyTick(corvane::Notifier::Parse("@n", "400000", nullptr, 1, &err)), corvane::kMillisecond * 200);
  EXPECT_EQ(notifyTick(corvane::Notifier::Parse("@n", "30000000", nullptr, 1, &err)), corvane::kSecond * 5);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace vantrel::daemon
