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
      EXPECT_TRUE(got.starts_with("error")) << in << " gave " << got;
    } else {
      EXPECT_EQ(got, want) << in;
    }
  }
}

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
    EXPECT_EQ(CanonicalAttrs(*v), want) << in;
  }
}

}  // namespace
}  // namespace vantrel::store
