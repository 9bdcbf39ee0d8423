#include "corvane/match.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

enum Want { kMatch, kNoMatch, kError };

struct Case {
  std::string pattern;
  std::string path;
  Want want;
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern [" + c.pattern + "] path [" + c.path + "]");
    const Result<bool> r = Match(c.pattern, c.path);
    switch (c.want) {
      case kMatch:
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(*r);
        break;
      case kNoMatch:
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_FALSE(*r);
        break;
      case kError:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "syntax error in pattern");
        EXPECT_TRUE(r.error().Is(SyntaxError()));
        break;
    }
  }
}

TEST(Match, WorkedExamples) {
  expectCases({
      {"*.tmp", "a.tmp", kMatch},
      {"*.tmp", "x/y/a.tmp", kMatch},
      {"*.tmp", "cache.tmp/readme.txt", kMatch},
      {"*.tmp", "a.tmp.bak", kNoMatch},
      {"/*.tmp", "a.tmp", kMatch},
      {"/*.tmp", "x/a.tmp", kNoMatch},
      {"/build", "build/out/app.o", kMatch},
      {"/build", "src/build/app.o", kNoMatch},
      {"build", "src/build/app.o", kMatch},
      {"build/", "src/build", kMatch},
      {"./build", "src/build/x", kMatch},
      {"logs/*.log", "logs/a.log", kMatch},
      {"logs/*.log", "srv/logs/a.log", kMatch},
      {"logs/*.log", "logs/old/a.log", kNoMatch},
      {"/logs/*.log", "srv/logs/a.log", kNoMatch},
      {"a/b", "a/b/c/d", kMatch},
      {"a/b", "a/x/b", kNoMatch},
      {"a/**/z", "a/z", kMatch},
      {"a/**/z", "a/b/c/z", kMatch},
      {"a/**/z", "x/a/b/z/q", kMatch},
      {"/a/**/z", "x/a/b/z", kNoMatch},
      {"**", "any/path/at/all", kMatch},
      {"cache/**", "cache", kMatch},
      {"?.txt", "ab.txt", kNoMatch},
      {"[abc]*.txt", "b1.txt", kMatch},
      {"[^abc]*.txt", "b1.txt", kNoMatch},
      {"\\*.txt", "a.txt", kNoMatch},
      {"*.TMP", "a.tmp", kNoMatch},
      {"*.tmp", "./a.tmp", kMatch},
      {"a/../b", "b", kMatch},
      {"x/y", "x//y", kNoMatch},
      {"/", "a/b", kNoMatch},
      {"", "a", kNoMatch},
      {"   ", "a", kNoMatch},
      {"[a-", "a", kError},
      {"[a-", "x/y/z", kError},
  });
}

TEST(Match, EdgesOfTrimmingCleaningAndAnchoring) {
  expectCases({
      // Only white space or slashes: never a match, never an error.
      {" \t ", "a", kNoMatch},
      {"///", "a", kNoMatch},
      {"/./", "a", kNoMatch},
      // Empty or blank paths never match.
      {"*", "", kNoMatch},
      {"*", "  ", kNoMatch},
      {"*", "/", kNoMatch},
      {"**", "./", kNoMatch},
      // The path is trimmed; a pattern keeps inner white space.
      {"a b", "  x/a b  ", kMatch},
      {"a b", "x/ab", kNoMatch},
      {"  *.log\t", "a.log", kMatch},
      // Leading and trailing slashes of the path are ignored.
      {"/a/b", "/a/b/", kMatch},
      // Only one leading "./" of the path is dropped; the rest is literal.
      {"/b", "././b", kNoMatch},
      {".", "././b", kMatch},
      // Cleaning: rooted ".." stays at the root, unrooted leading ".." stays.
      {"/../x", "x", kMatch},
      {"/../x", "y/x", kNoMatch},
      {"../x", "../x", kMatch},
      {"../x", "x", kNoMatch},
      {"a//b/./c/", "a/b/c", kMatch},
      {"a/b/../../c", "c", kMatch},
      // "**" placements.
      {"**/*.bak", "a/b.bak", kMatch},
      {"**/*.bak", "b.bak", kMatch},
      {"a/**", "a", kMatch},
      {"a/**/**/b", "a/b", kMatch},
      {"**/a/**/b", "x/a/y/z/b/w", kMatch},
      {"**/a/**/b", "x/b/y/a", kNoMatch},
      // "**" is special only as a whole segment.
      {"a**", "abc", kMatch},
      {"a**/b", "a/x/b", kNoMatch},
      // Backslashes never separate segments.
      {"dir\\*.tmp", "dir*.tmp", kMatch},
      {"dir\\*.tmp", "dir/x.tmp", kNoMatch},
      // The pattern's own "x//y" is cleaned, the path's is not.
      {"x//y", "x/y", kMatch},
  });
}

