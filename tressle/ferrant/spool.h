// The log's local spool: every record the shipping sink takes, kept on disk
// until it is shipped, across a stop or a crash of the process.
//
// A spool is one directory holding segment files named by a 16-digit
// hexadecimal number ("0000010000000000.seg"); a lower number holds older
// records. Records' lines are taken into a memory buffer, so that a
// logging thread pays for a copy, not for a system call nor for
// compression; a writer thread takes that buffer within `writeEvery` of a
// record's arrival (at once when `writeBytes` are waiting) and compresses
// it into the chunk in making (packer.h). A chunk is closed and written,
// framed as segment.h says, once it holds `chunkBytes` of lines or
// `chunkRecords` records, and at least every `flushEvery` by the flusher
// thread, which then flushes what was written to disk; writeOut and sync
// close it at once. So chunks are small when the log is slow and a post's
// worth when it is busy, and a record taken is lost with the process (a
// kill, a crash) or with the power only within about flushEvery of its
// arrival.
// Segments left by an earlier process are read first, in number order. A
// segment is deleted once every record in it has been acknowledged
// (shipped); until then "<number>.off" keeps the offset of its first
// unshipped record, so a new process resumes there, and the end of the
// chunk read from there, written before the chunk is handed out: a new
// process forms that chunk again from the same bytes. A segment read to
// its end gets that end in its ".off" before it is deleted, so that one
// which cannot be deleted is not read again.
// Bytes that are no record (a torn last record, a damaged one) are
// reported on `errors`, naming the segment and the offset, and skipped:
// every whole record around them is still read. A read that fails for a
// reason of the system (no descriptors left, an I/O error) skips nothing:
// next answers no chunk and stalled() says so, and the reader tries again.
//
// A directory that cannot be written (a full disk, a read-only mount)
// loses nothing: what cannot be written waits in memory, behind anything
// on disk, and next hands it out from there (chunk::seg kMemory). Every
// call of next or retry tries the directory again, and once a write
// succeeds what memory holds goes through the files as before. The change
// each way is one WARN line on `errors`. Memory holds at most heldMax
// bytes there, as far as callers ask full() first; a directory removed
// while in use is made and locked again at the next write.
//
// The directory is locked (lock file "lock") for as long as the spool is
// open, so that two processes never share it.
//
// Threads: add, addLines, waitMemory, poke, waitRoom, release,
// full, overBound, bytes, unreadRecords, onDisk, inMemory and sync may be
// called from any thread. next, ack, retry and keepAll are called by one
// reader at a time (the poster, under its drain lock). Three locks:
// pendMu_ guards the memory buffer and is all a logging thread takes (full
// reads atomics); writeMu_ is held by whoever turns the buffer into a
// chunk and writes it (the writer and flusher threads, or a reader or
// sync that needs it written now), from taking the buffer to the end of
// its write, so that records reach the file in the order they were taken,
// and guards the chunk in making; mu_ guards the segments
// and is held across a write() and by next and ack, never across a flush
// (the flusher syncs a duplicate of the file outside it). Lock order:
// writeMu_, then mu_, then pendMu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "tressle/ferrant/packer.h"
#include "tressle/ferrant/spool_file.h"
#include "tressle/handler.h"

namespace tressle::ferrant {

class spool {
 public:
  struct options {
    std::string dir;                       // made with its parents (mode 0700) when missing
    uint64_t cap = uint64_t{1} << 30;      // most bytes kept, segments' framing included
    size_t segmentBytes = size_t{8} << 20; // a segment is closed once it holds this many bytes
    corvane::Duration flushEvery = corvane::kMillisecond * 500;
    corvane::Duration writeEvery = corvane::kMillisecond * 2;  // most time a record waits in memory
    size_t writeBytes = size_t{256} << 10;  // this many bytes waiting are compressed at once
    // A chunk is closed once it holds this many bytes of lines or this
    // many records: what one post may carry.
    size_t chunkBytes = 819200;
    size_t chunkRecords = 20000;
    int level = 1;                         // zlib's compression level: its fastest, enough for log lines
    // Most bytes waiting in memory: a logging thread meeting a buffer this
    // full waits for the writer (a disk that cannot keep up), instead of
    // the buffer growing without end.
    size_t memoryMax = size_t{32} << 20;
    // Most bytes of records kept in memory while the directory cannot be
    // written (full answers true past it); once released, twice as many
    // (overBound).
    size_t heldMax = size_t{32} << 20;
    std::shared_ptr<Writer> errors;        // where damaged data is reported
    // Called after each write, without any of the spool's locks, with the
    // bytes the spool keeps: the reader's cue that there is a lot to read.
    std::function<void(uint64_t)> afterWrite;
    // Called by the writer thread before each write, without any of the
    // spool's locks: records held on their way into the spool (a logging
    // thread's own short list) are added then, so that they too are
    // written within writeEvery once poke was called. Answers false when
    // it left some behind for now: the writer then calls it again after
    // another writeEvery.
    std::function<bool()> beforeWrite;
  };

