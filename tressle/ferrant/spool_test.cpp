#include "tressle/ferrant/spool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tressle/ferrant/gunzip_test.h"
#include "tressle/ferrant/packer.h"
#include "tressle/ferrant/segment.h"
#include "tressle/ferrant/spool_faults_test.h"
#include "tressle/testing_writers_test.h"

namespace tressle::ferrant {
namespace {

namespace fs = std::filesystem;
using spoolfile::op;
using testing::occurrences;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("spool-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that died before TearDown may have left; old segments would be read as
    // unshipped records.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<spool> open(size_t segmentBytes = 1 << 20, uint64_t cap = 1 << 30, size_t heldMax = 32 << 20,
                              size_t chunkBytes = 819200) {
    spool::options o;
    o.dir = dir_.string();
    o.segmentBytes = segmentBytes;
    o.cap = cap;
    o.heldMax = heldMax;
    o.chunkBytes = chunkBytes;
    o.errors = errs_;
    auto s = spool::open(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }

  // Records framed as earlier versions wrote them.
  static std::string framed(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) segment::append(out, l);
    return out;
  }

  // Each line taken and written as a chunk of its own, so that a test
  // ships them one by one.
  static void put(spool& s, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      s.add(l);
      s.writeOut();
    }
  }

  // The size of the chunk that holds `line` alone.
  static size_t chunkSize(const std::string& line) {
    packer p(spool::options{}.level);
    p.add(line + "\n", 1);
    std::string out;
    p.close(out);
    return out.size();
  }

  // A chunk's lines.
  static std::string text(const spool::chunk& c) { return c.gzip ? testing::gunzip(c.body) : c.body; }

  // Every unread line, shipped (acknowledged) chunk by chunk.
  static std::vector<std::string> drain(spool& s, size_t most = 1000) {
    std::vector<std::string> out;
    spool::chunk c;
    s.writeOut();
    while (s.next(most, 1 << 20, c)) {
      const std::string body = text(c);
      size_t start = 0;
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n') {
          out.push_back(body.substr(start, i - start));
          start = i + 1;
        }
      }
      s.ack(c);
    }
    return out;
  }

  std::vector<fs::path> segments() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing directory; here that simply means no segments.
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".seg") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<tressle::testing::Capture> errs_ = std::make_shared<tressle::testing::Capture>();
};

TEST_F(SpoolTest, RecordsShipInOrderAcrossSegmentsAndShippedSegmentsGo) {
  auto s = open(/*segmentBytes=*/64);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back("record " + std::to_string(i));
    put(*s, {want.back()});
  }
  ASSERT_FALSE(s->sync());
  EXPECT_GT(segments().size(), 3u);
  EXPECT_EQ(s->unreadRecords(), 20u);
  EXPECT_EQ(drain(*s, 3), want);
  EXPECT_TRUE(s->caughtUp());
  EXPECT_EQ(s->bytes(), 0u);
  EXPECT_TRUE(segments().empty());
  EXPECT_EQ(errs_->data(), "");
}

TEST_F(SpoolTest, RecordsFromManyThreadsReachTheFileWholeAndInEachThreadsOrder) {
  // Small chunks and segments, so that the writer's large writes are cut
  // at record boundaries into many of them.
  auto s = open(/*segmentBytes=*/4096, 1 << 30, 32 << 20, /*chunkBytes=*/1024);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) s->add(std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& l : loggers) l.join();
  // Nobody asks for a write: the writer thread makes it on its own.
  uint64_t onDisk = 0;
  for (int waited = 0; waited < 60000 && onDisk < s->bytes(); waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    onDisk = 0;
    for (const auto& p : segments()) onDisk += fs::file_size(p);
  }
  EXPECT_EQ(onDisk, s->bytes());
  EXPECT_GT(segments().size(), 3u);
  std::vector<int> seen(kThreads, 0);
  for (const std::string& line : drain(*s, 700)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, seen[t]) << "thread " << t << " out of order";
    seen[t] = i + 1;
  }
  EXPECT_EQ(seen, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(errs_->data(), "");
}