TEST(Match, MalformedSegmentIsFoundOnlyWhereTested) {
  // An unanchored single segment stops at the first path segment it
  // matches; a malformed pattern always errs when it is examined.
  expectCases({
      {"[", "a", kError},
      {"/a/[", "b/c", kNoMatch},  // anchored: "a" fails before "[" is reached
      {"a/[", "a/b", kError},
      {"*/\\", "x/y", kError},
  });
}

struct SegCase {
  std::string pattern;
  std::string text;
  Want want;
};

TEST(MatchSegment, Syntax) {
  const std::vector<SegCase> cases = {
      {"*", "", kMatch},
      {"*", "anything", kMatch},
      {"a*b*c", "aXbYc", kMatch},
      {"a*b*c", "abcbc", kMatch},
      {"a*b*c", "abcb", kNoMatch},
      {"*x", "xxxx", kMatch},
      {"?", "", kNoMatch},
      {"?", "ab", kNoMatch},
      {"??", "ab", kMatch},
      {"[a-c]", "b", kMatch},
      {"[a-c]", "d", kNoMatch},
      {"[^a-c]", "d", kMatch},
      {"[ac-eg]", "d", kMatch},
      {"[ac-eg]", "f", kNoMatch},
      {"[z-a]", "m", kNoMatch},
      {"[z-a]", "", kNoMatch},
      {"[\\]]", "]", kMatch},
      {"[\\-]", "-", kMatch},
      {"[a\\-z]", "m", kNoMatch},
      {"[\\^]", "^", kMatch},
      {"[]]", "]", kError},
      {"\\*", "*", kMatch},
      {"\\?", "x", kNoMatch},
      {"\\[", "[", kMatch},
      {"\\\\", "\\", kMatch},
      {"\\a", "a", kMatch},
      {"abc", "ABC", kNoMatch},
      // Code points: '?' and class items take a whole UTF-8 character.
      {"?", "\xc3\xa9", kMatch},
      {"??", "\xc3\xa9", kNoMatch},
      {"[\xc3\xa9]", "\xc3\xa9", kMatch},
      {"[^\xc3\xa9]x", "\xc3\xa9x", kNoMatch},
      {"[\xce\xb1-\xcf\x89]", "\xce\xbb", kMatch},  // Greek alpha..omega holds lambda
      {"*\xe2\x82\xac", "x\xe2\x82\xac", kMatch},
      {"?", "\xff", kMatch},  // an invalid byte counts as one character
      // Malformed, against any text, matching or not.
      {"[", "", kError},
      {"[]", "", kError},
      {"[^]", "", kError},
      {"[-a]", "a", kError},
      {"[a-]", "a", kError},
      {"[a", "a", kError},
      {"[a-b", "a", kError},
      {"\\", "", kError},
      {"a\\", "a", kError},
      {"[\\", "x", kError},
      {"[\xff]", "x", kError},
      {"[a-\xc3]", "x", kError},
      // The whole segment is examined even after an early mismatch.
      {"x[", "y", kError},
      {"b*[a-", "a", kError},
      {"a*[", "abc", kError},
      {"a[b-]", "xa", kError},
  };
  for (const SegCase& c : cases) {
    SCOPED_TRACE("pattern [" + c.pattern + "] text [" + c.text + "]");
    const Result<bool> r = MatchSegment(c.pattern, c.text);
    if (c.want == kError) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want == kMatch);
    }
  }
}

// The plain backtracking search over several "**" segments takes time
// exponential in their number when the last segment never matches; with
// failed positions remembered it is bounded by segments x segments. Without
// that, this test does not finish.
TEST(Match, ManyDoubleStarsDoNotBlowUp) {
  std::string path;
  for (int i = 0; i < 200; ++i) path += i ? "/a" : "a";
  std::string pattern = "**";
  for (int i = 0; i < 12; ++i) pattern += "/a/**";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Match(pattern + "/b", path), Result<bool>(false));
  EXPECT_EQ(Match("/" + pattern + "/b", path), Result<bool>(false));
  EXPECT_EQ(Match(pattern + "/a", path), Result<bool>(true));
  EXPECT_EQ(Match(pattern + "/b", path + "/b"), Result<bool>(true));
  // A guard against a hang, not a speed target.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(MatchToks, StartIndexAndTrailingSegments) {
  const std::vector<std::string_view> p = {"a", "**", "c"};
  const std::vector<std::string_view> s = {"x", "a", "b", "c", "d"};
  EXPECT_EQ(matchToks(p, s, 0), Result<bool>(false));
  EXPECT_EQ(matchToks(p, s, 1), Result<bool>(true));
  EXPECT_EQ(matchToks(p, s, 5), Result<bool>(false));
  const std::vector<std::string_view> bad = {"**", "[", "c"};
  const Result<bool> r = matchToks(bad, s, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(SyntaxError()));
}

}  // namespace
}  // namespace corvane
