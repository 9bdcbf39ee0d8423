/*
 * Checks how a configuration record is filled layer by layer: defaults, environment names, .env
 * files found by walking up the directories, and command-line flags. Rec carries the descriptor
 * table that the loading functions read, so the expected values below come from the strings in
 * that table. Many tests load the defaults first and then apply a single layer, so a field that
 * was left alone shows its default. TempTree provides real files for the directory walk, and
 * parseFlags runs a whole command for the flag layer.
 */
#include "corvane/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/command.h"
#include "corvane/env_testing.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A record with one field of each interesting kind.
struct Rec {
  std::string Host;
  int64_t Port = 0;
  // Narrower than its default on purpose: 300 is 256 + 44, so keeping the low eight bits leaves
  // 44.
  int8_t Small = 0;
  uint16_t Count = 0;
  bool Verbose = false;
  float Ratio = 0;
  double Scale = 0;
  std::vector<std::string> Tags;
  std::vector<int32_t> Ids;
  // Has an environment name but no flag, so it must be missing from the names that DumpConfigFlags
  // gives.
  std::string Secret;
  // Has no default entry, so loading defaults must keep this initializer.
  std::string NoDefault = "initial";
  int32_t Level = 0;

  // Built once and then shared by reference. The order of entries matters: the flag dump test
  // expects flag names in this order and takes back() to be Level. Count's empty flag text still
  // yields a flag, named after the field.
  static const ConfigTable<Rec>& Descriptors() {
    static const ConfigTable<Rec> t{
        Field("Host", &Rec::Host).Default("127.0.0.1").Env("T_HOST").Flag("host").FlagDesc("address"),
        Field("Port", &Rec::Port).Default("7789").Env("T_PORT").Flag("port, p"),
        Field("Small", &Rec::Small).Default("300").Env("T_SMALL"),
        Field("Count", &Rec::Count).Default("-1").Env("T_COUNT").Flag(""),
        Field("Verbose", &Rec::Verbose).Default("T").Env("T_VERBOSE").Flag("verbose,V,ignored"),
        Field("Ratio", &Rec::Ratio).Default("0.25").Env("T_RATIO").Flag("ratio"),
        Field("Scale", &Rec::Scale).Default("1e400").Flag("scale"),
        Field("Tags", &Rec::Tags).Default("a,b").Env("T_TAGS").Flag("tag"),
        Field("Ids", &Rec::Ids).Env("T_IDS").Flag("id"),
        Field("Secret", &Rec::Secret).Env("T_SECRET"),
        Field("NoDefault", &Rec::NoDefault).Flag("nodefault"),
        Field("Level", &Rec::Level).Default("").Flag("level").FlagDesc(""),
    };
    return t;
  }
};

TEST(ConfigLoader, Defaults) {
  Rec r;
  LoadConfigDefault(r);
  EXPECT_EQ(r.Host, "127.0.0.1");
  EXPECT_EQ(r.Port, 7789);
  EXPECT_EQ(r.Small, static_cast<int8_t>(300));  // low-order bits kept
  EXPECT_EQ(r.Count, 0);                          // "-1" is no unsigned number
  EXPECT_TRUE(r.Verbose);
  EXPECT_FLOAT_EQ(r.Ratio, 0.25f);
  EXPECT_EQ(r.Scale, 0);                // out of range: unreadable
  EXPECT_TRUE(r.Tags.empty());          // lists have no scalar reader
  EXPECT_EQ(r.NoDefault, "initial");    // no default entry
  EXPECT_EQ(r.Level, 0);                // empty default: unreadable number
}

