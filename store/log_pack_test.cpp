#include "store/log_pack.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::store {
namespace {

struct Case {
  const char* name;
  std::string attrs;
  std::optional<std::string> dir, run, path, err;
  bool split;  // kept as a shape and values (else whole)
};

// Every case packs and unpacks to the same bytes.
TEST(AttrsPack, ReadsBackByteForByte) {
  const Case cases[] = {
      {"empty", "{}", {}, {}, {}, {}, true},
      {"file deleted",
       R"({"age_seconds":2592000.5,"bytes":17,"dir":"\/srv\/a","path":"\/srv\/a\/x.o","run":"R1","source":"sweep_visit:192"})",
       "/srv/a", "R1", "/srv/a/x.o", {}, true},
      {"columns unlike the values",
       R"({"dir":"\/srv\/a","err":"no","path":"\/srv\/b","run":"R2"})", "/srv/other", "R1", "/srv/b", "yes",
       true},
      {"a number where texts go", R"({"dir":5,"path":7,"run":true})", {}, {}, {}, {}, true},
      {"escapes, commas and braces in texts",
       R"({"err":"a \"b\", {c}: [d]\\","k,1":"x\u0001y","m\u00e9":"\t"})", {}, {}, {}, "a \"b\", {c}: [d]\\",
       true},
      {"nested objects and the columns' keys below the top",
       R"({"a":{"dir":"\/x","b":{"c":1,"d":null}},"dir":"\/x","z":[1,{"e":"]"},"}"]})", "/x", {}, {}, {}, true},
      {"source alone, of any form", R"({"source":{"f":"x"}})", {}, {}, {}, {}, true},
      {"source a number", R"({"source":12})", {}, {}, {}, {}, true},
      {"a raw control byte", "{\"a\":\"\x01\"}", {}, {}, {}, {}, false},
      {"not an object", "[1]", {}, {}, {}, {}, false},
      {"cut short", R"({"a":1)", {}, {}, {}, {}, false},
      {"more after the end", R"({"a":1}{})", {}, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    const AttrsColumns cols{&c.dir, &c.run, &c.path, &c.err};
    std::string shape, values, back;
    AttrsPack(c.attrs, cols, shape, values);
    EXPECT_EQ(!shape.empty(), c.split) << c.name;
    ASSERT_TRUE(AttrsUnpack(shape, values, cols, back)) << c.name;
    EXPECT_EQ(back, c.attrs) << c.name;
  }
}

// Rows of one call site share their shape, which holds neither the
// columns' values nor the row's own, only the keys and the call site.
TEST(AttrsPack, RowsOfOneCallSiteShareTheirShape) {
  const std::optional<std::string> dir = "/srv/a", run = "R1", p1 = "/srv/a/1.o", p2 = "/srv/a/2.o", none;
  std::string s1, v1, s2, v2;
  AttrsPack(R"({"bytes":17,"dir":"\/srv\/a","path":"\/srv\/a\/1.o","run":"R1","source":"sweep:1"})",
            {&dir, &run, &p1, &none}, s1, v1);
  AttrsPack(R"({"bytes":4096,"dir":"\/srv\/a","path":"\/srv\/a\/2.o","run":"R1","source":"sweep:1"})",
            {&dir, &run, &p2, &none}, s2, v2);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1, "{\"bytes\":\x01,\"dir\":\x02,\"path\":\x04,\"run\":\x03,\"source\":\"sweep:1\"}");
  EXPECT_EQ(v1, "17");
  EXPECT_EQ(v2, "4096");
}

// A shape and values that do not fit each other are answered as damage.
TEST(AttrsPack, AShapeAndValuesThatDoNotFitAreRefused) {
  const std::optional<std::string> none;
  const AttrsColumns cols{&none, &none, &none, &none};
  std::string out;
  EXPECT_FALSE(AttrsUnpack("{\"a\":\x01}", "", cols, out));         // a value short
  EXPECT_FALSE(AttrsUnpack("{\"a\":\x01}", "1\x01" "2", cols, out));  // a value over
  EXPECT_FALSE(AttrsUnpack("{\"dir\":\x02}", "", cols, out));       // its column empty
  EXPECT_TRUE(AttrsUnpack("{\"a\":\x01,\"b\":\x01}", "1\x01" "2", cols, out));
  EXPECT_EQ(out, R"({"a":1,"b":2})");
}

}  // namespace
}  // namespace vantrel::store
