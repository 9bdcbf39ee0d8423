// Rows and answers whose texts are not valid UTF-8: file names on Linux are
// bytes, and a sweep's error names them (on Windows, a name that is not valid
// UTF-16 keeps its unpaired surrogates, which are not valid UTF-8 either).
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/fs.h"
#include "corvane/jsontext.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/instance.h"
#include "internal/daemon/run_testing.h"
#include "internal/daemon/store.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;

constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD

TEST(RowEncode, TextsThatAreNotUTF8AreReplacedNotRefused) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff" "b", std::string("a") + kReplacement + "b"},
      {"cut \xc3", std::string("cut ") + kReplacement},
      {"valid \xc3\xa9 and \xe2\x82\xac stay", "valid \xc3\xa9 and \xe2\x82\xac stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    runRow r;
    r.Path = "/srv/" + c.in;
    r.Err = "remove /srv/" + c.in + ": permission denied";
    auto text = rowEncode(r);
    ASSERT_TRUE(text) << text.error().text();
    auto back = runRowDecode(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Path, "/srv/" + c.want);
    EXPECT_EQ(back->Err, "remove /srv/" + c.want + ": permission denied");

    jobRow j;
    j.Path = "/srv/" + c.in;
    j.Includes = std::vector<std::string>{c.in};
    auto jtext = rowEncode(j);
    ASSERT_TRUE(jtext) << jtext.error().text();
    auto jback = jobRowDecode(*jtext);
    ASSERT_TRUE(jback) << jback.error().text();
    EXPECT_EQ(jback->Path, "/srv/" + c.want);
    EXPECT_EQ(jback->Includes, std::vector<std::string>{c.want});
  }
}

#if !defined(_WIN32)
// The job's directory is named with a byte that is not UTF-8, which only a
// POSIX system can make.

// `s` with each byte 0xFF replaced as the encoder replaces it.
std::string replaced(std::string s) {
  for (size_t i; (i = s.find('\xff')) != std::string::npos;) s.replace(i, 1, kReplacement);
  return s;
}

// A run store that keeps every save as the row text the ClickHouse store
// sends, so that a row that cannot be encoded is a failed save.
class rowStore final : public runStore {
 public:
  corvane::Error save(const corvane::Stop&, const Run& run) override {
    auto text = rowEncode(rowFromRun("host", run));
    if (!text) return corvane::Error::Wrapf(text.error(), "save run {}", run.ID);
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(*text));
    return {};
  }
  corvane::Result<std::vector<Run>> runs(const corvane::Stop&, const std::string&, int64_t) override {
    return std::vector<Run>{};
  }
  corvane::Result<std::vector<Run>> unfinished(const corvane::Stop&) override { return std::vector<Run>{}; }

  std::vector<std::string> rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> rows_;  // guarded by mu_
};

TEST(RowEncode, FailedSweepNamingAByteNameIsSavedAndItsStatusEncodes) {
  auto cap = std::make_shared<testing::Capture>();
  const tressle::Logger saved = tressle::Default();
  tressle::SetDefault(testing::CaptureLogger(cap));

  // A job whose directory's name holds the byte 0xFF, and whose archive is a
  // file: the sweep fails with an error naming that directory.
  TempDir t;
  const std::string root = *corvane::PathResolve(t.path()) + "/job\xff";
  WriteFile(root + "/archive", "not a directory");
  WriteFile(root + "/old\xff.log");
  SetTimes(root + "/old\xff.log", 0, 0);
  Spec s = specNew(root);
  s.ArchiveAfter = corvane::kHour;
  s.Modtime = true;
  s.Enabled = true;

  auto store = std::make_shared<rowStore>();
  auto inst = newInstance(store, s);
  corvane::Stop stop;
  std::thread task([&] { inst->run(stop); });

  std::optional<runRow> failed;
  const bool settled = testing::eventually(
      [&] {
        for (const auto& text : store->rows()) {
          auto r = runRowDecode(text);
          if (r && r->State == RunState::Failed) failed = *r;
        }
        return failed.has_value();
      },
      std::chrono::seconds(30));
  // The status is read while the instance may still be settling; it must
  // encode whatever it holds.
  std::string statusText;
  EXPECT_NO_THROW(statusText = corvane::JsonText(StatusToJSON(inst->status())));
  stop.Raise();
  task.join();
  tressle::SetDefault(saved);

  ASSERT_TRUE(settled) << "the failed run was never saved";
  const std::string wantErr = replaced("the archive is not a directory: " + root + "/archive");
  EXPECT_EQ(failed->Err, wantErr);
  EXPECT_EQ(failed->Path, replaced(root));
  EXPECT_EQ(failed->Failures, 1);  // "old\xff.log" cannot move into a file
  EXPECT_EQ(cap->withMessage("run not recorded in the run store").size(), 0u);

  ASSERT_FALSE(statusText.empty());
  const auto j = nlohmann::json::parse(statusText);  // strict: valid UTF-8 throughout
  EXPECT_EQ(j["path"], replaced(root));
  const std::string statusAfter = corvane::JsonText(StatusToJSON(inst->status()));
  EXPECT_EQ(nlohmann::json::parse(statusAfter)["last_error"], wantErr);
  // The plain form is built without going through text either.
  const nlohmann::json plain = inst->status();
  EXPECT_EQ(plain["last_error"], "the archive is not a directory: " + root + "/archive");
}
#endif

}  // namespace
}  // namespace vantrel::daemon
