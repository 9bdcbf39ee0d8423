#include "tressle/ferrant/tape.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "tressle/ferrant/encode.h"

namespace tressle::ferrant {

namespace {

// The value kinds a tape keeps; every other kind is kept as its line form.
enum class tk : uint8_t { text, int64, uint64, float64, boolean, duration, json };

template <class T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

void putText(std::string& out, std::string_view s) {
  put(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads the tape front to back; any read past its end marks it bad.
struct reader {
  std::string_view in;
  bool bad = false;

  template <class T>
  T get() {
    T v{};
    if (in.size() < sizeof v) {
      bad = true;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  std::string_view text() {
    const auto n = get<uint32_t>();
    if (bad || in.size() < n) {
      bad = true;
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

void putValue(std::string& out, std::string_view key, const Value& v) {
  putText(out, key);
  // The key recordToJSON takes its scope member from: written from the
  // value's text whatever its kind.
  if (key == "scope" && v.kind() != Kind::kString) {
    put(out, tk::text);
    putText(out, v.Text());
    return;
  }
  switch (v.kind()) {
    case Kind::kString:
      put(out, tk::text);
      putText(out, v.str());
      return;
    case Kind::kInt64:
      put(out, tk::int64);
      put(out, v.int64());
      return;
    case Kind::kUint64:
      put(out, tk::uint64);
      put(out, v.uint64());
      return;
    case Kind::kFloat64:
      put(out, tk::float64);
      put(out, v.float64());
      return;
    case Kind::kBool:
      put(out, tk::boolean);
      put(out, static_cast<uint8_t>(v.boolean()));
      return;
    case Kind::kDuration:
      put(out, tk::duration);
      put(out, static_cast<int64_t>(v.duration().count()));
      return;
    default: {
      // Its line form, rendered now (an "any" value may log while it
      // renders, so the text is the call's own).
      std::string form;
      appendValueJSON(form, v);
      put(out, tk::json);
      putText(out, form);
      return;
    }
  }
}

// Flattens as recordToJSON does: a group's members under "<prefix>.<key>",
// an empty group nothing.
void putFlattened(std::string& out, uint32_t& count, const Attr& a, std::string& key) {
  const size_t mark = key.size();
  if (mark != 0) key.push_back('.');
  key.append(a.key);
  if (a.value.kind() == Kind::kGroup) {
    for (const Attr& m : a.value.group()) putFlattened(out, count, m, key);
  } else {
    putValue(out, key, a.value);
    ++count;
  }
  key.resize(mark);
}

// An "any" value whose JSON form was rendered when the tape was made.
class rendered final : public AnyValue {
 public:
  explicit rendered(std::string_view json) : json_(json) {}
  bool AppendJSON(std::string& out) const override {
    out.append(json_);
    return true;
  }
  std::string Text() const override { return std::string(json_); }

 private:
  std::string_view json_;
};

constexpr uint32_t kTapeMark = 0x45504154;  // "TAPE"

}  // namespace

void recordToTape(std::string& out, const Record& r, std::span<const Attr> attrs, std::string_view prefix,
                  std::string_view host) {
  put(out, kTapeMark);
  put(out, r.time.Unix());
  put(out, r.time.Nanosecond());
  put(out, r.time.Offset());
  put(out, static_cast<int32_t>(r.level));
  put(out, static_cast<int32_t>(r.line));
  putText(out, r.message);
  putText(out, r.file);
  putText(out, host);
  const size_t countAt = out.size();
  put(out, uint32_t{0});
  uint32_t count = 0;
  // The handler's attributes are flattened already.
  for (const Attr& a : attrs) {
    putValue(out, a.key, a.value);
    ++count;
  }
  // The key under construction, kept per thread; a record logged while
  // this one is taped (by an "any" value rendering itself) gets its own.
  thread_local std::string kept;
  thread_local bool busy = false;
  std::string nested;
  std::string& key = busy ? nested : kept;
  const bool mine = !busy;
  busy = true;
  for (const Attr& a : r.attrs) {
    key.assign(prefix);
    putFlattened(out, count, a, key);
  }
  if (mine) busy = false;
  std::memcpy(out.data() + countAt, &count, sizeof count);
}

bool tapeToJSON(std::string& out, std::string_view tape) {
  reader rd{tape};
  if (rd.get<uint32_t>() != kTapeMark) return false;
  const auto sec = rd.get<int64_t>();
  const auto nsec = rd.get<int32_t>();
  const auto offset = rd.get<int32_t>();
  Record r;
  r.level = static_cast<Level>(rd.get<int32_t>());
  r.line = rd.get<int32_t>();
  r.message = rd.text();
  r.file = rd.text();
  const std::string_view host = rd.text();
  const auto count = rd.get<uint32_t>();
  if (rd.bad) return false;
  r.time = corvane::Time::FromUnix(sec, nsec, offset);

  // A line encoded while another is (an "any" value cannot log here, but a
  // tape may be read on a thread that logs) gets a list of its own.
  thread_local std::vector<Attr> list;
  thread_local bool busy = false;
  std::vector<Attr> nested;
  std::vector<Attr>& attrs = busy ? nested : list;
  const bool mine = !busy;
  busy = true;
  attrs.clear();
  for (uint32_t i = 0; i < count && !rd.bad; ++i) {
    const std::string_view key = rd.text();
    const auto kind = rd.get<tk>();
    switch (kind) {
      case tk::text: attrs.emplace_back(key, Value::String(rd.text())); break;
      case tk::int64: attrs.emplace_back(key, Value::Int64(rd.get<int64_t>())); break;
      case tk::uint64: attrs.emplace_back(key, Value::Uint64(rd.get<uint64_t>())); break;
      case tk::float64: attrs.emplace_back(key, Value::Float64(rd.get<double>())); break;
      case tk::boolean: attrs.emplace_back(key, Value::Bool(rd.get<uint8_t>() != 0)); break;
      case tk::duration: attrs.emplace_back(key, Value::Dur(corvane::Duration(rd.get<int64_t>()))); break;
      case tk::json:
        attrs.emplace_back(key, Value::AnyOf(std::make_shared<const rendered>(rd.text())));
        break;
      default: rd.bad = true;
    }
  }
  const bool ok = !rd.bad && rd.in.empty();
  if (ok) recordToJSON(out, r, attrs, {}, host);
  attrs.clear();
  if (mine) busy = false;
  return ok;
}

}  // namespace tressle::ferrant
