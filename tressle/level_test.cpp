/*
 * Checks the naming of levels and the parsing of names against tables of cases, including levels
 * between and beyond the named ones and texts that must be refused.
 */
#include "tressle/level.h"

#include <gtest/gtest.h>

#include "tressle/tressle.h"

namespace tressle {
namespace {

TEST(Level, Names) {
  struct Case {
    Level l;
    const char* want;
  };
  for (const Case& c : {Case{-8, "DUMP"}, {-6, "DEBUG-2"}, {-4, "DEBUG"}, {-10, "DEBUG-6"}, {-1, "DEBUG+3"},
                        {0, "INFO"}, {2, "INFO+2"}, {3, "INFO+3"}, {4, "WARN"}, {7, "WARN+3"}, {8, "ERROR"},
                        {12, "ERROR+4"}}) {
    EXPECT_EQ(LevelName(c.l), c.want) << c.l;
  }
  EXPECT_EQ(StandardLevelName(-8), "DEBUG-4");
}

TEST(Level, ByName) {
  struct Case {
    const char* text;
    bool ok;
    Level l;
  };
  for (const Case& c : {Case{"error", true, 8}, {"WARN", true, 4}, {"warning", true, 4}, {"WaRn", true, 4},
                        {"info", true, 0}, {"Debug", true, -4}, {"dump", true, -8}, {"verbose", false, 0},
                        {"", false, 0}, {" info", false, 0}}) {
    // 99 is no named level, so a match that left l unset would fail the comparison below.
    Level l = 99;
    EXPECT_EQ(levelByName(c.text, l), c.ok) << c.text;
    // In refused rows the level is only a filler and is not compared.
    if (c.ok) {
      EXPECT_EQ(l, c.l) << c.text;
    }
  }
}

}  // namespace
}  // namespace tressle
