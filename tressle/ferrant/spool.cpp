#include "tressle/ferrant/spool.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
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

// What a removed segment took with it: its records not acknowledged, some
// of which may be on their way to the server already.
std::string wentWith(uint64_t records) {
  return fmt::format("up to {} records not shipped yet went with it", records);
}

// Whole records in a segment left by an earlier process.
uint64_t countRecords(std::string_view data) {
  uint64_t n = 0;
  for (size_t pos = 0; pos < data.size();) {
    const segment::step s = segment::read(data, pos, true);
    if (s.k == segment::kind::record) n += s.records;
    pos = s.next;
  }
  return n;
}

// Whether the frame `s` joins the chunk `c`, which holds `raw` bytes of
// lines: a chunk is one compressed chunk, or single records (lines), at
// most `most` of them and, beyond the first, `mostBytes` of lines. Adds
// it when it does.
bool joinChunk(spool::chunk& c, const segment::step& s, size_t most, size_t mostBytes, size_t& raw) {
  const size_t lines = s.gzip ? s.raw : s.line.size();
  // One compressed chunk per post: not every server reads on past the end
  // of a gzip member.
  if (c.records > 0 && (c.gzip || s.gzip || c.records + s.records > most || raw + lines > mostBytes)) return false;
  c.gzip = s.gzip;
  c.body.append(s.line);
  if (!s.gzip) c.body.push_back('\n');
  c.records += s.records;
  raw += lines;
  return true;
}

// The line naming damaged bytes of a segment, skipped.
std::string damageText(const std::string& path, uint64_t off, size_t bytes, bool toEnd, uint32_t records) {
  const std::string lost = records > 0 ? fmt::format(", {} records lost", records) : std::string();
  if (toEnd) {
    return fmt::format("ferrant: WARN log spool {}: torn or damaged record at offset {} ({} bytes to the end{}); "
                       "skipped\n",
                       path, off, bytes, lost);
  }
  if (records > 0) {
    return fmt::format("ferrant: WARN log spool {}: damaged chunk at offset {} ({} bytes{}); skipped\n", path, off,
                       bytes, lost);
  }
  return fmt::format("ferrant: WARN log spool {}: {} damaged bytes at offset {}; skipped\n", path, bytes, off);
}

}  // namespace

std::string spool::segName(uint64_t id) { return fmt::format("{:016x}.seg", id); }

std::string spool::offName(uint64_t id) { return fmt::format("{:016x}.off", id); }

std::string spool::path(uint64_t id) const { return opt_.dir + corvane::kPathSeparator + segName(id); }

std::string spool::offPath(uint64_t id) const { return opt_.dir + corvane::kPathSeparator + offName(id); }

corvane::Error spool::removeName(const std::string& name) {
  // Relative to the directory opened at the start: only this spool's own
  // files, never through a link in their place.
  corvane::Error err = spoolfile::removeIn(dirFd_, opt_.dir, name);
  if (err) report(fmt::format("{}{}{}: cannot be removed: {}", opt_.dir, corvane::kPathSeparator, name, err.text()));
  return err;
}

void spool::removeLocked(uint64_t id) {
  // The ".off" of a segment that stays says how far it was read.
  if (!removeName(segName(id))) removeName(offName(id));
  dirDirty_ = true;
}

void spool::saveOffset(uint64_t id, uint64_t off, uint64_t chunkEnd) {
  // The offset of the first unshipped record, so that a new process ships
  // a segment's records only once more at worst, and the end of the chunk
  // handed out from there, so that it forms that chunk again and a server
  // that took it drops the repeat. Not flushed: losing it to a power cut
  // means records are shipped again, not lost.
  (void)spoolfile::overwrite(offPath(id), fmt::format("{:020} {:020}\n", off, std::max(off, chunkEnd)));
}