TEST_F(SpoolTest, ANewProcessReadsWhatTheLastLeftBeforeItsOwn) {
  {
    auto s = open();
    put(*s, {"a", "b"});
    spool::chunk c;
    ASSERT_TRUE(s->next(1, 1 << 20, c));
    s->ack(c);  // "a" shipped; "b" left
  }
  auto s = open();
  EXPECT_FALSE(s->caughtUp());
  put(*s, {"c"});
  // "a" shipped: the new process resumes after it.
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "lock") && segments().empty());
}

TEST_F(SpoolTest, BadBytesAreNamedAndSkippedAndEveryGoodRecordShips) {
  // Each case damages the framed bytes of "one", "two" and "three" and lists what must still ship
  // and what must be reported. The torn tail cuts 3 bytes off "three". The flipped byte skips the
  // frame of "one" and the header of "two" to hit its "w", and "three" must still be found behind
  // it.
  struct Case {
    const char* name;
    void (*spoil)(std::string&);
    std::vector<std::string> ships;
    const char* said;
  } cases[] = {
      {"torn tail", [](std::string& b) { b.resize(b.size() - 3); }, {"one", "two"}, "torn or damaged record"},
      {"flipped byte", [](std::string& b) { b[segment::framedSize(3) + segment::kHeader + 1] ^= 1; },
       {"one", "three"}, "damaged bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string bytes = framed({"one", "two", "three"});
    c.spoil(bytes);
    const fs::path seg = dir_ / "0000010000000000.seg";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the spool opens it. Binary mode keeps newlines from being translated on Windows.
    std::ofstream(seg, std::ios::binary) << bytes;
    errs_ = std::make_shared<tressle::testing::Capture>();
    auto s = open();
    EXPECT_EQ(drain(*s), c.ships);
    EXPECT_NE(errs_->data().find(seg.string()), std::string::npos) << errs_->data();
    EXPECT_NE(errs_->data().find(c.said), std::string::npos) << errs_->data();
    EXPECT_TRUE(segments().empty());
  }
}

TEST_F(SpoolTest, ADamagedChunkIsNamedOnceWithWhatItHeldAndItsNeighboursShip) {
  // Three chunks written by a spool, the middle one of two records.
  {
    auto s = open();
    put(*s, {"one"});
    s->add("two");
    s->add("two more");
    s->writeOut();
    put(*s, {"three"});
  }
  const fs::path seg = segments().at(0);
  std::string bytes;
  {
    std::ifstream in(seg, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t second = segment::read(bytes, 0, true).next;
  bytes[second + segment::kChunkHeader + 12] ^= 0x20;
  std::ofstream(seg, std::ios::binary | std::ios::trunc) << bytes;
  auto s = open();
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"one", "three"}));
  const std::string e = errs_->data();
  EXPECT_EQ(occurrences(e, "\n"), 1u) << e;
  EXPECT_NE(e.find(fmt::format("ferrant: WARN log spool {}: damaged chunk at offset {} (", seg.string(), second)),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("2 records lost); skipped"), std::string::npos) << e;
}

TEST_F(SpoolTest, ASpoolOfAnEarlierVersionShipsBeforeTheRecordsOfThisOne) {
  // Records framed one by one, as earlier versions wrote them, half shipped.
  fs::create_directories(dir_);
  const std::string old = framed({"old 1", "old 2", "old 3"});
  std::ofstream(dir_ / "0000010000000000.seg", std::ios::binary) << old;
  std::ofstream(dir_ / "0000010000000000.off") << segment::framedSize(5) << "\n";
  auto s = open();
  EXPECT_EQ(s->unreadRecords(), 2u);
  put(*s, {"new"});
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"old 2", "old 3", "new"}));
  EXPECT_TRUE(segments().empty());
  EXPECT_EQ(errs_->data(), "");
}

TEST_F(SpoolTest, ALockedOrUnmakeableDirectoryIsRefusedByName) {
  auto first = open();
  spool::options o;
  o.dir = dir_.string();
  auto second = spool::open(o);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find(dir_.string() + " is in use"), std::string::npos) << second.error().text();

  // Below a plain file nothing can be made, whoever runs the test.
  std::ofstream(dir_ / "file") << "x";
  o.dir = (dir_ / "file" / "spool").string();
  auto bad = spool::open(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find(o.dir), std::string::npos) << bad.error().text();
}