// The loops check only whether a text is accepted; the narrow, float and string cases further down
// also check what is stored.
TEST(ConfigLoader, ParseScalarByKind) {
  struct Case {
    const char* text;
    bool ok;
  };
  bool b = false;
  // Only certain spellings count as a bool: all lower, all upper or capitalized pass, while the
  // mixed "tRUE" and the word "yes" do not.
  for (const Case& c : {Case{"1", true}, {"t", true}, {"TRUE", true}, {"True", true}, {"0", true},
                        {"F", true}, {"yes", false}, {"tRUE", false}, {"", false}}) {
    EXPECT_EQ(parseScalar(FieldRef(&b), c.text), c.ok) << c.text;
  }
  // The largest int64_t is 9223372036854775807; one more must fail, not wrap around.
  int64_t i = 5;
  for (const Case& c : {Case{"+12", true}, {"-12", true}, {"9223372036854775807", true},
                        {"9223372036854775808", false}, {" 1", false}, {"1.0", false}, {"0x10", false},
                        {"", false}, {"+-1", false}}) {
    EXPECT_EQ(parseScalar(FieldRef(&i), c.text), c.ok) << c.text;
  }
  // Unsigned targets refuse a sign of either kind, so "+1" fails here although "+12" is fine for a
  // signed one.
  uint64_t u = 0;
  for (const Case& c : {Case{"18446744073709551615", true}, {"18446744073709551616", false},
                        {"-1", false}, {"+1", false}}) {
    EXPECT_EQ(parseScalar(FieldRef(&u), c.text), c.ok) << c.text;
  }
  // A written "inf" is accepted, but a finite number too large for a double is refused.
  double d = 0;
  for (const Case& c : {Case{"1e3", true}, {"-0.5", true}, {"+2.5", true}, {"inf", true}, {"1e999", false},
                        {"1,5", false}, {"", false}}) {
    EXPECT_EQ(parseScalar(FieldRef(&d), c.text), c.ok) << c.text;
  }
  float f = 0;
  // 1e39 would fit a double but exceeds the float maximum of about 3.4e38, so the range check
  // follows the width of the target.
  EXPECT_FALSE(parseScalar(FieldRef(&f), "1e39"));
  EXPECT_TRUE(parseScalar(FieldRef(&f), "0.1"));
  EXPECT_EQ(f, 0.1f);
  // Narrow integers differ from floats: 65537 is 65536 + 1, so the call succeeds and the low
  // sixteen bits leave 1.
  int16_t narrow = 0;
  EXPECT_TRUE(parseScalar(FieldRef(&narrow), "65537"));
  EXPECT_EQ(narrow, 1);
  std::vector<std::string> list;
  EXPECT_FALSE(parseScalar(FieldRef(&list), "a"));
  std::string s;
  EXPECT_TRUE(parseScalar(FieldRef(&s), " any text "));
  EXPECT_EQ(s, " any text ");
}

TEST(ConfigLoader, SliceFromCSV) {
  // Starts with an old entry to show that the list is replaced, not extended.
  std::vector<std::string> tags{"old"};
  // The pieces are " a", " b", "", "c " and ""; trimming and dropping the empty ones leaves three.
  EXPECT_TRUE(setSliceFromCSV(FieldRef(&tags), " a, b,,c ,"));
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(setSliceFromCSV(FieldRef(&tags), ""));
  EXPECT_TRUE(tags.empty());
  std::vector<int32_t> ids;
  // An element that cannot be read is dropped without failing the call, so the result may be
  // shorter than the text.
  EXPECT_TRUE(setSliceFromCSV(FieldRef(&ids), "1, x, 3"));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
  int64_t scalar = 0;
  EXPECT_FALSE(setSliceFromCSV(FieldRef(&scalar), "1"));
}

TEST(ConfigLoader, ParseFlagTag) {
  struct Case {
    const char* tag;
    const char* name;
    const char* shorthand;
  };
  // Parts are trimmed and those after the second are ignored. An empty first part stays empty even
  // when a short name follows.
  for (const Case& c : {Case{"port", "port", ""}, {" port , p ", "port", "p"}, {"a,b,c", "a", "b"},
                        {"", "", ""}, {",x", "", "x"}}) {
    const FlagTag t = parseFlagTag(c.tag);
    EXPECT_EQ(t.name, c.name) << c.tag;
    EXPECT_EQ(t.shorthand, c.shorthand) << c.tag;
  }
}

TEST(ParseDotEnv, Rules) {
  const std::string text =
      "PLAIN=1\n"
      "QUOTED=\"with quotes\"\n"
      "export EXPORTED=2\n"
      "SPACED = 3\n"
      "EQUALS=a=b=c\n"
      "HASH=value # not a comment\n"
      "   # indented comment=1\n"
      "#COMMENT=1\n"
      "no equals sign here\n"
      "  TRIMMED=padded  \r\n"
      "EMPTY=\n"
      "DUP=first\n"
      "DUP=second\n"
      "=nameless\n"
      "REF=${PLAIN}";
  const auto m = ParseDotEnv(text);
  // Comparing the whole map also proves that comment lines and the line without "=" add no entry.
  // Lines are trimmed at their ends and split at the first "=", so spaces around that sign stay in
  // the name and the value.
  const std::map<std::string, std::string> want{
      {"PLAIN", "1"},
      {"QUOTED", "\"with quotes\""},
      {"export EXPORTED", "2"},
      {"SPACED ", " 3"},
      {"EQUALS", "a=b=c"},
      {"HASH", "value # not a comment"},
      {"TRIMMED", "padded"},
      {"EMPTY", ""},
      {"DUP", "second"},
      {"", "nameless"},
      {"REF", "${PLAIN}"},
  };
  EXPECT_EQ(m, want);
}

