#include "tressle/ferrant/spool.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "corvane/fs.h"
#include "tressle/ferrant/segment.h"
#include "tressle/ferrant/spool_file.h"

namespace tressle::ferrant {

namespace {

// The first segment number of a new spool.
constexpr uint64_t kFirstId = uint64_t{1} << 40;

bool parseName(const char* name, const char* ext, uint64_t& id) {
  const size_t n = std::strlen(name);
  if (n != 20 || std::strcmp(name + 16, ext) != 0) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = name[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  id = v;
  return true;
}

corvane::Error failedAt(std::string_view what, const std::string& path, const corvane::Error& cause) {
  return corvane::Error::WithText(fmt::format("{} {}: {}", what, path, cause.text()), cause);
}

// Reads [off, off+n) of the file; fewer bytes when the file is shorter.
corvane::Result<std::string> readRange(const std::string& path, uint64_t off, size_t n) {
  auto r = spoolfile::readRange(path, off, n);
  if (!r) return corvane::Fail(failedAt("ferrant: spool: read", path, r.error()));
  return r;
}

// Whole records in a segment left by an earlier process.
uint64_t countRecords(std::string_view data) {
  uint64_t n = 0;
  for (size_t pos = 0; pos < data.size();) {
    const segment::step s = segment::read(data, pos, true);
    if (s.k == segment::kind::record) ++n;
    pos = s.next;
  }
  return n;
}

}  // namespace

std::string spool::segName(uint64_t id) { return fmt::format("{:016x}.seg", id); }

std::string spool::offName(uint64_t id) { return fmt::format("{:016x}.off", id); }

std::string spool::path(uint64_t id) const { return opt_.dir + corvane::kPathSeparator + segName(id); }

std::string spool::offPath(uint64_t id) const { return opt_.dir + corvane::kPathSeparator + offName(id); }

void spool::removeName(const std::string& name) {
  // Relative to the directory opened at the start: only this spool's own
  // files, never through a link in their place.
  if (corvane::Error err = spoolfile::removeIn(dirFd_, opt_.dir, name)) {
    report(fmt::format("{}{}{}: cannot be removed: {}", opt_.dir, corvane::kPathSeparator, name, err.text()));
  }
}

void spool::removeLocked(uint64_t id) {
  removeName(segName(id));
  removeName(offName(id));
  dirDirty_ = true;
}

void spool::saveOffset(uint64_t id, uint64_t off) {
  // The offset of the first unshipped record, so that a new process ships
  // a segment's records only once more at worst. Not flushed: losing it
  // to a power cut means records are shipped again, not lost.
  (void)spoolfile::overwrite(offPath(id), fmt::format("{:020}\n", off));
}

void spool::report(std::string_view text) {
  if (opt_.errors) (void)opt_.errors->Write(fmt::format("ferrant: spool {}\n", text));
}

corvane::Result<std::unique_ptr<spool>> spool::open(options o) {
  if (o.dir.empty()) return corvane::Fail(corvane::Error::New("ferrant: spool: no directory"));
  std::unique_ptr<spool> s(new spool(std::move(o)));
  const std::string& dir = s->opt_.dir;
  if (corvane::Error err = spoolfile::makeDirs(dir)) {
    return corvane::Fail(corvane::Error::WithText(
        fmt::format("ferrant: spool directory {}: cannot be made: {}", dir, err.text()), err));
  }
  auto dirFd = spoolfile::openDir(dir);
  if (!dirFd) return corvane::Fail(failedAt("ferrant: spool directory", dir, dirFd.error()));
  s->dirFd_ = *dirFd;
  bool held = false;
  auto lockFd = spoolfile::lockFile(dir + corvane::kPathSeparator + "lock", held);
  if (!lockFd) {
    if (held) {
      return corvane::Fail(
          corvane::Error::Format("ferrant: spool directory {} is in use by another process", dir));
    }
    return corvane::Fail(failedAt("ferrant: spool directory is not writable:", dir, lockFd.error()));
  }
  s->lockFd_ = *lockFd;
  // Proves the directory takes new files (a read-only mount keeps an old
  // lock file openable for writing).
  (void)spoolfile::removeIn(s->dirFd_, dir, ".probe");
  auto probe = spoolfile::createAppend(dir + corvane::kPathSeparator + ".probe");
  if (!probe) return corvane::Fail(failedAt("ferrant: spool directory is not writable:", dir, probe.error()));
  spoolfile::close(*probe);
  (void)spoolfile::removeIn(s->dirFd_, dir, ".probe");

  std::vector<std::string> names;
  if (corvane::Error err = spoolfile::listNames(dir, names)) {
    return corvane::Fail(failedAt("ferrant: spool directory", dir, err));
  }
  std::vector<uint64_t> ids;
  std::vector<uint64_t> offs;
  for (const std::string& n : names) {
    uint64_t id;
    if (parseName(n.c_str(), ".seg", id)) ids.push_back(id);
    if (parseName(n.c_str(), ".off", id)) offs.push_back(id);
  }
  std::sort(offs.begin(), offs.end());
  std::sort(ids.begin(), ids.end());
  s->nextId_ = ids.empty() ? kFirstId : std::max(ids.back() + 1, kFirstId);
  for (uint64_t id : offs) {
    if (!std::binary_search(ids.begin(), ids.end(), id)) s->removeName(offName(id));
  }
  for (uint64_t id : ids) {
    const std::string p = s->path(id);
    auto size = spoolfile::fileSize(p);
    if (!size) continue;
    if (*size == 0) {
      s->removeName(segName(id));
      continue;
    }
    seg g;
    g.size = *size;
    if (std::binary_search(offs.begin(), offs.end(), id)) {
      auto text = readRange(s->offPath(id), 0, 32);
      uint64_t off = 0;
      if (text && !text->empty() && std::sscanf(text->c_str(), "%" SCNu64, &off) == 1 && off <= g.size) {
        g.readOff = off;
      }
    }
    auto data = readRange(p, g.readOff, g.size - g.readOff);
    if (data) g.records = countRecords(*data);
    s->segs_[id] = g;
    s->bytes_ += g.size;
    s->unread_ += g.records;
  }
  s->diskBytes_.store(s->bytes_, std::memory_order_relaxed);
  s->writer_ = std::thread([p = s.get()] { p->runWriter(); });
  s->flusher_ = std::thread([p = s.get()] { p->runFlusher(); });
  return s;
}

void spool::stopThreads() {
  {
    std::lock_guard lock(pendMu_);
    writerStop_ = true;
  }
  quiet_.store(true, std::memory_order_release);
  writeCv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

spool::~spool() {
  stopThreads();
  writeOut();
  flushPass();
  std::lock_guard lock(mu_);
  spoolfile::close(wfd_);
  wfd_ = spoolfile::kNone;
  // Segments read to their end are gone already; an empty one being
  // written is left by nobody.
  if (writeId_ != 0) {
    auto it = segs_.find(writeId_);
    if (it != segs_.end() && it->second.size == 0) removeLocked(writeId_);
  }
  spoolfile::close(dirFd_);
  spoolfile::close(lockFd_);  // releases the lock
}

void spool::closeWritingLocked() {
  if (wfd_ != spoolfile::kNone) toSync_.push_back(wfd_);
  wfd_ = spoolfile::kNone;
  auto it = segs_.find(writeId_);
  if (it != segs_.end()) it->second.writing = false;
  writeId_ = 0;
}

void spool::take(std::string_view header, std::string_view line, size_t records) {
  const size_t n = header.size() + line.size();
  bool wake;
  {
    std::unique_lock lock(pendMu_);
    if (pend_.size() >= opt_.memoryMax && !writerStop_) {
      // The disk does not keep up: wait for the writer to take the buffer.
      ++memoryWaiters_;
      memoryCv_.wait(lock, [&] { return pend_.size() < opt_.memoryMax || writerStop_; });
      --memoryWaiters_;
    }
    const size_t before = pend_.size();
    pend_.append(header);
    pend_.append(line);
    pendRecords_ += records;
    pendBytes_.fetch_add(n, std::memory_order_relaxed);
    wake = wakesWriterLocked(before);
  }
  if (wake) writeCv_.notify_one();
}

bool spool::wakesWriterLocked(size_t before) const {
  // The writer sleeps until the buffer has something, then until it holds
  // writeBytes or writeEvery has passed: it needs a call only at those two
  // moments.
  return before == 0 || (before < opt_.writeBytes && pend_.size() >= opt_.writeBytes);
}

void spool::addLines(std::span<const std::string_view> lines) {
  if (lines.empty()) return;
  // The framings (and their checksums) are computed before the lock, into
  // the calling thread's own buffer.
  thread_local std::vector<char> headers;
  headers.resize(lines.size() * segment::kHeader);
  size_t n = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    segment::header(headers.data() + i * segment::kHeader, lines[i]);
    n += segment::kHeader + lines[i].size();
  }
  bool wake;
  {
    std::lock_guard lock(pendMu_);
    const size_t before = pend_.size();
    pend_.reserve(before + n);
    for (size_t i = 0; i < lines.size(); ++i) {
      pend_.append(headers.data() + i * segment::kHeader, segment::kHeader);
      pend_.append(lines[i]);
    }
    pendRecords_ += lines.size();
    pendBytes_.fetch_add(n, std::memory_order_relaxed);
    wake = wakesWriterLocked(before);
  }
  if (wake) writeCv_.notify_one();
}

void spool::waitMemory() {
  if (pendBytes_.load(std::memory_order_relaxed) < opt_.memoryMax) return;
  std::unique_lock lock(pendMu_);
  if (pend_.size() < opt_.memoryMax || writerStop_) return;
  // The disk does not keep up: wait for the writer to take the buffer.
  ++memoryWaiters_;
  memoryCv_.wait(lock, [&] { return pend_.size() < opt_.memoryMax || writerStop_; });
  --memoryWaiters_;
}

void spool::poke() {
  {
    std::lock_guard lock(pendMu_);
    if (poked_) return;
    poked_ = true;
  }
  writeCv_.notify_one();
}

void spool::add(std::string_view line) {
  // The framing (and its checksum) is computed before the lock.
  char header[segment::kHeader];
  segment::header(header, line);
  take(std::string_view(header, sizeof header), line, 1);
}

void spool::append(std::string_view framed, size_t records) {
  if (framed.empty()) return;
  take({}, framed, records);
}

void spool::runWriter() {
  std::unique_lock lock(pendMu_);
  for (;;) {
    writeCv_.wait(lock, [&] { return writerStop_ || !pend_.empty() || poked_; });
    if (writerStop_) return;
    // Gathers what comes within writeEvery into one write.
    const auto due = std::chrono::steady_clock::now() + opt_.writeEvery;
    writeCv_.wait_until(lock, due, [&] { return writerStop_ || pend_.size() >= opt_.writeBytes; });
    // A poke that comes after this point is answered by the next round:
    // what it announces may have been held after beforeWrite looked.
    poked_ = false;
    lock.unlock();
    if (opt_.beforeWrite && !quiet_.load(std::memory_order_acquire) && !opt_.beforeWrite()) {
      std::lock_guard again(pendMu_);
      poked_ = true;
    }
    writeOut();
    lock.lock();
  }
}

void spool::writeOut() {
  uint64_t kept = 0;
  {
    std::lock_guard w(writeMu_);
    size_t records;
    {
      std::lock_guard lock(pendMu_);
      if (pend_.empty()) return;
      out_.swap(pend_);
      records = pendRecords_;
      pendRecords_ = 0;
      if (memoryWaiters_ > 0) memoryCv_.notify_all();
    }
    corvane::Error err;
    {
      std::lock_guard lock(mu_);
      err = writeLocked(out_, records);
      // Counted unread whatever reached the file: a reader finds what did.
      unread_ += records;
      kept = bytes_;
      // Under mu_, so that waitRoom never sees the bytes counted twice.
      pendBytes_.fetch_sub(out_.size(), std::memory_order_relaxed);
    }
    if (err) report(fmt::format("{}; {} records lost", err.text(), records));
    out_.clear();
  }
  if (opt_.afterWrite && !quiet_.load(std::memory_order_acquire)) {
    opt_.afterWrite(kept + pendBytes_.load(std::memory_order_relaxed));
  }
}

corvane::Error spool::writeLocked(std::string_view framed, size_t total) {
  // Cut at record boundaries so that a segment closes near segmentBytes
  // however much one write carries.
  while (!framed.empty()) {
    uint64_t have = 0;
    if (wfd_ != spoolfile::kNone) have = segs_[writeId_].size;
    // What fits goes whole, without walking its records.
    if (have + framed.size() <= opt_.segmentBytes) return writePieceLocked(framed, total);
    size_t cut = 0;
    size_t records = 0;
    while (cut < framed.size()) {
      const size_t n = segment::framedAt(framed, cut);
      if (n == 0 || cut + n > framed.size()) {
        cut = framed.size();  // not whole records: written as they are
        break;
      }
      if ((have > 0 || cut > 0) && have + cut + n > opt_.segmentBytes) break;
      cut += n;
      ++records;
    }
    if (cut == 0) {
      // The segment being written has no room for the next record.
      closeWritingLocked();
      continue;
    }
    if (corvane::Error err = writePieceLocked(framed.substr(0, cut), records)) return err;
    framed.remove_prefix(cut);
    total -= std::min(total, records);
  }
  return {};
}

corvane::Error spool::writePieceLocked(std::string_view piece, size_t records) {
  if (wfd_ == spoolfile::kNone) {
    const uint64_t id = nextId_++;
    const std::string p = path(id);
    auto fd = spoolfile::createAppend(p);
    if (!fd) return failedAt("ferrant: spool: create", p, fd.error());
    wfd_ = *fd;
    writeId_ = id;
    seg g;
    g.writing = true;
    segs_[id] = g;
    dirDirty_ = true;
  }
  seg& g = segs_[writeId_];
  if (corvane::Error err = spoolfile::writeAll(wfd_, piece)) {
    // Part of the records may be on disk: the segment is closed with them
    // (a reader skips the torn end) and the next write starts a new one.
    if (auto size = spoolfile::sizeOf(wfd_)) {
      const uint64_t now = *size;
      bytes_ += now - g.size;
      g.size = now;
      diskBytes_.store(bytes_, std::memory_order_relaxed);
    }
    const std::string p = path(writeId_);
    closeWritingLocked();
    return corvane::Error::WithText(fmt::format("ferrant: spool: write {}: {}", p, err.text()), err);
  }
  g.size += piece.size();
  g.records += records;
  bytes_ += piece.size();
  diskBytes_.store(bytes_, std::memory_order_relaxed);
  dirty_ = true;
  return {};
}

bool spool::full(uint64_t more) const {
  const uint64_t kept = diskBytes_.load(std::memory_order_relaxed) + pendBytes_.load(std::memory_order_relaxed);
  return kept > 0 && kept + more > opt_.cap;
}

void spool::waitRoom(uint64_t more) {
  // Room comes back when ack deletes a segment, under mu_; the bytes in
  // memory only move to the disk, which makes no room.
  std::unique_lock lock(mu_);
  roomCv_.wait(lock, [&] { return released_ || !full(more); });
}

void spool::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  roomCv_.notify_all();
}

bool spool::next(size_t maxRecords, size_t maxBytes, chunk& c) {
  c.body.clear();
  c.records = 0;
  // What memory holds is written first, so that the reader sees it.
  if (pendBytes_.load(std::memory_order_relaxed) > 0) writeOut();
  for (;;) {
    uint64_t id, from, size;
    bool writing;
    {
      std::lock_guard lock(mu_);
      if (segs_.empty()) return false;
      auto it = segs_.begin();
      id = it->first;
      from = it->second.readOff;
      size = it->second.size;
      writing = it->second.writing;
      if (from >= size) {
        if (writing) return false;
        // Read to its end earlier (its last bytes were no record).
        removeLocked(id);
        bytes_ -= size;
        diskBytes_.store(bytes_, std::memory_order_relaxed);
        unread_ -= std::min(unread_, it->second.records);
        segs_.erase(it);
        roomCv_.notify_all();
        continue;
      }
    }
    const std::string p = path(id);
    const uint64_t avail = size - from;
    uint64_t want = std::min<uint64_t>(avail, maxBytes + maxRecords * segment::kHeader + 4096);
    auto data = readRange(p, from, want);
    if (!data) {
      // The file went away or cannot be read: nothing of it can ship.
      report(fmt::format("{}: {}; segment skipped", p, data.error().text()));
      std::lock_guard lock(mu_);
      auto it = segs_.find(id);
      if (it != segs_.end()) {
        if (it->second.writing) closeWritingLocked();
        removeName(offName(id));
        bytes_ -= it->second.size;
        diskBytes_.store(bytes_, std::memory_order_relaxed);
        unread_ -= std::min(unread_, it->second.records);
        segs_.erase(it);
        roomCv_.notify_all();
      }
      continue;
    }
    std::string buf = std::move(*data);
    const bool whole = buf.size() == avail;  // buf reaches the segment's end as known now
    size_t pos = 0;
    size_t lineBytes = 0;
    bool grow = false;
    // Bytes past the end of what was read may still come (the segment is
    // written) or be read next time (buf stops short of the end).
    const bool final = whole && !writing;
    while (pos < buf.size() && c.records < maxRecords) {
      const segment::step s = segment::read(buf, pos, final);
      if (s.k == segment::kind::record) {
        if (c.records > 0 && lineBytes + s.line.size() > maxBytes) break;
        c.body.append(s.line);
        c.body.push_back('\n');
        lineBytes += s.line.size();
        ++c.records;
        pos = s.next;
        continue;
      }
      if (s.k == segment::kind::damaged) {
        if (final && s.next == buf.size()) {
          report(fmt::format("{}: torn or damaged record at offset {} ({} bytes to the end); skipped", p,
                             from + pos, s.next - pos));
        } else {
          report(fmt::format("{}: {} damaged bytes at offset {}; skipped", p, s.next - pos, from + pos));
        }
        pos = s.next;
        continue;
      }
      // Partial: a record larger than what was read is read again, whole.
      if (!whole && c.records == 0 && pos == 0) grow = true;
      break;
    }
    if (grow) {
      // The header at the start names the size: read the whole record.
      const size_t n = segment::framedAt(buf, 0);
      auto more = n > 0 && n <= segment::framedSize(segment::kMaxLine) ? readRange(p, from, n)
                                                                       : corvane::Result<std::string>();
      if (more && more->size() == n && n > 0) {
        const segment::step s = segment::read(*more, 0, true);
        if (s.k == segment::kind::record) {
          c.body.append(s.line);
          c.body.push_back('\n');
          ++c.records;
          pos = s.next;
        }
      }
      if (c.records == 0) {
        report(fmt::format("{}: record at offset {} cannot be read; skipped", p, from));
        pos = buf.size();
      }
    }
    c.seg = id;
    c.end = from + pos;
    if (c.records > 0) return true;
    // Only bytes that are no record: pass them over and look again.
    if (pos > 0) {
      ack(c);
      continue;
    }
    return false;
  }
}

void spool::ack(const chunk& c) {
  {
    std::lock_guard lock(mu_);
    auto it = segs_.find(c.seg);
    if (it == segs_.end()) return;
    seg& g = it->second;
    g.readOff = std::max(g.readOff, c.end);
    g.records -= std::min(g.records, static_cast<uint64_t>(c.records));
    unread_ -= std::min(unread_, static_cast<uint64_t>(c.records));
    if (g.readOff < g.size) {
      saveOffset(c.seg, g.readOff);
      return;
    }
    // Read to its end: the segment goes, the one being written too (the
    // next append starts a new one), so the spool shrinks as it ships.
    // Its handle closes now, unflushed: where a removed file's name stays
    // until its last handle closes, a later sync would leave it listed.
    if (g.writing) {
      spoolfile::close(wfd_);
      wfd_ = spoolfile::kNone;
      closeWritingLocked();
    }
    removeLocked(c.seg);
    bytes_ -= g.size;
    diskBytes_.store(bytes_, std::memory_order_relaxed);
    unread_ -= std::min(unread_, g.records);
    segs_.erase(it);
  }
  roomCv_.notify_all();
}

bool spool::caughtUp() const {
  std::lock_guard lock(mu_);
  {
    std::lock_guard pend(pendMu_);
    if (!pend_.empty()) return false;
  }
  if (segs_.empty()) return true;
  const auto& [id, g] = *segs_.begin();
  return segs_.size() == 1 && g.writing && g.readOff >= g.size;
}

uint64_t spool::bytes() const {
  return diskBytes_.load(std::memory_order_relaxed) + pendBytes_.load(std::memory_order_relaxed);
}

uint64_t spool::unreadRecords() const {
  std::lock_guard lock(mu_);
  std::lock_guard pend(pendMu_);
  return unread_ + pendRecords_;
}

void spool::flushPass() {
  std::vector<spoolfile::handle> fds;
  spoolfile::handle cur = spoolfile::kNone;
  bool dir = false;
  {
    std::lock_guard lock(mu_);
    fds.swap(toSync_);
    if (dirty_ && wfd_ != spoolfile::kNone) {
      if (auto d = spoolfile::duplicate(wfd_)) cur = *d;
    }
    dirty_ = false;
    dir = dirDirty_;
    dirDirty_ = false;
  }
  for (spoolfile::handle fd : fds) {
    (void)spoolfile::syncData(fd);
    spoolfile::close(fd);
  }
  if (cur != spoolfile::kNone) {
    (void)spoolfile::syncData(cur);
    spoolfile::close(cur);
  }
  if (dir && dirFd_ != spoolfile::kNone) (void)spoolfile::syncDir(dirFd_);
}

corvane::Error spool::sync() {
  writeOut();
  flushPass();
  return {};
}

void spool::runFlusher() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    stopCv_.wait_for(lock, opt_.flushEvery, [&] { return stop_; });
    if (stop_) return;
    lock.unlock();
    flushPass();
    lock.lock();
  }
}

}  // namespace tressle::ferrant
