/*
 * Restyles finished log lines on their way to another writer. One writer inserts a space after
 * "source="; the other walks the line as whitespace, key and value, and puts escape sequences
 * around chosen values. The walk sends its pieces through byteWriter, which remembers the first
 * error, while findValueEnd and escapedQuote decide where a value stops. On success both writers
 * answer the length of the caller's line, not the longer output.
 */
#include "tressle/color.h"

namespace tressle {

namespace {
constexpr std::string_view kSourceKey = "source=";
constexpr std::string_view kLevelKey = "level=";
}  // namespace

// Only exact names match: "INFO+2" gets an empty view, which colorWriter takes as no style.
std::string_view levelStyle(std::string_view name) {
  if (name == "DUMP") return "\33[1;38;5;201m";
  if (name == "DEBUG") return "\33[1;36m";
  if (name == "INFO") return "\33[1;32m";
  if (name == "WARN") return "\33[0;48;5;208m\33[1;37m";
  if (name == "ERROR") return "\33[0;101m\33[1;37m";
  return {};
}

WriteResult sourceSpacerWriter::Write(std::string_view line) {
  const size_t at = line.find(kSourceKey);
  // When the key is not found this sum wraps round to 6; the npos test below comes first, so the
  // value is not used.
  const size_t after = at + kSourceKey.size();
  if (at == std::string_view::npos || after >= line.size() || line[after] == ' ') {
    return dst_->Write(line);
  }
  std::string spaced;
  spaced.reserve(line.size() + 1);
  spaced.append(line.substr(0, after));
  spaced.push_back(' ');
  spaced.append(line.substr(after));
  // For "source=ab", after is 7: a failure with 9 bytes written is reported as 8, and one with 7
  // written as 7.
  const WriteResult r = dst_->Write(spaced);
  // Report in terms of the caller's bytes: the inserted space is ours.
  if (r.err) return {r.n > after ? r.n - 1 : r.n, r.err};
  return {line.size(), {}};
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool escapedQuote(std::string_view line, size_t i) {
  size_t n = 0;
  while (i > 0 && line[i - 1] == '\\') {
    ++n;
    --i;
  }
  // Backslashes pair up from the left, so an even run is all escaped backslashes and leaves the
  // quote free to close the value.
  return n % 2 == 1;
}

size_t findValueEnd(std::string_view line, size_t start) {
  if (start < line.size() && line[start] == '"') {
    for (size_t i = start + 1; i < line.size(); ++i) {
      if (line[i] == '"' && !escapedQuote(line, i)) return i + 1;
    }
    return line.size();
  }
  size_t i = start;
  while (i < line.size() && !isSpaceByte(line[i])) ++i;
  return i;
}

std::string_view levelToken(std::string_view line) {
  const size_t at = line.find(kLevelKey);
  if (at == std::string_view::npos) return {};
  size_t i = at + kLevelKey.size();
  const size_t start = i;
  while (i < line.size() && !isSpaceByte(line[i])) ++i;
  return line.substr(start, i - start);
}

namespace {

// Forwards pieces and counts the bytes that reached the destination; after
// the first failure every further piece is dropped.
struct byteWriter {
  Writer& dst;
  // Escape sequences count too, so after a failure this can exceed the number of line bytes sent.
  size_t n = 0;
  corvane::Error err;
  bool put(std::string_view piece) {
    if (err) return false;
    if (piece.empty()) return true;
    const WriteResult r = dst.Write(piece);
    n += r.n;
    if (r.err) {
      err = r.err;
      return false;
    }
    // A short count without an error is made into one, since going on would leave a gap in the
    // line.
    if (r.n != piece.size()) {
      err = corvane::Error::New("short write");
      return false;
    }
    return true;
  }
};

}  // namespace

WriteResult colorWriter::Write(std::string_view line) {
  const bool hasLevel = line.find(kLevelKey) != std::string_view::npos;
  std::string_view lineStyle;
  if (const std::string_view lvl = levelToken(line); !lvl.empty()) {
    if (auto it = lineStyles_.find(std::string(lvl)); it != lineStyles_.end()) lineStyle = it->second;
  }
  // Without "level=" there is no line style either, so nothing can be coloured and the line goes
  // out in one write.
  if (!hasLevel && fieldStyles_.empty()) return dst_->Write(line);

  byteWriter bw{*dst_};
  auto done = [&]() -> WriteResult {
    if (bw.err) return {bw.n, bw.err};
    return {line.size(), {}};
  };
  if (!lineStyle.empty() && !bw.put(lineStyle)) return done();

  size_t p = 0;
  while (true) {
    // skipSpace
    while (p < line.size() && isSpaceByte(line[p])) {
      if (!bw.put(line.substr(p, 1))) return done();
      ++p;
    }
    if (p >= line.size()) break;
    // The search does not stop at whitespace, so a bare word becomes part of the next key, and
    // that key then misses the style of its plain name.
    const size_t eq = line.find('=', p);
    if (eq == std::string_view::npos) break;
    const std::string_view key = line.substr(p, eq - p);
    const size_t vstart = eq + 1;
    const size_t vend = findValueEnd(line, vstart);
    const std::string_view value = line.substr(vstart, vend - vstart);

    // Left empty, the token is copied unchanged. Under a line style that holds for the level and
    // for msg, which keep the line's colour.
    std::string_view style;
    if (key == "level") {
      if (lineStyle.empty()) style = levelStyle(value);
    } else if (!fieldStyles_.empty() && !(key == "msg" && !lineStyle.empty())) {
      if (auto it = fieldStyles_.find(std::string(key)); it != fieldStyles_.end()) style = it->second;
    }

    if (style.empty()) {
      if (!bw.put(line.substr(p, vend - p))) return done();
    } else {
      // The size test keeps a lone quote from counting as both opening and closing, which would
      // make size() - 2 wrap.
      const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
      const std::string_view inner = quoted ? value.substr(1, value.size() - 2) : value;
      if (!bw.put(line.substr(p, vstart - p))) return done();
      if (quoted && !bw.put("\"")) return done();
      if (!bw.put(style) || !bw.put(inner) || !bw.put(kReset)) return done();
      // The reset has also ended the line's style, so it is set again before the closing quote and
      // the rest of the line.
      if (!lineStyle.empty() && !bw.put(lineStyle)) return done();
      if (quoted && !bw.put("\"")) return done();
    }
    // vend is at least eq + 1, so each round moves forward and the loop ends.
    p = vend;
  }
  // writeTail
  if (p < line.size() && !bw.put(line.substr(p))) return done();
  if (!lineStyle.empty()) bw.put(kReset);
  return done();
}

}  // namespace tressle
