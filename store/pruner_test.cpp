/*
 * Runs pruning passes on the test's own thread against a temporary store and checks which rows
 * remain.
 */
#include "store/pruner.h"

#include <gtest/gtest.h>

#include "store/datetime.h"
#include "store/store_testing_test.h"

namespace vantrel::store {
namespace {

TEST(Pruner, DeletesOnlyRowsOlderThanTheRetention) {
  testing::TempStore s;
  const int64_t now = corvane::Time::NowUTC().UnixMicro();
  const int64_t day = 86400000000;
  std::vector<LogRow> rows;
  // 12 000 rows older than 30 days (more than one batch), 3 younger.
  for (int i = 0; i < 12000; ++i) rows.push_back(LogRow{now - 31 * day - i, "INFO", "old", "", "{}", false, {}, {}});
  for (int i = 1; i <= 3; ++i) rows.push_back(LogRow{now - 29 * day + i, "INFO", "young", "", "{}", false, {}, {}});
  ASSERT_FALSE(s.db().InsertLogs(rows));

  Pruner p(s.db(), std::chrono::hours(24 * 30), std::chrono::minutes(1));
  EXPECT_EQ(p.PruneOnce(), 12000);
  // A second pass finds nothing, so the first emptied all its batches.
  EXPECT_EQ(p.PruneOnce(), 0);
  LogQuery q;
  q.limit = 100;
  auto left = s.db().Logs(q);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 3u);
  EXPECT_EQ(left->front().log, "young");
}

}  // namespace
}  // namespace vantrel::store
