// The log rows' reader without a JSON tree. The log sink ships every record
// as one flat line, and a backlog arrives as posts of thousands of them, so
// the reader reads the known keys of such a line straight into the row: the
// texts as views into the body (unescaped into a scratch buffer only when
// they hold an escape), the attrs members as a short list that is sorted
// and written out as the JSON column's form. Whatever this reader does not
// take, for a fault or for a shape it does not handle, it hands the row to
// the tree reader, which answers it: so the refusals and the rare shapes
// stay exactly those of the tree reader.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "store/datetime.h"
#include "store/json.h"
#include "store/rows.h"

namespace vantrel::store {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text of the row: bytes of the body, or of the scratch buffer when it
// had to be unescaped. Offsets, since the scratch buffer grows.
struct Text {
  size_t off = 0, len = 0;
  bool scratch = false;
};

enum class Kind : uint8_t { Absent, Null, Bool, Int, Uint, Float, String, Object, Other };

struct Scalar {
  Kind kind = Kind::Absent;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  Text s;
};

struct Member {
  Text key;
  Scalar value;
};

// Reads the rows of one body. Each method that reads answers false for
// "not taken here": the row then goes to the tree reader.
class Reader {
 public:
  Reader(std::string_view body, TimeInput in, size_t* treeRows) : t_(body), in_(in), treeRows_(treeRows) {}

  Answered<std::vector<LogRow>> Rows() {
    std::vector<LogRow> rows;
    rows.reserve(size_t(std::count(t_.begin(), t_.end(), '\n')) + 1);
    size_t pos = 0;
    size_t n = 0;
    while (!JsonAtEnd(t_, pos)) {
      ++n;
      p_ = pos;
      LogRow& r = rows.emplace_back();
      if (row(r)) {
        pos = p_;
        continue;
      }
      // The tree reader answers the row: its refusal, or the row.
      if (treeRows_ != nullptr) ++*treeRows_;
      auto v = ReadRowTree(t_, pos, n);
      if (!v) return std::unexpected(v.error());
      auto tr = LogRowFromTree(*v, n, in_);
      if (!tr) return std::unexpected(tr.error());
      r = std::move(*tr);
    }
    return rows;
  }