  // One chunk of records read by next: the lines, each followed by a line
  // feed, or with `gzip` one of the spool's chunks (a gzip member, to post
  // as it is with "Content-Encoding: gzip"), and where reading stops;
  // handed back to ack once shipped.
  struct chunk {
    std::string body;
    bool gzip = false;
    size_t records = 0;
    uint64_t seg = 0;  // the segment read, or kMemory
    uint64_t end = 0;
  };
  // chunk::seg of records handed out from memory.
  static constexpr uint64_t kMemory = ~uint64_t{0};

  // Makes the directory, locks it, proves it writable and lists the
  // segments an earlier process left. The error names the directory.
  static corvane::Result<std::unique_ptr<spool>> open(options o);
  // Writes what memory holds, flushes to disk, closes the files and
  // unlocks the directory.
  ~spool();
  // Ends the writer and flusher threads (and the calls of afterWrite);
  // what is taken later is still written by the destructor. Called
  // before what afterWrite uses goes away.
  void stopThreads();
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;

  // Takes one record's line behind everything kept, to be written as the
  // top of this file says. Requires line.size() <= segment::kMaxLine and
  // no line feed in it. Takes it past the cap: callers check it first
  // (full, waitRoom).
  void add(std::string_view line);
  // Takes each line, in this order, under one lock. Unlike add it
  // never waits for the memory buffer to drain, so that it may be called
  // under a lock the writer's beforeWrite takes; callers wait first
  // (waitMemory). Requires each line.size() <= segment::kMaxLine.
  void addLines(std::span<const std::string_view> lines);
  // Waits while memoryMax bytes or more wait to be written; reads an
  // atomic when they do not.
  void waitMemory();
  // Has the writer thread call beforeWrite within writeEvery, although
  // nothing may have been taken.
  void poke();

  // Whether `more` bytes would take the spool past its cap (an empty spool
  // always takes them), or, while the directory cannot be written, the
  // memory past heldMax. Reads no lock: two threads may both be told there
  // is room, and the spool then passes its cap by a record each.
  bool full(uint64_t more) const;
  // Waits until `more` bytes fit (full), or release was called.
  void waitRoom(uint64_t more);
  // Ends every wait of waitRoom, now and later.
  void release();
  bool released() const { return releasedFlag_.load(std::memory_order_acquire); }
  // Once released: whether `more` bytes would take the memory past twice
  // heldMax while the directory cannot be written. The caller then gives
  // the record up rather than hold the process.
  bool overBound(uint64_t more) const;
  // Whether the directory cannot be written now.
  bool failing() const { return failing_.load(std::memory_order_acquire); }

  // The oldest unread records, at most `maxRecords` and, beyond the first,
  // at most `maxBytes` of lines; false when nothing is unread. Bytes that
  // are no record are reported and passed over on the way.
  bool next(size_t maxRecords, size_t maxBytes, chunk& c);
  // Marks the chunk's records shipped; deletes segments read to their end.
  void ack(const chunk& c);
  // Whether the last next found no chunk because a read failed for a
  // reason of the system: the caller tries again after a pause.
  bool stalled() const { return stalled_.load(std::memory_order_relaxed); }
  // While the directory cannot be written, tries it again with what memory
  // holds (beyond a chunk handed out from there and not acknowledged).
  void retry();
  // Writes everything memory holds to the directory when it can: a chunk
  // handed out from memory and not acknowledged goes into a segment of its
  // own with its end written down. Answers the records left in memory,
  // which are lost with the process.
  uint64_t keepAll();

