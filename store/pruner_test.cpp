#include "store/pruner.h"

#include <gtest/gtest.h>

#include <map>

#include "store/datetime.h"
#include "store/store_testing_test.h"

namespace vantrel::store {
namespace {

constexpr int64_t kDay = 86400000000;

TEST(Pruner, DeletesOnlyRowsOlderThanTheRetention) {
  testing::TempStore s;
  const int64_t now = corvane::Time::NowUTC().UnixMicro();
  std::vector<LogRow> rows;
  // 12 000 rows older than 30 days (more than one batch), 3 younger.
  for (int i = 0; i < 12000; ++i) rows.push_back(LogRow{now - 31 * kDay - i, "INFO", "old", "", "{}", false, {}, {}});
  for (int i = 1; i <= 3; ++i) rows.push_back(LogRow{now - 29 * kDay + i, "INFO", "young", "", "{}", false, {}, {}});
  ASSERT_FALSE(s.db().InsertLogs(rows));

  Pruner p(s.db(), std::chrono::hours(24 * 30), std::chrono::minutes(1));
  EXPECT_EQ(p.PruneOnce(), 12000);
  EXPECT_EQ(p.PruneOnce(), 0);
  LogQuery q;
  q.limit = 100;
  auto left = s.db().Logs(q);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 3u);
  EXPECT_EQ(left->front().log, "young");
}

// Past the size limit whole days go, oldest first, until the file is back
// under it; today's rows stay even when they alone pass it.
TEST(Pruner, TheSizeLimitDropsWholeDaysOldestFirstAndNeverToday) {
  const int64_t now = corvane::Time::NowUTC().UnixMicro();
  const int64_t today = now - now % kDay;
  // Four days of 500 rows of about 2 KB each: about 2 MB a day in the file
  // with its indexes. A day's rows lie from its first microsecond to its
  // last, and today's from midnight to now.
  const auto fill = [&](testing::TempStore& s) {
    std::vector<LogRow> rows;
    const std::string attrs = "{\"pad\":\"" + std::string(2000, 'x') + "\"}";
    for (int back = 3; back >= 0; --back) {
      const int64_t start = today - back * kDay;
      const int64_t span = back == 0 ? now - today : kDay - 1;
      for (int i = 0; i < 500; ++i) {
        rows.push_back(LogRow{start + span * i / 499, "INFO", "day " + std::to_string(back), "", attrs, false, {}, {}});
      }
    }
    ASSERT_FALSE(s.db().InsertLogs(rows));
  };
  const auto daysLeft = [](testing::TempStore& s) {
    std::map<std::string, int> n;
    LogQuery q;
    q.limit = 100000;
    auto left = s.db().Logs(q);
    EXPECT_TRUE(left.has_value());
    if (left) {
      for (const auto& r : *left) ++n[r.log];
    }
    return n;
  };
  using Days = std::map<std::string, int>;
  struct Case {
    const char* name;
    int64_t maxBytes;
    Days left;
  } cases[] = {
      {"under the limit", 100'000'000, {{"day 3", 500}, {"day 2", 500}, {"day 1", 500}, {"day 0", 500}}},
      {"room for two days and a half", 5'500'000, {{"day 1", 500}, {"day 0", 500}}},
      {"room for nothing", 0, {{"day 0", 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempStore s;
    fill(s);
    Pruner p(s.db(), std::chrono::hours(24 * 30), std::chrono::minutes(1), c.maxBytes);
    p.PruneAt(now);
    EXPECT_EQ(daysLeft(s), c.left);
    auto used = s.db().UsedBytes();
    ASSERT_TRUE(used.has_value());
    if (c.maxBytes > 0) {
      EXPECT_LE(*used, c.maxBytes);
    }
  }
}

TEST(Pruner, LogMaxTakesBytesAndUnits) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1000", 1000},           {"1 GB", 1'000'000'000}, {"1GB", 1'000'000'000}, {"512MiB", 512 << 20},
      {"2 kb", 2000},           {"3 GiB", int64_t{3} << 30}, {"", std::nullopt},  {"GB", std::nullopt},
      {"-1", std::nullopt},     {"1 PB", std::nullopt},      {"1.5 GB", std::nullopt},
      {"99999999999 TB", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LogMaxParse(text), want) << text;
}

}  // namespace
}  // namespace vantrel::store
