#include "corvane/match.h"

#include <cstdint>
#include <type_traits>
#include <vector>

#include "corvane/strconv.h"

namespace corvane {

namespace {

constexpr size_t kBad = static_cast<size_t>(-1);

// A vector whose first N elements live inside it, so that the common case
// (a few segments) needs no heap memory.
template <class T, size_t N>
class SmallVec {
 public:
  void push_back(const T& v) {
    if (!big_) {
      if (n_ < N) {
        inl_[n_++] = v;
        return;
      }
      heap_.assign(inl_, inl_ + n_);
      big_ = true;
    }
    heap_.push_back(v);
    ++n_;
  }
  void pop_back() {
    --n_;
    if (big_) heap_.pop_back();
  }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T* data() { return big_ ? heap_.data() : inl_; }
  const T* data() const { return big_ ? heap_.data() : inl_; }
  T& back() { return data()[n_ - 1]; }
  T& operator[](size_t i) { return data()[i]; }
  std::span<const T> span() const { return {data(), n_}; }

 private:
  T inl_[N]{};
  std::vector<T> heap_;
  size_t n_ = 0;
  bool big_ = false;
};

struct CodePoint {
  int32_t cp;  // -1 for a byte that starts no valid sequence
  size_t len;
};

inline CodePoint decodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const Rune r = DecodeRune(s, i);
  return {r.cp, static_cast<size_t>(r.len)};
}

// One class item at pat[pos] (a character, possibly escaped); advances pos.
// False when the item is missing, an unescaped '-' or ']', a dangling '\' or
// not valid UTF-8.
inline bool classItem(std::string_view pat, size_t& pos, int32_t& out) {
  if (pos >= pat.size() || pat[pos] == '-' || pat[pos] == ']') return false;
  if (pat[pos] == '\\') {
    ++pos;
    if (pos >= pat.size()) return false;
  }
  const CodePoint c = decodeAt(pat, pos);
  if (c.cp < 0) return false;
  out = c.cp;
  pos += c.len;
  return true;
}

// Parses the class whose '[' is just before pat[pos] and tests `ch` against
// it. Answers the position after the closing ']', or kBad when malformed.
size_t classMatch(std::string_view pat, size_t pos, int32_t ch, bool& matched) {
  bool negated = false;
  if (pos < pat.size() && pat[pos] == '^') {
    negated = true;
    ++pos;
  }
  bool hit = false;
  for (int items = 0;; ++items) {
    if (items > 0 && pos < pat.size() && pat[pos] == ']') {
      ++pos;
      break;
    }
    int32_t lo = 0;
    if (!classItem(pat, pos, lo)) return kBad;
    int32_t hi = lo;
    if (pos < pat.size() && pat[pos] == '-') {
      ++pos;
      if (!classItem(pat, pos, hi)) return kBad;
    }
    if (lo <= ch && ch <= hi) hit = true;
  }
  matched = hit != negated;
  return pos;
}

// Whether pat[from:] is a well-formed segment pattern (from is at the start
// of an element).
bool wellFormedFrom(std::string_view pat, size_t p) {
  while (p < pat.size()) {
    switch (pat[p]) {
      case '[': {
        bool m = false;
        p = classMatch(pat, p + 1, -1, m);
        if (p == kBad) return false;
        break;
      }
      case '\\':
        if (p + 1 >= pat.size()) return false;
        p += 2;
        break;
      default:
        ++p;
    }
  }
  return true;
}

inline bool isStarStar(std::string_view s) { return s.size() == 2 && s[0] == '*' && s[1] == '*'; }

// The search behind matchToks. Plain backtracking over the choices of each
// "**", except that a (pattern index, path index) pair found not to match is
// remembered and never searched again: the answers are those of the plain
// search, but the cost is bounded by pattern segments x path segments
// instead of growing exponentially with the number of "**".
class TokSearch {
 public:
  TokSearch(std::span<const std::string_view> p, std::span<const std::string_view> s) : p_(p), s_(s) {
    for (size_t i = 0; i < p.size(); ++i) {
      ord_.push_back(static_cast<uint32_t>(stars_));
      if (isStarStar(p[i])) ++stars_;
    }
    const size_t bits = stars_ * (s.size() + 1);
    if (bits > kInlineBits) {
      heapMemo_.assign((bits + 63) / 64, 0);
      memo_ = heapMemo_.data();
    }
  }
  // memo_ may point into this object's own inlineMemo_: a copy (or a move)
  // would keep pointing into the original.
  TokSearch(const TokSearch&) = delete;
  TokSearch& operator=(const TokSearch&) = delete;

  // Whether p[i:] matches s from index a on.
  Result<bool> Run(size_t i, size_t a) {
    const size_t np = p_.size();
    const size_t ns = s_.size();
    SmallVec<Frame, 16> frames;
    for (;;) {
      // Walk forward until the pattern is used up (match) or a step fails.
      for (;;) {
        if (i == np) return true;
        if (isStarStar(p_[i])) {
          size_t k = a;
          while (k <= ns && failed(i, k)) ++k;
          if (k > ns) break;
          frames.push_back({i, k});
          i = i + 1;
          a = k;
          continue;
        }
        if (a >= ns) break;
        const Result<bool> r = MatchSegment(p_[i], s_[a]);
        if (!r) return r;
        if (!*r) break;
        ++i;
        ++a;
      }
      // Backtrack: the newest "**" takes one more segment.
      for (;;) {
        if (frames.empty()) return false;
        Frame& f = frames.back();
        markFailed(f.star, f.k);
        size_t k = f.k + 1;
        while (k <= ns && failed(f.star, k)) ++k;
        if (k <= ns) {
          f.k = k;
          i = f.star + 1;
          a = k;
          break;
        }
        frames.pop_back();
      }
    }
  }

