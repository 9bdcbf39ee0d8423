// The lexical path calls and the mode text, shared by every platform: they
// read separators through PathIsSeparator and roots through PathRootLength,
// which the platform files define.
#include <algorithm>
#include <vector>

#include "corvane/fs.h"

namespace corvane {

std::string FileInfo::ModeText() const {
  // The POSIX type and permission bits; the Windows layer fills the same
  // bits from a file's attributes.
  constexpr uint32_t kType = 0170000, kDir = 0040000, kLink = 0120000, kFifo = 0010000,
                     kSock = 0140000, kChr = 0020000, kBlk = 0060000;
  std::string s(10, '-');
  const uint32_t t = mode & kType;
  if (t == kDir) s[0] = 'd';
  else if (t == kLink) s[0] = 'L';
  else if (t == kFifo) s[0] = 'p';
  else if (t == kSock) s[0] = 'S';
  else if (t == kChr || t == kBlk) s[0] = 'D';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    if (mode & (1u << (8 - i))) s[1 + i] = kRwx[i];
  }
  return s;
}

namespace {

// The index of the first separator at or after `from`, or npos.
size_t findSep(std::string_view path, size_t from) {
  for (size_t i = from; i < path.size(); i++) {
    if (PathIsSeparator(path[i])) return i;
  }
  return std::string_view::npos;
}

// A root holding a separator ("/", "C:\", a share) anchors the path; a bare
// drive ("C:") does not, so ".." after it is kept.
bool rootAnchors(std::string_view root) { return findSep(root, 0) != std::string_view::npos; }

// True when `path` is already clean: no empty, "." or ".." segment, no
// trailing separator after the root, and only the platform's separator.
bool pathIsClean(std::string_view path) {
  if (path.empty()) return false;
  if (kPathSeparator != '/' && path.find('/') != std::string_view::npos) return false;
  const size_t root = PathRootLength(path);
  if (root == path.size()) return true;
  if (PathIsSeparator(path.back())) return false;
  size_t i = root;
  while (i <= path.size()) {
    size_t j = findSep(path, i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// The segments of `path` after its first `from` bytes, "." left out.
std::vector<std::string_view> segments(std::string_view path, size_t from) {
  std::vector<std::string_view> segs;
  size_t i = from;
  while (i < path.size()) {
    if (PathIsSeparator(path[i])) {
      i++;
      continue;
    }
    size_t j = findSep(path, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg != ".") segs.push_back(seg);
    i = j;
  }
  return segs;
}

// The root of `path` written with the platform's separator.
std::string rootText(std::string_view path) {
  std::string root(path.substr(0, PathRootLength(path)));
  for (char& c : root) {
    if (PathIsSeparator(c)) c = kPathSeparator;
  }
  return root;
}

}  // namespace

std::string PathClean(std::string_view path) {
  if (pathIsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const std::string root = rootText(path);
  const bool anchored = rootAnchors(root);
  // A stack of kept segments; ".." pops a real segment, stays at the front
  // of an unanchored path, and vanishes at the root.
  std::vector<std::string_view> segs;
  for (std::string_view seg : segments(path, root.size())) {
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!anchored) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  out.reserve(path.size());
  out = root;
  // A share's root may come without its last separator.
  if (!segs.empty() && anchored && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  for (size_t k = 0; k < segs.size(); k++) {
    if (k > 0) out.push_back(kPathSeparator);
    out.append(segs[k]);
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> PathRel(std::string_view basePath, std::string_view targPath) {
  const std::string base = PathClean(basePath);
  const std::string targ = PathClean(targPath);
  if (base == targ) return std::string(".");
  const std::string baseRoot = rootText(base);
  const std::string targRoot = rootText(targ);
  if (!PathSame(baseRoot, targRoot)) {
    return Fail(Error::Format("Rel: can't make {} relative to {}", targ, base));
  }
  const auto b = segments(base, baseRoot.size());
  const auto t = segments(targ, targRoot.size());
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) k++;
  for (size_t i = k; i < b.size(); i++) {
    if (b[i] == "..") {
      return Fail(Error::Format("Rel: can't make {} relative to {}", targ, base));
    }
  }
  std::string out;
  for (size_t i = k; i < b.size(); i++) {
    if (!out.empty()) out.push_back(kPathSeparator);
    out.append("..");
  }
  for (size_t i = k; i < t.size(); i++) {
    if (!out.empty()) out.push_back(kPathSeparator);
    out.append(t[i]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string s(a);
  s.push_back(kPathSeparator);
  s.append(b);
  return PathClean(s);
}

std::string_view PathBase(std::string_view path) {
  const size_t root = PathRootLength(path);
  while (path.size() > std::max<size_t>(root, 1) && PathIsSeparator(path.back())) path.remove_suffix(1);
  if (path.size() <= root) return path;
  size_t last = std::string_view::npos;
  for (size_t i = root; i < path.size(); i++) {
    if (PathIsSeparator(path[i])) last = i;
  }
  return path.substr(last == std::string_view::npos ? root : last + 1);
}

}  // namespace corvane
