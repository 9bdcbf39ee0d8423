/*
 * Round-trips JSON texts through JsonParse and JsonWrite, and feeds parsed objects to
 * CanonicalAttrs to pin down the attrs column's form and its depth limit. Each test walks a table
 * of inputs with their expected results. Parsing advances a position that the caller starts at
 * zero, so a text counts as read in full only once JsonAtEnd accepts what follows the value.
 */
#include "store/json.h"

#include <gtest/gtest.h>

#include "store/rows.h"

namespace vantrel::store {
namespace {

// Reads `in` and writes it back (integers bare).
std::string roundTrip(std::string_view in) {
  size_t pos = 0;
  auto v = JsonParse(in, pos);
  if (!v) return "error: " + v.error().text();
  // JsonParse stops after one value, so leftover text needs its own check; blanks after the value,
  // as in " { } ", still pass.
  if (!JsonAtEnd(in, pos)) return "error: trailing text";
  std::string out;
  JsonWrite(out, *v, false);
  return out;
}

TEST(Json, ReadsAndWritesAsTheServerDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"x/y","b":"tab\tq\"\\"})", R"({"a":"x\/y","b":"tab\tq\"\\"})"},
      // Bytes of invalid UTF-8 and of multi-byte characters pass unchanged.
      {"\"\xff\xfe \xc3\xa9\"", "\"\xff\xfe \xc3\xa9\""},
      {R"("\u00e9\ud83d\ude00\u0001")", "\"\xc3\xa9\xf0\x9f\x98\x80\\u0001\""},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615,0.5,1e-05,2592000.0]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615,0.5,1e-05,2592000]"},
      {" { } ", "{}"},
      {R"({"a":[true,false,null]})", R"({"a":[true,false,null]})"},
      {R"({"a":1,)", "error"},
      {R"("unterminated)", "error"},
      {"\"raw\nline\"", "error"},
      {R"(tru)", "error"},
      {"01x", "error"},
      {std::string(100, '[') + std::string(100, ']'), "error"},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = roundTrip(in);
    if (want == "error") {
      // Only the prefix is compared, so a parse failure and trailing text both satisfy an expected
      // "error", whatever the message says.
      EXPECT_TRUE(got.starts_with("error")) << in << " gave " << got;
    } else {
      EXPECT_EQ(got, want) << in;
    }
  }
}

// A dotted key unfolds into nested objects, the last of equal keys wins (k ends as 3), and the
// empty object e vanishes along with the null n.
TEST(Json, CanonicalAttrsNestsSortsAndDropsNulls) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"source":"r:1","dir":"d","k":1,"k":3})", R"({"dir":"d","k":3,"source":"r:1"})"},
      {R"({"g.h.n":1,"p":{"r":"x","q":1},"n":null,"e":{}})", R"({"g":{"h":{"n":1}},"p":{"q":1,"r":"x"}})"},
      {R"({})", R"({})"},
  };
  for (const auto& [in, want] : cases) {
    size_t pos = 0;
    auto v = JsonParse(in, pos);
    ASSERT_TRUE(v.has_value()) << in;
    // A refusal becomes "none" and fails the comparison with its input shown, rather than reading
    // an empty result.
    EXPECT_EQ(CanonicalAttrs(*v).value_or("none"), want) << in;
  }
}

TEST(Json, CanonicalAttrsRefusesPathsDeeperThanTheReader) {
  // Parts count across nesting and dots alike.
  const auto object = [](int nest, int dots) {
    std::string key = "k";
    for (int i = 0; i < dots; ++i) key += ".k";
    std::string in;
    for (int i = 0; i < nest; ++i) in += R"({"o":)";
    in += R"({")" + key + R"(":1})" + std::string(size_t(nest), '}');
    return in;
  };
  // A path has nest + dots + 1 parts, and kJsonMaxDepth parts are still accepted: 10 + (max - 11)
  // + 1 meets the limit, 10 + (max - 10) + 1 is one over.
  const std::tuple<int, int, bool> cases[] = {
      {0, kJsonMaxDepth - 1, true}, {0, kJsonMaxDepth, false},      {0, 200000, false},
      {10, kJsonMaxDepth - 11, true}, {10, kJsonMaxDepth - 10, false},
  };
  for (const auto& [nest, dots, ok] : cases) {
    const std::string in = object(nest, dots);
    size_t pos = 0;
    auto v = JsonParse(in, pos);
    // Dots are plain key characters to JsonParse, so even 200000 of them must parse; the refusal
    // has to come from CanonicalAttrs.
    ASSERT_TRUE(v.has_value()) << nest << " " << dots;
    EXPECT_EQ(CanonicalAttrs(*v).has_value(), ok) << nest << " " << dots;
  }
}

}  // namespace
}  // namespace vantrel::store