void spool::tell(std::vector<std::string>& notes) {
  if (opt_.errors) {
    for (const std::string& n : notes) (void)opt_.errors->Write(n);
  }
  notes.clear();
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
      // "<offset>\n" from earlier versions, "<offset> <chunk end>\n" now.
      auto text = readRange(s->offPath(id), 0, 64);
      uint64_t off = 0, end = 0;
      const int got = text && !text->empty() ? std::sscanf(text->c_str(), "%" SCNu64 " %" SCNu64, &off, &end) : 0;
      if (got >= 1 && off <= g.size) {
        g.readOff = off;
        if (got == 2 && end > off && end <= g.size) g.chunkEnd = end;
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
  (void)keepAll();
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

void spool::take(std::string_view line) {
  const size_t n = line.size() + 1;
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
    pend_.append(line);
    pend_.push_back('\n');
    ++pendRecords_;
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
  size_t n = 0;
  for (const std::string_view l : lines) n += l.size() + 1;
  bool wake;
  {
    std::lock_guard lock(pendMu_);
    const size_t before = pend_.size();
    pend_.reserve(before + n);
    for (const std::string_view l : lines) {
      pend_.append(l);
      pend_.push_back('\n');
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

void spool::add(std::string_view line) { take(line); }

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
    writePending(false);
    lock.lock();
  }
}

void spool::writeOut() { writePending(true); }

void spool::writePending(bool close) {
  std::vector<std::string> notes;
  bool wrote = false;
  {
    std::lock_guard w(writeMu_);
    size_t records;
    {
      std::lock_guard lock(pendMu_);
      out_.swap(pend_);
      records = pendRecords_;
      pendRecords_ = 0;
      if (memoryWaiters_ > 0) memoryCv_.notify_all();
    }
    if (out_.empty() && !(close && !pack_->empty())) return;
    // Into the chunk in making a record at a time where it would pass its
    // bounds, else all at once; each chunk that reaches them is closed.
    frames_.clear();
    size_t framesRaw = 0, framesRecords = 0;
    const auto closeChunk = [&] {
      framesRaw += pack_->raw();
      framesRecords += pack_->records();
      pack_->close(frames_);
    };
    std::string_view rest = out_;
    while (!rest.empty()) {
      const size_t room = opt_.chunkBytes > pack_->raw() ? opt_.chunkBytes - pack_->raw() : 0;
      const size_t roomRecords = opt_.chunkRecords > pack_->records() ? opt_.chunkRecords - pack_->records() : 0;
      size_t cut = 0, n = 0;
      if (rest.size() <= room && records <= roomRecords) {
        cut = rest.size();
        n = records;
      } else {
        while (cut < rest.size() && n < roomRecords) {
          const size_t nl = rest.find('\n', cut);
          const size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
          // A record larger than a chunk goes alone.
          if (end > room && !(cut == 0 && pack_->empty())) break;
          cut = end;
          ++n;
        }
      }
      if (cut == 0) {
        closeChunk();
        continue;
      }
      pack_->add(rest.substr(0, cut), n);
      rest.remove_prefix(cut);
      records -= std::min(records, n);
      if (pack_->raw() >= opt_.chunkBytes || pack_->records() >= opt_.chunkRecords) closeChunk();
    }
    if (close) closeChunk();
    packRecords_.store(pack_->records(), std::memory_order_relaxed);
    out_.clear();
    if (!frames_.empty()) {
      wrote = true;
      std::lock_guard lock(mu_);
      storeLocked(frames_, framesRecords);
      // Under mu_, so that waitRoom never sees the bytes counted twice.
      pendBytes_.fetch_sub(framesRaw, std::memory_order_relaxed);
      notes.swap(notes_);
    }
  }
  // Lines counted at their own size now take their compressed size: room
  // for a thread that waits for it.
  if (wrote) roomCv_.notify_all();
  tell(notes);
  // Also when the records only joined the chunk in making: the reader's
  // drain closes it, so a post's worth, or a spool near its cap, is news
  // to it either way.
  if (opt_.afterWrite && !quiet_.load(std::memory_order_acquire)) opt_.afterWrite(bytes());
}

void spool::storeLocked(std::string_view framed, size_t records) {
  // Behind what memory holds already: records keep their order.
  if (failing_.load(std::memory_order_relaxed)) {
    holdLocked(framed, records);
    return;
  }
  size_t done = 0, doneRecords = 0;
  const corvane::Error err = writeLocked(framed, records, done, doneRecords);
  if (!err) {
    unread_ += records;
    return;
  }
  unread_ += doneRecords;
  holdLocked(framed.substr(done), records - std::min(records, doneRecords));
  failLocked(err);
}

void spool::failLocked(const corvane::Error& err) {
  failErr_ = err;
  if (failing_.exchange(true, std::memory_order_acq_rel)) return;
  notes_.push_back(fmt::format(
      "ferrant: WARN log spool {} cannot be written: {}; records wait in memory (at most {} bytes) and ship "
      "from there\n",
      opt_.dir, err.text(), opt_.heldMax));
  // The room is counted in memory from now on.
  roomCv_.notify_all();
}

corvane::Error spool::writingGoneLocked() {
  const uint64_t id = writeId_;
  seg& g = segs_[id];
  // The records of a chunk handed out are with the reader already.
  const uint64_t from = std::max(g.readOff, g.chunkEnd);
  std::string back;
  size_t backRecords = 0;
  bool read = from >= g.size;
  if (!read) {
    if (auto r = spoolfile::readAt(wfd_, from, g.size - from)) {
      back = std::move(*r);
      size_t pos = 0;
      while (pos < back.size()) {
        const size_t n = segment::framedAt(back, pos);
        if (n == 0 || pos + n > back.size()) break;
        backRecords += segment::recordsAt(back, pos);
        pos += n;
      }
      back.resize(pos);
      read = true;
    }
  }
  if (!read) {
    notes_.push_back(fmt::format("ferrant: spool {}: removed while written: {}\n", path(id), wentWith(g.records)));
  }
  spoolfile::close(wfd_);
  wfd_ = spoolfile::kNone;
  writeId_ = 0;
  bytes_ -= g.size;
  diskBytes_.store(bytes_, std::memory_order_relaxed);
  unread_ -= std::min(unread_, g.records);
  segs_.erase(id);
  corvane::Error err = remakeLocked();
  if (!err && !back.empty()) {
    size_t done = 0, doneRecords = 0;
    err = writeLocked(back, backRecords, done, doneRecords);
    unread_ += err ? doneRecords : backRecords;
    back.erase(0, err ? done : back.size());
    backRecords -= err ? std::min(backRecords, doneRecords) : backRecords;
  }
  // What could not be written again waits in memory, oldest first.
  if (!back.empty()) holdLocked(back, backRecords);
  return err;
}

void spool::holdLocked(std::string_view framed, size_t records) {
  held_.append(framed);
  heldRecords_ += records;
  heldBytes_.store(held_.size(), std::memory_order_relaxed);
}

corvane::Error spool::writeLocked(std::string_view framed, size_t total, size_t& done, size_t& doneRecords) {
  done = 0;
  doneRecords = 0;
  // Cut at record boundaries so that a segment closes near segmentBytes
  // however much one write carries.
  while (!framed.empty()) {
    uint64_t have = 0;
    if (wfd_ != spoolfile::kNone) have = segs_[writeId_].size;
    size_t cut = 0;
    size_t records = 0;
    if (have + framed.size() <= opt_.segmentBytes) {
      // What fits goes whole, without walking its records.
      cut = framed.size();
      records = total;
    } else {
      while (cut < framed.size()) {
        const size_t n = segment::framedAt(framed, cut);
        if (n == 0 || cut + n > framed.size()) {
          cut = framed.size();  // not whole records: written as they are
          break;
        }
        if ((have > 0 || cut > 0) && have + cut + n > opt_.segmentBytes) break;
        records += segment::recordsAt(framed, cut);
        cut += n;
      }
      if (cut == 0) {
        // The segment being written has no room for the next record.
        closeWritingLocked();
        continue;
      }
    }
    size_t d = 0, dr = 0;
    if (corvane::Error err = writePieceLocked(framed.substr(0, cut), records, d, dr)) {
      done += d;
      doneRecords += dr;
      return err;
    }
    done += cut;
    doneRecords += records;
    framed.remove_prefix(cut);
    total -= std::min(total, records);
  }
  return {};
}

corvane::Error spool::writePieceLocked(std::string_view piece, size_t records, size_t& done, size_t& doneRecords) {
  done = 0;
  doneRecords = 0;
  // A second round only after the directory was made again.
  for (bool again = false;; again = true) {
    if (wfd_ == spoolfile::kNone) {
      const uint64_t id = nextId_++;
      const std::string p = path(id);
      auto fd = spoolfile::createAppend(p);
      if (!fd && !again && spoolfile::missing(fd.error())) {
        // The directory went away: made again, and the piece goes there.
        if (corvane::Error err = remakeLocked()) return err;
        continue;
      }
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
      // What part of the piece reached the file is cut off again, so that
      // the piece goes elsewhere whole; where that fails, the whole records
      // of that part stay (a reader skips the torn end). The segment is
      // closed and the next write starts a new one.
      const std::string p = path(writeId_);
      uint64_t now = g.size;
      if (auto size = spoolfile::sizeOf(wfd_); size && *size > g.size) {
        now = spoolfile::truncate(wfd_, p, g.size) ? *size : g.size;
      }
      const uint64_t part = now - g.size;
      while (done < part) {
        const size_t n = segment::framedAt(piece, done);
        if (n == 0 || done + n > part) break;
        doneRecords += segment::recordsAt(piece, done);
        done += n;
      }
      bytes_ += now - g.size;
      g.size = now;
      g.records += doneRecords;
      diskBytes_.store(bytes_, std::memory_order_relaxed);
      const uint64_t id = writeId_;
      closeWritingLocked();
      if (g.size == 0) {
        // Nothing in it: not left behind for every write that fails.
        segs_.erase(id);
        (void)spoolfile::removeIn(dirFd_, opt_.dir, segName(id));
      }
      return corvane::Error::WithText(fmt::format("ferrant: spool: write {}: {}", p, err.text()), err);
    }
    // The file may have been removed while open (with its directory): what
    // was written to it is gone, this piece with it, which then goes to a
    // directory made again. Asked after the write, under mu_, so that no
    // reader was told of the piece.
    if (auto alive = spoolfile::linked(wfd_); alive && !*alive) {
      const std::string p = path(writeId_);
      if (corvane::Error err = writingGoneLocked()) return err;
      if (again) return failedAt("ferrant: spool: write", p, corvane::ErrnoError(ENOENT));
      continue;
    }
    g.size += piece.size();
    g.records += records;
    bytes_ += piece.size();
    diskBytes_.store(bytes_, std::memory_order_relaxed);
    dirty_ = true;
    return {};
  }
}

corvane::Error spool::remakeLocked() {
  const std::string& dir = opt_.dir;
  // A file removed from a directory still there, with its lock file, needs
  // no more than a new file.
  const auto alive = spoolfile::linked(dirFd_);
  if (!(alive && !*alive) && spoolfile::fileSize(dir) &&
      spoolfile::fileSize(dir + corvane::kPathSeparator + "lock")) {
    return {};
  }
  if (corvane::Error err = spoolfile::makeDirs(dir)) {
    return corvane::Error::WithText(fmt::format("ferrant: spool directory {}: cannot be made: {}", dir, err.text()),
                                    err);
  }
  auto dirFd = spoolfile::openDir(dir);
  if (!dirFd) return failedAt("ferrant: spool directory", dir, dirFd.error());
  bool held = false;
  auto lockFd = spoolfile::lockFile(dir + corvane::kPathSeparator + "lock", held);
  if (!lockFd) {
    spoolfile::close(*dirFd);
    if (held) return corvane::Error::Format("ferrant: spool directory {} is in use by another process", dir);
    return failedAt("ferrant: spool directory is not writable:", dir, lockFd.error());
  }
  spoolfile::close(dirFd_);
  dirFd_ = *dirFd;
  spoolfile::close(lockFd_);
  lockFd_ = *lockFd;
  dirDirty_ = true;
  // The segments that went with the directory.
  uint64_t lost = 0;
  for (auto it = segs_.begin(); it != segs_.end();) {
    auto size = spoolfile::fileSize(path(it->first));
    if (size || !spoolfile::missing(size.error())) {
      ++it;
      continue;
    }
    if (it->first == writeId_) closeWritingLocked();
    lost += it->second.records;
    bytes_ -= it->second.size;
    unread_ -= std::min(unread_, it->second.records);
    it = segs_.erase(it);
  }
  diskBytes_.store(bytes_, std::memory_order_relaxed);
  notes_.push_back(fmt::format("ferrant: WARN log spool {} was removed while in use: made again{}\n", dir,
                               lost > 0 ? "; " + wentWith(lost) : std::string()));
  roomCv_.notify_all();
  return {};
}

void spool::retry() {
  if (!failing_.load(std::memory_order_acquire)) return;
  std::vector<std::string> notes;
  bool took = false;
  {
    // writeMu_ first, as writeOut takes it: no buffer is on its way to
    // the files meanwhile, so what memory holds stays the oldest.
    std::lock_guard w(writeMu_);
    std::lock_guard lock(mu_);
    if (!failing_.load(std::memory_order_relaxed)) return;
    took = retryLocked();
    notes.swap(notes_);
  }
  tell(notes);
  if (took) roomCv_.notify_all();
}

bool spool::retryLocked() {
  const std::string_view rest = std::string_view(held_).substr(heldOut_);
  // Nothing to try it with: the next write does.
  if (rest.empty()) return false;
  const size_t restRecords = heldRecords_ - heldOutRecords_;
  const bool was = failing_.load(std::memory_order_relaxed);
  size_t done = 0, doneRecords = 0;
  const corvane::Error err = writeLocked(rest, restRecords, done, doneRecords);
  unread_ += err ? doneRecords : restRecords;
  held_.erase(heldOut_, err ? done : rest.size());
  heldRecords_ -= err ? std::min<uint64_t>(heldRecords_, doneRecords) : restRecords;
  heldBytes_.store(held_.size(), std::memory_order_relaxed);
  if (err) {
    failErr_ = err;
    return false;
  }
  failing_.store(false, std::memory_order_release);
  failErr_ = {};
  if (was) {
    notes_.push_back(fmt::format("ferrant: WARN log spool {} can be written again: records go through it again\n",
                                 opt_.dir));
  }
  return true;
}

uint64_t spool::keepAll() {
  writeOut();
  std::vector<std::string> notes;
  uint64_t left;
  {
    std::lock_guard w(writeMu_);
    std::lock_guard lock(mu_);
    if (heldOut_ > 0 && held_.size() >= heldOut_) {
      // The chunk handed out from memory may have reached the server (its
      // answer lost): it gets a segment of its own with its end written
      // down, so that the next start posts the same bytes.
      closeWritingLocked();
      size_t done = 0, doneRecords = 0;
      const corvane::Error err = writePieceLocked(std::string_view(held_).substr(0, heldOut_), heldOutRecords_,
                                                  done, doneRecords);
      if (!err) {
        saveOffset(writeId_, 0, heldOut_);
        segs_[writeId_].chunkEnd = heldOut_;
        unread_ += heldOutRecords_;
        held_.erase(0, heldOut_);
        heldRecords_ -= std::min<uint64_t>(heldRecords_, heldOutRecords_);
        heldBase_ += heldOut_;
        heldOut_ = 0;
        heldOutRecords_ = 0;
      } else {
        failErr_ = err;
      }
    }
    if (heldOut_ == 0 && !held_.empty()) (void)retryLocked();
    heldBytes_.store(held_.size(), std::memory_order_relaxed);
    left = heldRecords_;
    notes.swap(notes_);
  }
  tell(notes);
  return left;
}

bool spool::full(uint64_t more) const {
  const uint64_t memory = pendBytes_.load(std::memory_order_relaxed) + heldBytes_.load(std::memory_order_relaxed);
  if (failing_.load(std::memory_order_acquire)) return memory > 0 && memory + more > opt_.heldMax;
  const uint64_t kept = diskBytes_.load(std::memory_order_relaxed) + memory;
  return kept > 0 && kept + more > opt_.cap;
}

bool spool::overBound(uint64_t more) const {
  const uint64_t memory = pendBytes_.load(std::memory_order_relaxed) + heldBytes_.load(std::memory_order_relaxed);
  return failing_.load(std::memory_order_acquire) && memory + more > 2 * uint64_t{opt_.heldMax};
}

void spool::waitRoom(uint64_t more) {
  // Room comes back when ack deletes a segment or takes records off
  // memory, when the directory takes writes again, or when lines waiting
  // in memory are written compressed, all under mu_.
  std::unique_lock lock(mu_);
  roomCv_.wait(lock, [&] { return released_ || !full(more); });
}

void spool::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    releasedFlag_.store(true, std::memory_order_release);
  }
  roomCv_.notify_all();
}

bool spool::nextHeld(size_t maxRecords, size_t maxBytes, chunk& c) {
  std::lock_guard lock(mu_);
  size_t pos = 0;
  size_t raw = 0;
  // Memory holds only whole frames made here.
  while (pos < held_.size() && c.records < maxRecords) {
    const segment::step s = segment::read(held_, pos, true);
    if (s.k != segment::kind::record || !joinChunk(c, s, maxRecords, maxBytes, raw)) break;
    pos = s.next;
  }
  c.seg = kMemory;
  c.end = heldBase_ + pos;
  heldOut_ = pos;
  heldOutRecords_ = c.records;
  return c.records > 0;
}

bool spool::next(size_t maxRecords, size_t maxBytes, chunk& c) {
  c.body.clear();
  c.gzip = false;
  c.records = 0;
  stalled_.store(false, std::memory_order_relaxed);
  // Every batch tries a directory that could not be written again.
  retry();
  for (;;) {
    uint64_t id, from, size, fixedEnd;
    bool writing;
    {
      std::lock_guard lock(mu_);
      if (segs_.empty()) break;
      auto it = segs_.begin();
      id = it->first;
      from = it->second.readOff;
      size = it->second.size;
      writing = it->second.writing;
      fixedEnd = it->second.chunkEnd > from && it->second.chunkEnd <= size ? it->second.chunkEnd : 0;
      if (from >= size) {
        // The one being written is the newest: nothing more on disk.
        if (writing) break;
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
    // A chunk handed out before (by this process or the last) is formed
    // again from the same bytes, whatever the limits are now.
    const size_t most = fixedEnd > 0 ? ~size_t{0} : maxRecords;
    const size_t mostBytes = fixedEnd > 0 ? ~size_t{0} : maxBytes;
    uint64_t want = fixedEnd > 0 ? fixedEnd - from
                                 : std::min<uint64_t>(avail, maxBytes + maxRecords * segment::kHeader + 4096);
    auto data = readRange(p, from, want);
    if (!data && spoolfile::missing(data.error())) {
      // The file went away (removed by another program): what it held is
      // gone with it.
      std::lock_guard lock(mu_);
      auto it = segs_.find(id);
      if (it != segs_.end() && id == writeId_ && wfd_ != spoolfile::kNone) {
        // Read back through its handle and written again.
        if (corvane::Error err = writingGoneLocked()) failLocked(err);
        continue;
      }
      if (it != segs_.end()) {
        report(fmt::format("{}: {}; {}", p, data.error().text(), wentWith(it->second.records)));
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
    if (!data) {
      // A failure of the system (no descriptors left, an I/O error): the
      // records are where they were, and the reader comes back for them.
      if (!readWarned_) {
        readWarned_ = true;
        report(fmt::format("{}: {}; tried again", p, data.error().text()));
      }
      stalled_.store(true, std::memory_order_relaxed);
      return false;
    }
    std::string buf = std::move(*data);
    const bool whole = buf.size() == avail || (fixedEnd > 0 && buf.size() == want);
    size_t pos = 0;
    size_t raw = 0;
    bool grow = false;
    // Bytes past the end of what was read may still come (the segment is
    // written) or be read next time (buf stops short of the end).
    const bool final = (whole && !writing) || fixedEnd > 0;
    while (pos < buf.size() && c.records < most) {
      const segment::step s = segment::read(buf, pos, final);
      if (s.k == segment::kind::record) {
        if (!joinChunk(c, s, most, mostBytes, raw)) break;
        pos = s.next;
        continue;
      }
      if (s.k == segment::kind::damaged) {
        if (opt_.errors) {
          (void)opt_.errors->Write(
              damageText(p, from + pos, s.next - pos, final && s.next == buf.size(), s.records));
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
      if (n > 0 && n <= segment::kChunkHeader + segment::kMaxChunk) {
        auto more = readRange(p, from, n);
        if (!more && !spoolfile::missing(more.error())) {
          if (!readWarned_) {
            readWarned_ = true;
            report(fmt::format("{}: {}; tried again", p, more.error().text()));
          }
          stalled_.store(true, std::memory_order_relaxed);
          return false;
        }
        if (more && more->size() == n) {
          const segment::step s = segment::read(*more, 0, true);
          if (s.k == segment::kind::record && joinChunk(c, s, most, mostBytes, raw)) pos = s.next;
        }
      }
      if (c.records == 0) {
        report(fmt::format("{}: record at offset {} cannot be read; skipped", p, from));
        pos = buf.size();
      }
    }
    readWarned_ = false;
    c.seg = id;
    c.end = from + pos;
    if (c.records > 0) {
      if (fixedEnd == 0) {
        // Written down before the chunk is posted (see the top of spool.h).
        saveOffset(id, from, c.end);
        std::lock_guard lock(mu_);
        auto it = segs_.find(id);
        if (it == segs_.end()) {
          // Removed meanwhile, and what it held written again: read there.
          c.body.clear();
          c.records = 0;
          continue;
        }
        it->second.chunkEnd = c.end;
      }
      return true;
    }
    // Only bytes that are no record: pass them over and look again.
    if (pos > 0) {
      ack(c);
      continue;
    }
    return false;
  }
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mu_);
    notes.swap(notes_);
  }
  tell(notes);
  return nextHeld(maxRecords, maxBytes, c);
}

void spool::ack(const chunk& c) {
  if (c.seg == kMemory) {
    {
      std::lock_guard lock(mu_);
      if (c.end <= heldBase_) return;
      const size_t n = std::min<uint64_t>(c.end - heldBase_, held_.size());
      held_.erase(0, n);
      heldBase_ += n;
      heldRecords_ -= std::min<uint64_t>(heldRecords_, c.records);
      heldOut_ = 0;
      heldOutRecords_ = 0;
      heldBytes_.store(held_.size(), std::memory_order_relaxed);
    }
    roomCv_.notify_all();
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = segs_.find(c.seg);
    if (it == segs_.end()) return;
    seg& g = it->second;
    g.readOff = std::max(g.readOff, c.end);
    g.chunkEnd = g.readOff;
    g.records -= std::min(g.records, static_cast<uint64_t>(c.records));
    unread_ -= std::min(unread_, static_cast<uint64_t>(c.records));
    // Read to its end or not, how far is written down first: a segment
    // that cannot be deleted is then not read again by the next start.
    saveOffset(c.seg, g.readOff, g.readOff);
    if (g.readOff < g.size) return;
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
  if (packRecords_.load(std::memory_order_relaxed) > 0) return false;
  if (!held_.empty()) return false;
  if (segs_.empty()) return true;
  const auto& [id, g] = *segs_.begin();
  return segs_.size() == 1 && g.writing && g.readOff >= g.size;
}

uint64_t spool::bytes() const {
  return diskBytes_.load(std::memory_order_relaxed) + pendBytes_.load(std::memory_order_relaxed) +
         heldBytes_.load(std::memory_order_relaxed);
}

uint64_t spool::unreadRecords() const {
  std::lock_guard lock(mu_);
  std::lock_guard pend(pendMu_);
  return unread_ + heldRecords_ + pendRecords_ + packRecords_.load(std::memory_order_relaxed);
}

uint64_t spool::onDisk() const {
  std::lock_guard lock(mu_);
  return unread_;
}

uint64_t spool::inMemory() const {
  std::lock_guard lock(mu_);
  std::lock_guard pend(pendMu_);
  return heldRecords_ + pendRecords_ + packRecords_.load(std::memory_order_relaxed);
}

corvane::Error spool::failure() const {
  std::lock_guard lock(mu_);
  return failErr_;
}

void spool::flushPass() {
  std::vector<spoolfile::handle> fds;
  spoolfile::handle cur = spoolfile::kNone;
  spoolfile::handle dir = spoolfile::kNone;
  {
    std::lock_guard lock(mu_);
    fds.swap(toSync_);
    if (dirty_ && wfd_ != spoolfile::kNone) {
      if (auto d = spoolfile::duplicate(wfd_)) cur = *d;
    }
    dirty_ = false;
    // A handle of its own: the directory's may be replaced meanwhile (made
    // again after a removal).
    if (dirDirty_ && dirFd_ != spoolfile::kNone) {
      if (auto d = spoolfile::duplicate(dirFd_)) dir = *d;
    }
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
  if (dir != spoolfile::kNone) {
    (void)spoolfile::syncDir(dir);
    spoolfile::close(dir);
  }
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
    // The chunk in making is closed and written first: what the log took
    // reaches the disk within about one flushEvery, busy or not.
    writePending(true);
    flushPass();
    lock.lock();
  }
}

}  // namespace tressle::ferrant
