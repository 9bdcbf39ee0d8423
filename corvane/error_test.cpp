/*
 * Pins down the contract of Error: emptiness means success, wrapping joins texts, and identity
 * rather than text decides whether two errors match. The errno and Result tests build on these
 * rules.
 */
#include "corvane/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  // Wrapping success must stay success, so callers may wrap a result without testing it first.
  EXPECT_TRUE(Error::Wrap(e, "walk /tmp").ok());
}

TEST(Error, WrapJoinsTextsAndKeepsTheCause) {
  const Error base = Error::New("permission denied");
  const Error once = Error::Wrapf(base, "walk {}", "/tmp/x");
  const Error twice = Error::Wrap(once, "sweep");
  EXPECT_EQ(once.text(), "walk /tmp/x: permission denied");
  EXPECT_EQ(twice.text(), "sweep: walk /tmp/x: permission denied");
  EXPECT_TRUE(twice.Is(base));
  EXPECT_TRUE(twice.Is(once));
  // cause() yields the same node, so equality holds by identity.
  EXPECT_EQ(twice.cause(), once);
  // Same text is not the same error.
  EXPECT_FALSE(twice.Is(Error::New("permission denied")));
}

TEST(Error, WithTextKeepsItsOwnTextAndUnwraps) {
  const Error cause = Error::New("boom");
  const Error e = Error::WithText("boom; retries stopped: boom", cause);
  EXPECT_EQ(e.text(), "boom; retries stopped: boom");
  EXPECT_TRUE(e.Is(cause));
}

TEST(Error, ErrnoRoundTripsThroughWrapping) {
  // ErrnoError must come first: it registers the sentinel that ErrnoOf searches for.
  const Error e = Error::Wrap(ErrnoError(ENOENT), "open x");
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_EQ(e.text(), "open x: " + ErrnoText(ENOENT));
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoOf(Error::New("plain")), 0);
}

TEST(Error, ResultCarriesValueOrError) {
  // Odd input takes the error path: 3 gives "odd 3", while 4 gives 2.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Error::Format("odd {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().text(), "odd 3");
  EXPECT_EQ(fmt::format("{}", half(5).error()), "odd 5");
}

}  // namespace
}  // namespace corvane