TEST(ParseDotEnv, CarriageReturnFilesReadAlike) {
  EXPECT_EQ(ParseDotEnv("A=1\r\nB=2\r\n"), ParseDotEnv("A=1\nB=2\n"));
}

TEST(ConfigLoader, ApplyEnvSettlesNamesAndReadsLists) {
  Rec r;
  LoadConfigDefault(r);
  // Both applyEnv calls share this set. It carries the fact that T_PORT was found, though
  // unreadable, into the second call; with a fresh set the 9000 offered there would be taken.
  std::set<std::string> seen;
  applyEnv(r, mapLookup({{"T_PORT", "bad"}, {"T_HOST", ""}, {"T_TAGS", "x, y,,"}, {"T_SECRET", "s3"}}), seen);
  EXPECT_EQ(r.Port, 7789);  // unreadable: left alone
  EXPECT_EQ(r.Host, "");    // an empty value is a value
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Secret, "s3");
  EXPECT_TRUE(seen.contains("T_PORT"));
  EXPECT_FALSE(seen.contains("T_RATIO"));
  // A settled name is not taken again in the same layer.
  applyEnv(r, mapLookup({{"T_PORT", "9000"}, {"T_RATIO", "2"}}), seen);
  EXPECT_EQ(r.Port, 7789);
  EXPECT_FLOAT_EQ(r.Ratio, 2.0f);
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path;
    fs::create_directories(root_ / "work");
  }
  // Binary mode keeps line ends as written on every platform. The stream closes on return, so the
  // loader sees the full text; the parent directory must already exist.
  void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  // Owns the directory and removes it when the fixture is destroyed; root_ is only a copy of its
  // path.
  corvane::testing::ScratchDir scratch_{"config_test_"};
  fs::path root_;
};

TEST_F(TempTree, NearerFileSettlesANameEvenWhenUnreadable) {
  write(root_ / "work" / ".env", "T_PORT=notanumber\nT_SECRET=near\n");
  write(root_ / ".env", "T_PORT=9000\nT_SECRET=far\nT_RATIO=4\n");
  Rec r;
  LoadConfigDefault(r);
  // Depth 1 means the starting directory and one parent. The near file names T_PORT first, so the
  // far file's 9000 is not used even though the near value cannot be read.
  LoadConfigTargetEnv(r, root_ / "work", 1);
  EXPECT_EQ(r.Port, 7789);
  EXPECT_EQ(r.Secret, "near");
  EXPECT_FLOAT_EQ(r.Ratio, 4.0f);  // only the farther file names it
}

TEST_F(TempTree, DepthLimitsTheWalk) {
  write(root_ / ".env", "T_SECRET=far\n");
  Rec r;
  LoadConfigTargetEnv(r, root_ / "work", 0);
  EXPECT_EQ(r.Secret, "");
  // The trailing slash must not use up a level: the parent path of "work/" is "work" itself, so a
  // walk that spent its one step there would not reach root_.
  LoadConfigTargetEnv(r, root_ / "work/", 1);
  EXPECT_EQ(r.Secret, "far");
}

TEST_F(TempTree, UnreadableEnvFileIsSkipped) {
  fs::create_directories(root_ / "work" / ".env");  // a directory, not a file
  write(root_ / ".env", "T_SECRET=far\n");
  Rec r;
  // The nearer .env exists but holds no readable text; the walk must still go on to the parent.
  LoadConfigTargetEnv(r, root_ / "work", 1);
  EXPECT_EQ(r.Secret, "far");
}

TEST(ConfigLoader, RootDirectoryReadsOnlyItsOwnFile) {
  // The walk stops at a root: with depth 5 from "/" only "/.env" is tried.
  Rec r;
  LoadConfigDefault(r);
  // The expected port holds as long as a "/.env" on the machine, if there is one, does not name
  // T_PORT.
  LoadConfigTargetEnv(r, "/", 5);
  EXPECT_EQ(r.Port, 7789);
}