 private:
  std::string_view view(const Text& x) const {
    return x.scratch ? std::string_view(scratch_).substr(x.off, x.len) : t_.substr(x.off, x.len);
  }
  void skip() {
    while (p_ < t_.size() && isSpace(t_[p_])) ++p_;
  }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // A string at p_ (on its opening quote), as the tree reader reads it.
  bool str(Text& out) {
    ++p_;
    const size_t start = p_;
    const char* d = t_.data();
    const size_t e = t_.size();
    while (p_ < e && d[p_] != '"' && d[p_] != '\\' && static_cast<unsigned char>(d[p_]) >= 0x20) ++p_;
    if (p_ >= e) return false;
    if (d[p_] == '"') {
      out = Text{start, p_ - start, false};
      ++p_;
      return true;
    }
    if (d[p_] != '\\') return false;
    // Escapes: the text is built in the scratch buffer.
    const size_t off = scratch_.size();
    scratch_.append(d + start, p_ - start);
    for (;;) {
      const size_t run = p_;
      while (p_ < e && d[p_] != '"' && d[p_] != '\\' && static_cast<unsigned char>(d[p_]) >= 0x20) ++p_;
      scratch_.append(d + run, p_ - run);
      if (p_ >= e) return false;
      if (d[p_] == '"') {
        ++p_;
        out = Text{off, scratch_.size() - off, true};
        return true;
      }
      if (d[p_] != '\\') return false;
      ++p_;
      if (p_ >= e) return false;
      switch (d[p_++]) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(p_, 2) == "\\u") {
            p_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          JsonAppendUtf8(scratch_, cp);
          break;
        }
        default: return false;
      }
    }
  }
  bool hex4(uint32_t& cp) {
    if (p_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = JsonHexDigit(t_[p_ + size_t(k)]);
      if (h < 0) return false;
      cp = cp * 16 + uint32_t(h);
    }
    p_ += 4;
    return true;
  }

  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A number at p_, with the tree reader's forms: a signed 64-bit integer,
  // then an unsigned one, then a double.
  bool number(Scalar& v) {
    const size_t start = p_;
    bool isFloat = false;
    if (t_[p_] == '-') ++p_;
    if (!(p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9')) return false;
    p_ = JsonNumberEnd(t_, p_, isFloat);
    const char* b = t_.data() + start;
    const char* e = t_.data() + p_;
    if (!isFloat) {
      auto r = std::from_chars(b, e, v.i);
      if (r.ec == std::errc() && r.ptr == e) {
        v.kind = Kind::Int;
        return true;
      }
      r = std::from_chars(b, e, v.u);
      if (r.ec == std::errc() && r.ptr == e) {
        v.kind = Kind::Uint;
        return true;
      }
    }
    auto r = std::from_chars(b, e, v.f);
    if (r.ec != std::errc() || r.ptr != e) return false;
    v.kind = Kind::Float;
    return true;
  }

  // A value at p_ (white space skipped): a scalar, or the mark of an object
  // left unread (p_ stays on its "{"). Arrays are not taken.
  bool scalar(Scalar& v) {
    skip();
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '"') {
      v.kind = Kind::String;
      return str(v.s);
    }
    if (c == '{') {
      v.kind = Kind::Object;
      return true;
    }
    if (word("true")) {
      v.kind = Kind::Bool;
      v.b = true;
      return true;
    }
    if (word("false")) {
      v.kind = Kind::Bool;
      v.b = false;
      return true;
    }
    if (word("null")) {
      v.kind = Kind::Null;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return false;
  }

  // After a member: "," (true, more follows) or "}" (done).
  bool next(bool& more) {
    skip();
    if (eat(',')) {
      more = true;
      return true;
    }
    if (eat('}')) {
      more = false;
      return true;
    }
    return false;
  }

  // The attrs object at p_ (on its "{"): flat members of non-empty keys
  // without ".", none null, none an object or an array.
  bool attrs() {
    members_.clear();
    ++p_;
    skip();
    if (eat('}')) return true;
    for (bool more = true; more;) {
      skip();
      if (!(p_ < t_.size() && t_[p_] == '"')) return false;
      Member m;
      if (!str(m.key)) return false;
      const std::string_view k = view(m.key);
      if (k.empty() || k.find('.') != std::string_view::npos) return false;
      skip();
      if (!eat(':')) return false;
      if (!scalar(m.value)) return false;
      if (m.value.kind == Kind::Null || m.value.kind == Kind::Object) return false;
      members_.push_back(m);
      if (!next(more)) return false;
    }
    return true;
  }

  // A text as the JSON writer writes it. One taken from the body as it was
  // holds no quote, backslash or control byte, so only its "/" are escaped.
  void writeText(std::string& out, const Text& x) const {
    if (x.scratch) {
      JsonWriteString(out, view(x));
      return;
    }
    std::string_view s = view(x);
    out.push_back('"');
    for (;;) {
      const void* slash = std::memchr(s.data(), '/', s.size());
      if (slash == nullptr) break;
      const size_t k = size_t(static_cast<const char*>(slash) - s.data());
      out.append(s.data(), k);
      out.append("\\/");
      s.remove_prefix(k + 1);
    }
    out.append(s);
    out.push_back('"');
  }

  // The JSON column's form of the flat members: sorted by key, the last of
  // equal keys kept.
  void canonical(std::string& out, size_t size) {
    order_.clear();
    for (const Member& m : members_) order_.push_back(&m);
    const auto less = [this](const Member* a, const Member* b) { return view(a->key) < view(b->key); };
    if (order_.size() <= 16) {
      // A record's few attributes: an insertion sort, stable and without
      // the buffer that stable_sort allocates.
      for (size_t i = 1; i < order_.size(); ++i) {
        const Member* m = order_[i];
        size_t j = i;
        for (; j > 0 && less(m, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = m;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    out.clear();
    // One allocation: the written form is the read one, plus one byte for
    // each "/" that gets escaped.
    out.reserve(size + size / 4 + 16);
    out.push_back('{');
    for (size_t i = 0; i < order_.size(); ++i) {
      const std::string_view k = view(order_[i]->key);
      if (i + 1 < order_.size() && view(order_[i + 1]->key) == k) continue;  // a later one wins
      if (out.size() > 1) out.push_back(',');
      writeText(out, order_[i]->key);
      out.push_back(':');
      const Scalar& v = order_[i]->value;
      char buf[32];
      switch (v.kind) {
        case Kind::String: writeText(out, v.s); break;
        case Kind::Bool: out.append(v.b ? "true" : "false"); break;
        case Kind::Int: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.i).ptr); break;
        case Kind::Uint: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.u).ptr); break;
        case Kind::Float:
          if (std::isfinite(v.f)) {
            fmt::format_to(std::back_inserter(out), "{}", v.f);
          } else {
            out.append("null");
          }
          break;
        default: break;  // not taken by attrs()
      }
    }
    out.push_back('}');
  }

  // One row at p_ into r; false when the tree reader is to read it.
  bool row(LogRow& r) {
    scratch_.clear();
    Scalar ts, level, log, scope, host;
    bool hasAttrs = false;
    size_t attrsSize = 0;
    if (!eat('{')) return false;
    skip();
    if (!eat('}')) {
      for (bool more = true; more;) {
        skip();
        if (!(p_ < t_.size() && t_[p_] == '"')) return false;
        Text kt;
        if (!str(kt) || kt.scratch) return false;  // escaped keys: the tree reader
        const std::string_view k = view(kt);
        skip();
        if (!eat(':')) return false;
        Scalar v;
        if (!scalar(v)) return false;
        if (k == "attrs") {
          if (v.kind == Kind::Object) {
            const size_t from = p_;
            if (!attrs()) return false;
            attrsSize = p_ - from;
            hasAttrs = true;
          } else if (v.kind == Kind::Null) {
            hasAttrs = false;
          } else {
            return false;
          }
        } else if (v.kind == Kind::Object) {
          return false;  // nested values of other keys: the tree reader
        } else if (k == "ts") {
          ts = v;
        } else if (k == "level") {
          level = v;
        } else if (k == "log") {
          log = v;
        } else if (k == "scope") {
          scope = v;
        } else if (k == "host") {
          host = v;
        }
        if (!next(more)) return false;
      }
    }
    // The row is well formed; now its values.
    if (ts.kind == Kind::Int) {
      constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000;
      if (ts.i < -kMaxSeconds || ts.i > kMaxSeconds) return false;
      r.ts = ts.i * 1000000;
    } else if (ts.kind == Kind::String) {
      auto t = ParseDateTime(view(ts.s), in_);
      if (!t) return false;
      r.ts = *t;
    } else if (ts.kind != Kind::Absent && ts.kind != Kind::Null) {
      return false;
    }
    if (!text(level, r.level) || !text(log, r.log) || !text(scope, r.scope) || !text(host, r.host)) {
      return false;
    }
    if (!hasAttrs) return true;
    canonical(r.attrs, attrsSize);
    // The paths the search reads, the last of each key.
    const Member* dir = nullptr;
    const Member* run = nullptr;
    const Member* path = nullptr;
    const Member* err = nullptr;
    for (const Member& m : members_) {
      const std::string_view k = view(m.key);
      if (k.size() > 4) continue;
      if (k == "dir") dir = &m;
      if (k == "run") run = &m;
      if (k == "path") path = &m;
      if (k == "err") err = &m;
    }
    if (path != nullptr && path->value.kind == Kind::String) r.path.emplace(view(path->value.s));
    if (err != nullptr && err->value.kind == Kind::String) r.err.emplace(view(err->value.s));
    if (dir != nullptr) {
      r.hasDir = true;
      if (dir->value.kind == Kind::String) r.dir.emplace(view(dir->value.s));
    }
    if (run != nullptr && run->value.kind == Kind::String) r.run.emplace(view(run->value.s));
    return true;
  }

  // A text column: a text, or nothing (empty). Numbers and booleans, which
  // the column also takes as their text, go to the tree reader.
  bool text(const Scalar& v, std::string& out) {
    if (v.kind == Kind::Absent || v.kind == Kind::Null) return true;
    if (v.kind != Kind::String) return false;
    out.assign(view(v.s));
    return true;
  }

  const std::string_view t_;
  const TimeInput in_;
  size_t* const treeRows_;
  size_t p_ = 0;
  std::string scratch_;  // unescaped texts of the current row
  std::vector<Member> members_;
  std::vector<const Member*> order_;
};

}  // namespace

Answered<std::vector<LogRow>> ParseLogRows(std::string_view body, TimeInput in, size_t* treeRows) {
  return Reader(body, in, treeRows).Rows();
}

}  // namespace vantrel::store