  // Whether every record taken has been read and acknowledged.
  bool caughtUp() const;
  // The bytes kept, on disk and in memory.
  uint64_t bytes() const;
  uint64_t unreadRecords() const;
  // Unread records in the segment files, and those only in memory.
  uint64_t onDisk() const;
  uint64_t inMemory() const;
  // Why the directory cannot be written, or none.
  corvane::Error failure() const;
  bool empty() const { return unreadRecords() == 0; }
  // Writes what memory holds and flushes everything to disk.
  corvane::Error sync();
  // Writes what memory holds now, in the calling thread: the chunk in
  // making is closed.
  void writeOut();

  const std::string& dir() const { return opt_.dir; }

 private:
  struct seg {
    uint64_t size = 0;     // bytes in the file
    uint64_t readOff = 0;  // bytes acknowledged
    uint64_t records = 0;  // records not yet acknowledged, as far as counted
    bool writing = false;  // the segment appended to
    uint64_t chunkEnd = 0; // end of the chunk handed out from readOff, when past it
  };

  explicit spool(options o) : opt_(std::move(o)), pack_(std::make_unique<packer>(opt_.level)) {}
  static std::string segName(uint64_t id);
  static std::string offName(uint64_t id);
  std::string path(uint64_t id) const;
  // The file keeping the segment's read offset ("<number>.off").
  std::string offPath(uint64_t id) const;
  // Removes the file `name` from the spool's directory; a failure is reported.
  corvane::Error removeName(const std::string& name);
  // Requires mu_. Deletes the segment's files: its ".off" only once the
  // segment itself is gone.
  void removeLocked(uint64_t id);
  // Writes "<number>.off": the read offset and the end of the chunk
  // handed out from there (equal when none is).
  void saveOffset(uint64_t id, uint64_t off, uint64_t chunkEnd);
  // Requires mu_. Makes the directory again and locks it, after it was
  // removed; forgets the segments that went with it.
  corvane::Error remakeLocked();
  // Requires mu_. The segment being written was removed while open: what
  // of it was not handed out yet is read back through its handle (a chunk
  // handed out is with the reader), the directory is made again and that
  // is written there, or held in memory when it cannot be.
  corvane::Error writingGoneLocked();
  // Requires mu_. The directory cannot be written: writes go to memory.
  void failLocked(const corvane::Error& err);
  // Requires mu_. Writes `framed` to the segments, or to memory while the
  // directory cannot be written or when the write fails.
  void storeLocked(std::string_view framed, size_t records);
  // Requires mu_. Appends to what memory holds.
  void holdLocked(std::string_view framed, size_t records);
  // Requires mu_. Tries the directory with what memory holds beyond the
  // chunk handed out; true when it took it.
  bool retryLocked();
  // A chunk from memory, when nothing on disk is unread.
  bool nextHeld(size_t maxRecords, size_t maxBytes, chunk& c);
  // Writes the lines gathered in notes_, outside every lock.
  void tell(std::vector<std::string>& notes);
  // Requires mu_. Closes the segment being written, if any; its descriptor
  // is left to the flusher.
  void closeWritingLocked();
  // Requires mu_. Writes `framed` (whole records) to the segments, closing
  // a segment once it is full and starting the next. On failure `done`
  // says how many of its bytes, whole records (`doneRecords`), are on disk.
  corvane::Error writeLocked(std::string_view framed, size_t records, size_t& done, size_t& doneRecords);
  // Requires mu_. Writes one piece that goes into one segment; on failure
  // as writeLocked.
  corvane::Error writePieceLocked(std::string_view piece, size_t records, size_t& done, size_t& doneRecords);
  // Takes `line` and a line feed into memory; notifies the writer when it
  // needs to.
  void take(std::string_view line);
  // Compresses what memory holds into the chunk in making, and writes
  // every chunk that reaches its bounds; with `close`, the one in making
  // too.
  void writePending(bool close);
  // Requires pendMu_. Whether the writer must be woken after `before`
  // bytes became pend_.size().
  bool wakesWriterLocked(size_t before) const;
  void flushPass();
  void runFlusher();
  void runWriter();
  void report(std::string_view text);