TEST(ConfigLoader, DumpConfigFlags) {
  Rec r;
  LoadConfigDefault(r);
  // Changed after loading so that the flag's value can be told apart from the field's initializer.
  r.NoDefault = "current";
  auto flags = DumpConfigFlags(r);
  EXPECT_EQ(flags->name(), "config");
  std::vector<std::string> names;
  for (const auto& f : flags->flags()) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "count", "verbose", "ratio", "scale", "tag", "id",
                                             "nodefault", "level"}));
  const Flag* port = flags->Lookup("port");
  EXPECT_EQ(port->kind, FlagKind::kInt64);
  EXPECT_EQ(port->shorthand, "p");
  EXPECT_EQ(port->usage, "Port");  // no description: the field name
  EXPECT_EQ(port->i, 7789);
  EXPECT_EQ(flags->Lookup("host")->usage, "address");
  EXPECT_EQ(flags->Lookup("count")->kind, FlagKind::kUint64);
  EXPECT_EQ(flags->Lookup("count")->u, 0u);  // "-1" is no number for an unsigned flag
  EXPECT_EQ(flags->Lookup("verbose")->shorthand, "V");
  EXPECT_TRUE(flags->Lookup("verbose")->b);
  // The same "1e400" leaves the field at 0 in the Defaults test; the flag takes the largest double
  // instead.
  EXPECT_EQ(flags->Lookup("scale")->f, std::numeric_limits<double>::max());  // nearest limit
  EXPECT_EQ(flags->Lookup("tag")->kind, FlagKind::kStringList);
  EXPECT_TRUE(flags->Lookup("tag")->list.empty());
  EXPECT_EQ(flags->Lookup("nodefault")->s, "current");  // no default entry: current value
  EXPECT_EQ(flags->Lookup("level")->usage, "Level");    // empty description: the field name
  int32_t level = 0;
  EXPECT_EQ(configFieldMeta(Rec::Descriptors().back().meta(), FieldRef(&level)).def_text, "");
}

// Parses a command line with the record's flags and applies layer 4.
Rec parseFlags(Rec r, std::vector<std::string> args) {
  auto flags = DumpConfigFlags(r);
  Command c("test", "test");
  // Merge moves the flags out of the dumped set, so from here on the command's set owns them.
  c.PersistentFlags().Merge(*flags);
  // Starts as a copy of the input, so fields whose flags are not given keep their earlier values.
  Rec out = r;
  // Capturing by reference works because Execute calls this before parseFlags returns. The flags
  // are read here since their values exist only after parsing.
  c.run = [&](Command& cmd, const std::vector<std::string>&) {
    LoadConfigFlags(out, cmd.PersistentFlags());
    return Error();
  };
  // Collects the command's output so that a failed parse can show it in the assertion message.
  std::ostringstream sink;
  c.err = &sink;
  c.out = &sink;
  const Error e = c.Execute(std::move(args));
  EXPECT_TRUE(e.ok()) << e.text() << sink.str();
  return out;
}

TEST(ConfigLoader, FlagsGivenOverrideAndOthersStay) {
  Rec r;
  LoadConfigDefault(r);
  r.Port = 1234;  // as if from the environment
  r.Host = "from-env";
  // Flag lists are not split at commas, trimmed or stripped of empty values, unlike lists from the
  // environment. The unreadable "nope" is dropped, leaving only 7.
  const Rec got = parseFlags(r, {"--host", "flag-host", "--tag", "x,y", "--tag", "", "--tag", " z",
                                 "--id", "7", "--id", "nope", "--verbose=false"});
  EXPECT_EQ(got.Host, "flag-host");
  EXPECT_EQ(got.Port, 1234);  // not given: the help default is never applied
  EXPECT_EQ(got.Tags, (std::vector<std::string>{"x,y", "", " z"}));
  EXPECT_EQ(got.Ids, (std::vector<int32_t>{7}));
  EXPECT_FALSE(got.Verbose);
  // Starts again from r, not from got, so nothing carries over from the first command line.
  const Rec byShort = parseFlags(r, {"-p", "99", "--ratio", "0.5"});
  EXPECT_EQ(byShort.Port, 99);
  EXPECT_FLOAT_EQ(byShort.Ratio, 0.5f);
}

TEST(ConfigLoader, LookupConfigFlagFallsBackToTheShortName) {
  FlagSet fs("x");
  // The long name differs from the tag's "port", so only the short name "p" can lead to this flag.
  fs.Int64("other", "p", 0, "");
  FieldMeta m;
  m.name = "Port";
  m.flag = "port,p";
  EXPECT_EQ(lookupConfigFlag(fs, m), fs.Lookup("other"));
  m.flag = "port";
  EXPECT_EQ(lookupConfigFlag(fs, m), nullptr);
  m.flag = "";
  // Added only now, because a flag named "port" would have satisfied the two earlier lookups by
  // its long name.
  fs.Int64("port", "", 0, "");
  EXPECT_EQ(lookupConfigFlag(fs, m), fs.Lookup("port"));  // field name lower-cased
}

}  // namespace
}  // namespace corvane
