/*
 * Checks the tally's JSON form in both directions, its handling of partial and malformed input,
 * and its addition.
 */
#include "internal/daemon/tally.h"

#include <gtest/gtest.h>

namespace vantrel::daemon {
namespace {

TEST(Tally, JsonRoundTripUsesRecordKeys) {
  // Each counter gets a different value, so two swapped keys would show.
  Tally t{1, 2, 3, 4, 5, 6, 7, 8, 9};
  nlohmann::json j = TallyToJson(t);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"seen":1,"matched":2,"archived":3,
    "archived_bytes":4,"deleted":5,"deleted_bytes":6,"dirs_removed":7,"failures":8,"capped":9})"));
  auto back = TallyFromJson(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // Large values survive: the counters are 64-bit.
  t.DeletedBytes = int64_t{1} << 40;
  // 2^40 does not fit in 32 bits, so a narrowing on either side would break the equality.
  EXPECT_EQ(*TallyFromJson(TallyToJson(t)), t);
}

TEST(Tally, ReadingToleratesMissingKeysAndRejectsWrongTypes) {
  auto partial = TallyFromJson(nlohmann::json::parse(R"({"deleted":3})"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (Tally{.Deleted = 3}));
  // Covers a wrong type, a fraction, and two documents that are not objects.
  for (const char* bad : {R"({"seen":"x"})", R"({"seen":1.5})", R"([1,2])", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TallyFromJson(nlohmann::json::parse(bad)).has_value());
  }
}

TEST(Tally, AddsFieldByField) {
  Tally a{1, 1, 1, 1, 1, 1, 1, 1};
  a += Tally{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(a, (Tally{2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace vantrel::daemon