TEST_F(SpoolTest, AFullSpoolOrAFullMemoryHoldsTheWriterUntilARecordShipsOrItIsReleased) {
  // Lines that do not compress, so that a chunk is about their size.
  std::string line;
  for (uint32_t x = 1; line.size() < 100; x = x * 1103515245u + 12345u) line.push_back(static_cast<char>('!' + (x >> 16) % 90));
  const std::string rec(chunkSize(line), 'c');  // stands for the bytes of one line's chunk
  // Full at its cap; or, while the directory cannot be written, full in
  // memory.
  for (bool memory : {false, true}) {
    for (bool release : {false, true}) {
      SCOPED_TRACE(std::string(memory ? "memory" : "cap") + (release ? ", released" : ", shipped"));
      fs::remove_all(dir_);
      testing::Faults faults;
      auto s = memory ? open(1 << 20, 1 << 30, /*heldMax=*/rec.size() * 2) : open(1 << 20, /*cap=*/rec.size() * 2);
      if (memory) faults.fail({op::create, op::write}, ENOSPC);
      put(*s, {line, line});
      EXPECT_TRUE(s->full(rec.size()));
      std::atomic<bool> through{false};
      std::thread writer([&] {
        s->waitRoom(rec.size());
        through = true;
      });
      // The writer is held: nothing it waits for has happened yet.
      EXPECT_FALSE(through.load());
      if (release) {
        s->release();
      } else {
        // Room comes back as records ship.
        EXPECT_EQ(drain(*s).size(), 2u);
      }
      writer.join();
      EXPECT_TRUE(through.load());
      if (memory && release) {
        // Released, memory takes up to twice its bound; past that the
        // caller gives records up.
        EXPECT_FALSE(s->overBound(rec.size()));
        put(*s, {line, line});
        EXPECT_TRUE(s->overBound(rec.size()));
      }
    }
  }
}

TEST_F(SpoolTest, WhatTheDirectoryCannotTakeWaitsInMemoryShipsFromThereAndGoesToDiskOnceItCan) {
  const struct {
    const char* name;
    int err;
  } cases[] = {{"disk full", ENOSPC}, {"read-only", EROFS}, {"i/o error", EIO}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_);
    errs_ = std::make_shared<tressle::testing::Capture>();
    testing::Faults faults;
    auto s = open();
    put(*s, {"on disk"});
    s->writeOut();
    faults.fail({op::create, op::write}, k.err);
    // One chunk of two.
    s->add("held 1");
    s->add("held 2");
    s->writeOut();
    s->writeOut();
    EXPECT_TRUE(s->failing());
    EXPECT_EQ(s->onDisk(), 1u);
    EXPECT_EQ(s->inMemory(), 2u);
    // What is on disk is older and goes first; then memory, oldest first.
    spool::chunk c;
    ASSERT_TRUE(s->next(1000, 1 << 20, c));
    EXPECT_EQ(text(c), "on disk\n");
    s->ack(c);
    ASSERT_TRUE(s->next(1000, 1 << 20, c));
    EXPECT_EQ(c.seg, spool::kMemory);
    EXPECT_EQ(text(c), "held 1\nheld 2\n");
    s->ack(c);
    EXPECT_EQ(s->inMemory(), 0u);
    put(*s, {"held 3"});
    s->writeOut();
    EXPECT_EQ(s->inMemory(), 1u);
    // The next batch tries the directory again, and it takes memory's.
    faults.clear();
    ASSERT_TRUE(s->next(1000, 1 << 20, c));
    EXPECT_NE(c.seg, spool::kMemory);
    EXPECT_EQ(text(c), "held 3\n");
    s->ack(c);
    EXPECT_FALSE(s->failing());
    EXPECT_EQ(s->unreadRecords(), 0u);
    const std::string e = errs_->data();
    EXPECT_EQ(occurrences(e, "ferrant: WARN log spool " + dir_.string() + " cannot be written"), 1u) << e;
    EXPECT_EQ(occurrences(e, "ferrant: WARN log spool " + dir_.string() + " can be written again"), 1u) << e;
    EXPECT_EQ(e.find("lost"), std::string::npos) << e;
  }
}