  const options opt_;
  spoolfile::handle dirFd_ = spoolfile::kNone;
  spoolfile::handle lockFd_ = spoolfile::kNone;

  mutable std::mutex mu_;
  std::condition_variable roomCv_;
  std::map<uint64_t, seg> segs_;  // guarded by mu_; by number, oldest first
  uint64_t nextId_ = 0;           // guarded by mu_
  uint64_t writeId_ = 0;          // guarded by mu_; 0: none being written
  spoolfile::handle wfd_ = spoolfile::kNone;  // guarded by mu_; the written segment's file
  uint64_t bytes_ = 0;            // guarded by mu_; sum of the segments' sizes
  uint64_t unread_ = 0;           // guarded by mu_; records not yet acknowledged
  bool released_ = false;         // guarded by mu_
  std::atomic<bool> releasedFlag_{false};  // mirror of released_, written under mu_
  // What could not be written: framed records, oldest first, behind
  // everything on disk. heldBase_ numbers held_[0] in the chunks' ends.
  std::string held_;              // guarded by mu_
  uint64_t heldRecords_ = 0;      // guarded by mu_
  uint64_t heldBase_ = 0;         // guarded by mu_
  size_t heldOut_ = 0;            // guarded by mu_; bytes at held_'s front handed out by next
  size_t heldOutRecords_ = 0;     // guarded by mu_
  std::atomic<uint64_t> heldBytes_{0};   // mirror of held_.size(), written under mu_
  std::atomic<bool> failing_{false};     // written under mu_: writes go to memory
  corvane::Error failErr_;        // guarded by mu_; why
  std::vector<std::string> notes_;  // guarded by mu_; lines for `errors`, written after it is released
  std::atomic<bool> stalled_{false};     // written by the reader
  bool readWarned_ = false;       // the reader's own: a failing read was reported
  std::vector<spoolfile::handle> toSync_;  // guarded by mu_; closed segments' files, to flush and close
  bool dirty_ = false;            // guarded by mu_; written since the last flush
  bool dirDirty_ = false;         // guarded by mu_; a segment was made or deleted
  bool stop_ = false;             // guarded by mu_; ends the flusher
  std::condition_variable stopCv_;
  std::thread flusher_;
  // Mirror of bytes_ for full(), written under mu_.
  std::atomic<uint64_t> diskBytes_{0};

  // The memory buffer of records taken and not yet written.
  mutable std::mutex pendMu_;
  std::condition_variable writeCv_;   // wakes the writer thread
  std::condition_variable memoryCv_;  // wakes threads waiting for memoryMax
  std::string pend_;                  // guarded by pendMu_; framed records
  size_t pendRecords_ = 0;            // guarded by pendMu_
  size_t memoryWaiters_ = 0;          // guarded by pendMu_
  bool writerStop_ = false;           // guarded by pendMu_; ends the writer thread
  bool poked_ = false;                // guarded by pendMu_; beforeWrite is due
  // Bytes of lines taken and not yet written (pend_, a buffer being
  // compressed, the chunk in making): added under pendMu_, taken off once
  // their chunk is written (and counted in bytes_ or held_ by its own size).
  std::atomic<uint64_t> pendBytes_{0};

  // Set by stopThreads: no more calls of afterWrite (a write by sync or
  // the destructor may still come).
  std::atomic<bool> quiet_{false};

  std::mutex writeMu_;  // held from taking a buffer to the end of its write
  std::string out_;     // guarded by writeMu_; the buffer being compressed
  std::string frames_;  // guarded by writeMu_; the chunks closed, being written
  std::unique_ptr<packer> pack_;  // guarded by writeMu_; the chunk in making
  std::atomic<uint64_t> packRecords_{0};  // mirror of pack_->records(), written under writeMu_
  std::thread writer_;
};

}  // namespace tressle::ferrant