 private:
  struct Frame {
    size_t star;  // index of the "**" segment
    size_t k;     // path index its successor is being tried at
  };
  static constexpr size_t kInlineBits = 1024;

  // Whether p[star+1:] is known not to match from path index k.
  bool failed(size_t star, size_t k) const {
    const size_t bit = ord_.data()[star] * (s_.size() + 1) + k;
    return (memo_[bit / 64] >> (bit % 64)) & 1;
  }
  void markFailed(size_t star, size_t k) {
    const size_t bit = ord_.data()[star] * (s_.size() + 1) + k;
    memo_[bit / 64] |= uint64_t{1} << (bit % 64);
  }

  std::span<const std::string_view> p_;
  std::span<const std::string_view> s_;
  SmallVec<uint32_t, 32> ord_;  // per pattern index: ordinal among the "**"
  size_t stars_ = 0;
  uint64_t inlineMemo_[kInlineBits / 64]{};
  std::vector<uint64_t> heapMemo_;
  uint64_t* memo_ = inlineMemo_;
};

static_assert(!std::is_copy_constructible_v<TokSearch> && !std::is_move_constructible_v<TokSearch> &&
              !std::is_copy_assignable_v<TokSearch> && !std::is_move_assignable_v<TokSearch>);

template <size_t N>
void splitSlash(std::string_view s, SmallVec<std::string_view, N>& out) {
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

const Error& SyntaxError() {
  static const Error e = Error::New("syntax error in pattern");
  return e;
}

Result<bool> MatchSegment(std::string_view pat, std::string_view str) {
  const size_t pn = pat.size();
  const size_t sn = str.size();
  size_t p = 0;
  size_t s = 0;
  size_t starP = kBad;  // pattern position just after the last '*'
  size_t starS = 0;     // text position that '*' currently stops at
  size_t parsed = 0;    // pattern elements before this position are well formed
  for (;;) {
    if (p < pn) {
      const char c = pat[p];
      if (c == '*') {
        starP = ++p;
        starS = s;
        continue;
      }
      if (s < sn) {
        switch (c) {
          case '?':
            s += decodeAt(str, s).len;
            ++p;
            continue;
          case '[': {
            const CodePoint ch = decodeAt(str, s);
            bool m = false;
            const size_t np = classMatch(pat, p + 1, ch.cp, m);
            if (np == kBad) return Fail(SyntaxError());
            if (m) {
              p = np;
              s += ch.len;
              continue;
            }
            if (np > parsed) parsed = np;
            break;
          }
          case '\\':
            if (p + 1 >= pn) return Fail(SyntaxError());
            if (pat[p + 1] == str[s]) {
              p += 2;
              ++s;
              continue;
            }
            break;
          default:
            if (c == str[s]) {
              ++p;
              ++s;
              continue;
            }
        }
      }
    } else if (s == sn) {
      // Every element was read on the way here, so the pattern is well formed.
      return true;
    }
    // Mismatch: let the last '*' take one more character, or give up.
    if (p > parsed) parsed = p;
    if (starP != kBad && starS < sn) {
      starS += decodeAt(str, starS).len;
      s = starS;
      p = starP;
      continue;
    }
    if (!wellFormedFrom(pat, parsed)) return Fail(SyntaxError());
    return false;
  }
}

Result<bool> matchToks(std::span<const std::string_view> p, std::span<const std::string_view> s, size_t start) {
  TokSearch search(p, s);
  return search.Run(0, start);
}

Result<bool> Match(std::string_view pattern, std::string_view path) {
  pattern = TrimSpace(pattern);
  if (pattern.empty()) return false;

  // Lexical cleaning, done on the segments themselves: empty and "."
  // segments go, ".." removes the segment before it (at the root it is
  // dropped, in front of an unrooted pattern it stays).
  const bool anchored = pattern.front() == '/';
  SmallVec<std::string_view, 32> pat;
  {
    size_t start = 0;
    for (;;) {
      const size_t slash = pattern.find('/', start);
      const std::string_view seg =
          pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (seg.empty() || seg == ".") {
        // dropped
      } else if (seg == "..") {
        if (!pat.empty() && pat.back() != "..") {
          pat.pop_back();
        } else if (!anchored) {
          pat.push_back(seg);
        }
      } else {
        pat.push_back(seg);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (pat.empty()) {
    if (anchored) return false;  // the pattern was the root alone
    pat.push_back(".");          // cleaned to "."
  }

  path = TrimSpace(path);
  if (path.starts_with("./")) path.remove_prefix(2);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  SmallVec<std::string_view, 32> segs;
  splitSlash(path, segs);

  if (pat.size() == 1 && !isStarStar(pat[0])) {
    if (anchored) return MatchSegment(pat[0], segs[0]);
    for (const std::string_view seg : segs.span()) {
      const Result<bool> r = MatchSegment(pat[0], seg);
      if (!r || *r) return r;
    }
    return false;
  }

  TokSearch search(pat.span(), segs.span());
  if (anchored) return search.Run(0, 0);
  for (size_t j = 0; j < segs.size(); ++j) {
    const Result<bool> r = search.Run(0, j);
    if (!r || *r) return r;
  }
  return false;
}

}  // namespace corvane