TEST_F(SpoolTest, ADirectoryRemovedWhileInUseIsMadeAndLockedAgainAndLosesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to remove a directory while the spool holds files in it open";
#endif
  // The reader may be the first to find the files gone, or the writer.
  for (bool readerFirst : {false, true}) {
    SCOPED_TRACE(readerFirst ? "reader first" : "writer first");
    fs::remove_all(dir_);
    errs_ = std::make_shared<tressle::testing::Capture>();
    auto s = open();
    put(*s, {"out", "before"});
    s->writeOut();
    // A chunk is on its way to the server when the directory goes.
    spool::chunk out;
    ASSERT_TRUE(s->next(1, 1 << 20, out));
    EXPECT_EQ(text(out), "out\n");
    fs::remove_all(dir_);
    std::vector<std::string> shipped;
    if (readerFirst) {
      // Its chunk posted, the reader looks for the next one.
      s->ack(out);
      shipped = drain(*s);
    }
    put(*s, {"after"});
    s->writeOut();
    EXPECT_TRUE(fs::exists(dir_ / "lock"));
    spool::options o;
    o.dir = dir_.string();
    auto second = spool::open(o);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("is in use"), std::string::npos) << second.error().text();
    if (!readerFirst) s->ack(out);
    // What the open segment held is read back and written again, but for
    // the chunk already out: nothing lost, nothing twice.
    for (const std::string& l : drain(*s)) shipped.push_back(l);
    EXPECT_EQ(shipped, (std::vector<std::string>{"before", "after"}));
    const std::string e = errs_->data();
    EXPECT_NE(e.find("ferrant: WARN log spool " + dir_.string() + " was removed while in use: made again"),
              std::string::npos)
        << e;
    EXPECT_EQ(e.find("went with it"), std::string::npos) << e;
    EXPECT_FALSE(s->failing());
  }
}

TEST_F(SpoolTest, AReadThatFailsForAReasonOfTheSystemSkipsNothingAndIsTriedAgain) {
  for (int err : {EMFILE, ENOMEM, EIO, EINTR}) {
    SCOPED_TRACE(err);
    fs::remove_all(dir_);
    errs_ = std::make_shared<tressle::testing::Capture>();
    {
      auto s = open();
      put(*s, {"one", "two"});
    }
    testing::Faults faults;
    auto s = open();
    faults.fail({op::read}, err);
    spool::chunk c;
    EXPECT_FALSE(s->next(1000, 1 << 20, c));
    EXPECT_TRUE(s->stalled());
    EXPECT_FALSE(s->next(1000, 1 << 20, c));
    EXPECT_EQ(segments().size(), 1u);
    EXPECT_EQ(s->unreadRecords(), 2u);
    faults.clear();
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(s->stalled());
    const std::string e = errs_->data();
    EXPECT_EQ(occurrences(e, "tried again"), 1u) << e;
    EXPECT_EQ(e.find("skipped"), std::string::npos) << e;
  }
}

TEST_F(SpoolTest, AChunkHandedOutIsFormedAgainFromTheSameBytesByTheNextProcess) {
  std::string first;
  {
    auto s = open();
    s->add("a");
    s->add("b");
    s->writeOut();
    put(*s, {"c"});
    spool::chunk c;
    ASSERT_TRUE(s->next(2, 1 << 20, c));
    // Posted, its answer lost; more records come, then the process ends.
    first = c.body;
    put(*s, {"d"});
  }
  auto s = open();
  spool::chunk c;
  ASSERT_TRUE(s->next(1000, 1 << 20, c));
  EXPECT_EQ(c.body, first);
  s->ack(c);
  EXPECT_EQ(drain(*s), (std::vector<std::string>{"c", "d"}));
}

TEST_F(SpoolTest, ASegmentShippedWhoseFileCannotBeRemovedIsNotReadAgainByTheNextProcess) {
  {
    testing::Faults faults;
    auto s = open();
    put(*s, {"a", "b"});
    faults.fail({op::remove}, EACCES, ".seg");
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(errs_->data().find("cannot be removed"), std::string::npos) << errs_->data();
  }
  EXPECT_EQ(segments().size(), 1u);
  auto s = open();
  EXPECT_TRUE(drain(*s).empty());
  EXPECT_TRUE(segments().empty());
}

}  // namespace
}  // namespace tressle::ferrant
