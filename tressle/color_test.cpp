/*
 * Compares the styling writers' output byte for byte. The colour helper sends one line through a
 * fresh colorWriter into a capture and returns the joined text; other tests look at the separate
 * pieces, at a destination that fails, and at the offsets the parsing helpers answer.
 */
#include "tressle/color.h"

#include <gtest/gtest.h>

#include "tressle/testing_writers_test.h"

namespace tressle {
namespace {

// Only DEBUG has a line style here, so the other levels show the colouring of the level token
// alone.
const std::map<std::string, std::string> kLineStyles{{"DEBUG", "\33[0;38;5;240m"}};
constexpr const char* kGrey = "\33[0;38;5;240m";

std::string colour(std::string_view in, std::map<std::string, std::string> fields = {},
                   std::map<std::string, std::string> lines = kLineStyles) {
  auto cap = std::make_shared<testing::Capture>();
  colorWriter w(cap, std::move(fields), std::move(lines));
  const WriteResult r = w.Write(in);
  EXPECT_TRUE(r.err.ok());
  // The count must be that of the input although the output is often longer; each test that uses
  // this helper checks it too.
  EXPECT_EQ(r.n, in.size());
  return cap->data();
}

TEST(ColorWriter, LevelTokensAndLineStyles) {
  struct Case {
    const char* in;
    // A std::string, because one expected text is joined from kGrey at run time.
    std::string want;
  };
  const Case cases[] = {
      {"level=INFO msg=hi\n", "level=\33[1;32mINFO\33[0m msg=hi\n"},
      {"level=WARN msg=hi\n", "level=\33[0;48;5;208m\33[1;37mWARN\33[0m msg=hi\n"},
      {"level=ERROR msg=x\n", "level=\33[0;101m\33[1;37mERROR\33[0m msg=x\n"},
      {"level=DUMP msg=x\n", "level=\33[1;38;5;201mDUMP\33[0m msg=x\n"},
      {"level=INFO+2 msg=x\n", "level=INFO+2 msg=x\n"},  // no style for other names
      // A DEBUG line is grey throughout, the reset after the line break.
      {"time=t level=DEBUG msg=\"a b\"\n", std::string(kGrey) + "time=t level=DEBUG msg=\"a b\"\n\33[0m"},
      // No level and no field styles: untouched.
      {"plain text\n", "plain text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(colour(c.in), c.want) << c.in;
}

TEST(ColorWriter, FieldStylesKeepQuotesOutsideTheColour) {
  const std::map<std::string, std::string> fields{{"path", "\33[35m"}, {"msg", "\33[1m"}};
  // The escapes sit inside the quotes of path, and n, which has no style, is copied as it stands.
  EXPECT_EQ(colour("level=INFO msg=hi path=\"a b\" n=1\n", fields),
            "level=\33[1;32mINFO\33[0m msg=\33[1mhi\33[0m path=\"\33[35ma b\33[0m\" n=1\n");
  // Under a line style the msg keeps the line's colour, other fields restore it.
  EXPECT_EQ(colour("level=DEBUG msg=hi path=p\n", fields),
            std::string(kGrey) + "level=DEBUG msg=hi path=\33[35mp\33[0m" + kGrey + "\n\33[0m");
  // Without "level=" the field styles still apply.
  EXPECT_EQ(colour("path=x\n", fields), "path=\33[35mx\33[0m\n");
}

TEST(ColorWriter, QuotedValuesEndAtTheirClosingQuote) {
  // The writer copies a style's text without looking at it, so single characters work as styles
  // and show exactly where a coloured value begins.
  const std::map<std::string, std::string> fields{{"a", "<"}, {"b", "["}};
  // \" inside is escaped; \\" closes (two backslashes).
  EXPECT_EQ(colour(R"(a="x \" y" b=z)", fields, {}), R"(a="<x \" y)" "\33[0m" R"(" b=[z)" "\33[0m");
  // The two backslashes escape each other, so the quote after them closes a and b is styled as a
  // value of its own.
  EXPECT_EQ(colour(R"(a="x \\" b=z)", fields, {}), R"(a="<x \\)" "\33[0m" R"(" b=[z)" "\33[0m");
  // The quote at index 4 follows one backslash and is skipped; the one at index 7 closes, and the
  // answer is one past it.
  EXPECT_EQ(findValueEnd(R"("a \" b" c)", 0), 8u);
  // Here the quote at index 5 follows two backslashes, so it closes the value.
  EXPECT_EQ(findValueEnd(R"("a \\" b)", 0), 6u);
  EXPECT_EQ(findValueEnd(R"("open)", 0), 5u);  // no closing quote: the end
  EXPECT_EQ(findValueEnd("v\tw", 0), 1u);
  EXPECT_TRUE(escapedQuote(R"(\")", 1));
  EXPECT_FALSE(escapedQuote(R"(\\")", 2));
}

TEST(ColorWriter, KeyMayHoldTheSpacersBareWord) {
  // After the spacer, "source= f.cpp:1" makes "f.cpp:1 msg" the next key.
  const std::string in = "level=INFO source= f.cpp:1 msg=hi\n";
  // The value of source starts at a space and is therefore empty; the bare word is copied together
  // with msg as one unstyled token.
  EXPECT_EQ(colour(in), "level=\33[1;32mINFO\33[0m source= f.cpp:1 msg=hi\n");
}

TEST(ColorWriter, WhitespaceGoesOneBytePerWrite) {
  auto cap = std::make_shared<testing::Capture>();
  colorWriter w(cap, {}, kLineStyles);
  ASSERT_TRUE(w.Write("level=INFO  msg=x\n").err.ok());
  const auto pieces = cap->pieces();
  // Two neighbouring spaces arrive as two pieces. The line break is a piece too, but not equal to
  // " ".
  EXPECT_EQ(std::count(pieces.begin(), pieces.end(), " "), 2);
}

TEST(ColorWriter, StopsAtTheFirstFailedWrite) {
  // INFO has no line style here, so the first write tried is the text "level="; it fails and
  // nothing is counted.
  colorWriter w(std::make_shared<testing::Failing>("disk full"), {}, kLineStyles);
  const WriteResult r = w.Write("level=INFO msg=x\n");
  EXPECT_EQ(r.err.text(), "disk full");
  EXPECT_EQ(r.n, 0u);
}

TEST(SourceSpacer, InsertsOneSpaceAfterSource) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "msg=source=" stays as it is because nothing follows the key. The last case shows that the
  // first match counts even inside a value, and that the second gets no space.
  for (const Case& c : {Case{"level=INFO source=runner:42 msg=x\n", "level=INFO source= runner:42 msg=x\n"},
                        {"level=INFO source= runner:42 msg=x\n", "level=INFO source= runner:42 msg=x\n"},
                        {"level=INFO msg=x\n", "level=INFO msg=x\n"},
                        {"msg=source=", "msg=source="},
                        {"a=source=b source=c", "a=source= b source=c"}}) {
    auto cap = std::make_shared<testing::Capture>();
    sourceSpacerWriter w(cap);
    const WriteResult r = w.Write(c.in);
    // The inserted space must not show in the count, or the caller would see more bytes written
    // than it gave.
    EXPECT_EQ(r.n, std::string_view(c.in).size());
    EXPECT_EQ(cap->data(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tressle
