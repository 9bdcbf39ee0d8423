// The log's local spool: records the memory queue cannot hold, kept on disk
// until they are shipped, across a stop or a crash of the process.
//
// A spool is one directory holding segment files named by a 16-digit
// hexadecimal number ("0000010000000000.seg"); a lower number holds older
// records. Records are framed as segment.h says and appended with plain
// write() calls, each call a whole number of records; a background thread
// flushes what was written to disk at least every `flushEvery`. Segments
// left by an earlier process are read first, in number order. A segment
// is deleted once every record in it has been acknowledged (shipped); until
// then "<number>.off" keeps the offset of its first unshipped record, so a
// new process resumes there.
// Bytes that are no record (a torn last record, a damaged one) are
// reported on `errors`, naming the segment and the offset, and skipped:
// every whole record around them is still read.
//
// The directory is locked (flock on its file "lock") for as long as the
// spool is open, so that two processes never share it.
//
// Threads: append, waitRoom, release, full, bytes, unreadRecords
// and sync may be called from any thread. next and ack are called by one
// reader at a time (the poster, under its drain lock). All state is
// guarded by mu_; the flusher thread takes it only to collect what it
// flushes and syncs outside it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/error.h"
#include "corvane/timeutil.h"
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
    std::shared_ptr<Writer> errors;        // where damaged data is reported
    // Called by the flusher thread before each flush, without the spool's
    // lock: the writer's chance to append what it holds back.
    std::function<void()> beforeFlush;
  };

  // One chunk of records read by next: the lines, each followed by a line
  // feed, and where reading stops; handed back to ack once shipped.
  struct chunk {
    std::string body;
    size_t records = 0;
    uint64_t seg = 0;
    uint64_t end = 0;
  };

  // Makes the directory, locks it, proves it writable and lists the
  // segments an earlier process left. The error names the directory.
  static corvane::Result<std::unique_ptr<spool>> open(options o);
  // Flushes to disk, closes the files and unlocks the directory.
  ~spool();
  // Ends the flusher thread (and its calls of beforeFlush); the destructor
  // still flushes. Called once, before what beforeFlush uses goes away.
  void stopFlusher();
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;

  // Appends `framed` (whole framed records, `records` of them) behind
  // everything kept. Writes past the cap: callers check it first (full,
  // waitRoom).
  corvane::Error append(std::string_view framed, size_t records);

  // Whether `more` bytes would take the spool past its cap (an empty spool
  // always takes them).
  bool full(uint64_t more) const;
  // Waits until `more` bytes fit under the cap, or release was called.
  void waitRoom(uint64_t more);
  // Ends every wait of waitRoom, now and later.
  void release();

  // The oldest unread records, at most `maxRecords` and, beyond the first,
  // at most `maxBytes` of lines; false when nothing is unread. Bytes that
  // are no record are reported and passed over on the way.
  bool next(size_t maxRecords, size_t maxBytes, chunk& c);
  // Marks the chunk's records shipped; deletes segments read to their end.
  void ack(const chunk& c);

  // Whether every record written has been read and acknowledged.
  bool caughtUp() const;
  uint64_t bytes() const;
  uint64_t unreadRecords() const;
  bool empty() const { return unreadRecords() == 0; }
  // Flushes everything written so far to disk.
  corvane::Error sync();

  const std::string& dir() const { return opt_.dir; }

 private:
  struct seg {
    uint64_t size = 0;     // bytes in the file
    uint64_t readOff = 0;  // bytes acknowledged
    uint64_t records = 0;  // records not yet acknowledged, as far as counted
    bool writing = false;  // the segment appended to
  };

  explicit spool(options o) : opt_(std::move(o)) {}
  static std::string segName(uint64_t id);
  static std::string offName(uint64_t id);
  std::string path(uint64_t id) const;
  // The file keeping the segment's read offset ("<number>.off").
  std::string offPath(uint64_t id) const;
  // Removes the file `name` from the spool's directory; a failure is reported.
  void removeName(const std::string& name);
  // Requires mu_. Deletes the segment's files.
  void removeLocked(uint64_t id);
  void saveOffset(uint64_t id, uint64_t off);
  // Requires mu_. Closes the segment being written, if any; its descriptor
  // is left to the flusher.
  void closeWritingLocked();
  void flushPass();
  void runFlusher();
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
  std::vector<spoolfile::handle> toSync_;  // guarded by mu_; closed segments' files, to flush and close
  bool dirty_ = false;            // guarded by mu_; written since the last flush
  bool dirDirty_ = false;         // guarded by mu_; a segment was made or deleted
  bool stop_ = false;             // guarded by mu_; ends the flusher
  std::condition_variable stopCv_;
  std::thread flusher_;
};

}  // namespace tressle::ferrant
