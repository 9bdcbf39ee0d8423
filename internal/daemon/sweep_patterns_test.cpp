/*
 * Checks the pattern-list test through its result and error, and through the DEBUG records a
 * capture collects during the call.
 */
#include "internal/daemon/sweep_patterns.h"

#include <gtest/gtest.h>

#include "corvane/match.h"
#include "internal/daemon/jobs_capture_test.h"

namespace vantrel::daemon {
namespace {

using testing::DefaultCapture;

TEST(PatternsMatch, FirstMatchWinsAndLaterPatternsAreNotReached) {
  DefaultCapture cap;
  // The malformed pattern after the matching one is never examined.
  const auto r = patternsMatch({"*.log", "*.tmp", "[bad"}, "x/a.tmp");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
  const auto recs = cap->withMessage("pattern matched");
  // The miss on "*.log" writes no record of its own; only the deciding match does.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, tressle::kDebug);
  EXPECT_EQ(recs[0]["scope"], "patternsMatch");
  EXPECT_EQ(recs[0]["rel"], "x/a.tmp");
  EXPECT_EQ(recs[0]["pattern"], "*.tmp");
}

TEST(PatternsMatch, NoneAndEmpty) {
  for (const std::vector<std::string>& list : {std::vector<std::string>{}, std::vector<std::string>{"a", "/b"}}) {
    // A fresh capture for each list keeps the first list's record out of the second's count of
    // one.
    DefaultCapture cap;
    const auto r = patternsMatch(list, "x/b");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    const auto recs = cap->withMessage("no pattern matched");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["patterns"], std::to_string(list.size()));
  }
  // A list holding empty patterns matches nothing.
  EXPECT_EQ(patternsMatch({"", ""}, "a"), corvane::Result<bool>(false));
}

TEST(PatternsMatch, MalformedPatternIsWrappedWithItsQuotedText) {
  // The first pattern is well formed and misses, so the loop goes on to the malformed one.
  const auto r = patternsMatch({"nomatch", "say \"hi\"/[a-"}, "say \"hi\"/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(pattern "say \"hi\"/[a-": syntax error in pattern)");
  // Wrapping keeps the cause, so Is still finds the syntax error under the added text.
  EXPECT_TRUE(r.error().Is(corvane::SyntaxError()));
}

}  // namespace
}  // namespace vantrel::daemon
