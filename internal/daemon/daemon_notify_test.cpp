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
  double lag = -1;  // below 0: no lag told
  posterAliveSet([&] { return posterUp; });
  struct step {
    const char* name;
    int jobs;  // started before the check, in all
    bool posterUp;
    double lag;
    health want;
  };
  const step steps[] = {
      {"no job", 0, true, -1, {"0 jobs, 0 sweeping", true}},
      {"one job", 1, true, -1, {"1 job, 0 sweeping", true}},
      {"three jobs", 3, true, -1, {"3 jobs, 0 sweeping", true}},
      {"the log caught up", 3, true, 0, {"3 jobs, 0 sweeping, log lag 0 s", true}},
      {"the log behind", 3, true, 61.9, {"3 jobs, 0 sweeping, log lag 61 s", true}},
      {"the log poster stuck", 3, false, 61.9, {"the log poster is stuck", false}},
      {"the log poster back", 3, true, 0, {"3 jobs, 0 sweeping, log lag 0 s", true}},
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
    if (s.lag < 0) {
      logLagSet(nullptr);
    } else {
      lag = s.lag;
      logLagSet([&] { return lag; });
    }
    const health h = healthCheck(*d);
    EXPECT_EQ(h.status, s.want.status);
    EXPECT_EQ(h.healthy, s.want.healthy);
  }
  posterAliveSet(nullptr);
  logLagSet(nullptr);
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
