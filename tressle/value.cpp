/*
 * Packs every kind of Value into the same few fields: two integers, a text view and a type-erased
 * shared pointer. Each factory sets the kind and its payload, and the accessors undo the same
 * packing, so the two sides must change together. The kind is the only record of what the shared
 * pointer holds, which is why it is checked before each cast. AppendText renders by kind and
 * recurses into groups, while Owned replaces borrowed text with copies.
 */
#include "tressle/value.h"

#include <bit>

#include "corvane/strconv.h"

namespace tressle {

namespace {

class JsonValue final : public AnyValue {
 public:
  explicit JsonValue(nlohmann::json j) : j_(std::move(j)) {}
  bool AppendJSON(std::string& out) const override {
    try {
      // Indent -1 keeps the JSON on one line, and the replace handler substitutes invalid UTF-8
      // instead of throwing. The dump is complete before it is appended, so a failed dump leaves
      // out unchanged.
      out += j_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string Text() const override {
    // A JSON string gives its bare characters, without the quotes and escapes that a dump would
    // add.
    if (j_.is_string()) return j_.get<std::string>();
    std::string s;
    if (!AppendJSON(s)) return "<unencodable>";
    return s;
  }
  std::string Dump() const override {
    try {
      return "json " + j_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
      return "json <unencodable>";
    }
  }

 private:
  nlohmann::json j_;
};

}  // namespace

Value Value::String(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  v.str_ = s;
  return v;
}

Value Value::OwnedString(std::string s) {
  auto p = std::make_shared<const std::string>(std::move(s));
  Value v;
  v.kind_ = Kind::kString;
  // The view must point into the shared string, not the parameter, which dies on return. Copies of
  // the Value share that string, so their views stay valid.
  v.str_ = *p;
  v.own_ = std::move(p);
  return v;
}

Value Value::Int64(int64_t x) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.a_ = x;
  return v;
}

Value Value::Uint64(uint64_t x) {
  Value v;
  v.kind_ = Kind::kUint64;
  // The cast keeps the bits and uint64() casts back, so the largest value is held as -1 and still
  // reads correctly.
  v.a_ = static_cast<int64_t>(x);
  return v;
}

Value Value::Float64(double x) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.a_ = std::bit_cast<int64_t>(x);
  return v;
}

Value Value::Bool(bool x) {
  Value v;
  v.kind_ = Kind::kBool;
  v.a_ = x ? 1 : 0;
  return v;
}

Value Value::Dur(corvane::Duration d) {
  Value v;
  v.kind_ = Kind::kDuration;
  v.a_ = d.count();
  return v;
}

Value Value::TimeOf(const corvane::Time& t) {
  Value v;
  v.kind_ = Kind::kTime;
  v.a_ = t.Unix();
  // The offset in seconds takes the high 32 bits and the nanoseconds the low 32. Going through
  // uint32_t keeps the low half from sign-extending over the offset.
  v.b_ = (static_cast<int64_t>(t.Offset()) << 32) | static_cast<uint32_t>(t.Nanosecond());
  return v;
}

Value Value::ErrorOf(const corvane::Error& e) {
  Value v;
  v.kind_ = Kind::kError;
  v.own_ = std::make_shared<const corvane::Error>(e);
  return v;
}

Value Value::GroupOf(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.own_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::LevelOf(Level l) {
  Value v;
  v.kind_ = Kind::kLevel;
  v.a_ = l;
  return v;
}

Value Value::SourceOf(std::string_view file, int64_t line) {
  Value v;
  v.kind_ = Kind::kSource;
  v.str_ = file;
  v.a_ = line;
  return v;
}

Value Value::AnyOf(std::shared_ptr<const AnyValue> a) {
  Value v;
  v.kind_ = Kind::kAny;
  // The pointer is erased from AnyValue, the same type any() casts back to, so derived classes
  // need no special handling.
  v.own_ = std::move(a);
  return v;
}

double Value::float64() const { return std::bit_cast<double>(a_); }

corvane::Time Value::time() const {
  const auto nsec = static_cast<int64_t>(static_cast<uint32_t>(b_ & 0xFFFFFFFF));
  // The right shift keeps the sign, so an offset of -3600 comes back as -3600.
  const auto off = static_cast<int32_t>(b_ >> 32);
  return corvane::Time::FromUnix(a_, nsec, off);
}

const corvane::Error& Value::error() const {
  // A static empty error gives other kinds something to return by reference that outlives the
  // call.
  static const corvane::Error none;
  if (kind_ != Kind::kError || !own_) return none;
  return *static_cast<const corvane::Error*>(own_.get());
}

std::span<const Attr> Value::group() const {
  if (kind_ != Kind::kGroup || !own_) return {};
  // The span views the shared vector, so it is valid only while some copy of this Value is alive.
  return *static_cast<const std::vector<Attr>*>(own_.get());
}

const AnyValue* Value::any() const {
  if (kind_ != Kind::kAny) return nullptr;
  return static_cast<const AnyValue*>(own_.get());
}

Value Value::Owned() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kSource: {
      // Text that already has an owner is shared rather than copied again.
      if (own_) return *this;
      Value v = OwnedString(std::string(str_));
      // OwnedString makes a plain string with a zero integer, so the kind and a source's line
      // number are put back.
      v.kind_ = kind_;
      v.a_ = a_;
      return v;
    }
    case Kind::kGroup: {
      std::vector<Attr> copy;
      for (const Attr& a : group()) copy.push_back(a.Owned());
      return GroupOf(std::move(copy));
    }
    default:
      return *this;
  }
}

// Text is appended without quoting, so a nested group reads like [a=1 g=[b=2]].
void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
      out += str_;
      break;
    case Kind::kInt64:
      out += std::to_string(a_);
      break;
    case Kind::kUint64:
      out += std::to_string(static_cast<uint64_t>(a_));
      break;
    case Kind::kFloat64:
      corvane::AppendFloat(out, float64());
      break;
    case Kind::kBool:
      out += a_ ? "true" : "false";
      break;
    case Kind::kDuration:
      out += corvane::DurationString(duration());
      break;
    case Kind::kTime:
      out += corvane::FormatRFC3339(time());
      break;
    case Kind::kError:
      out += error().text();
      break;
    case Kind::kGroup: {
      out.push_back('[');
      bool first = true;
      for (const Attr& a : group()) {
        if (!first) out.push_back(' ');
        first = false;
        out += a.key;
        out.push_back('=');
        a.value.AppendText(out);
      }
      out.push_back(']');
      break;
    }
    case Kind::kLevel:
      out += StandardLevelName(level());
      break;
    case Kind::kSource:
      out += str_;
      out.push_back(':');
      out += std::to_string(a_);
      break;
    case Kind::kAny:
      // An "any" value built from a null pointer adds nothing.
      if (const AnyValue* a = any()) out += a->Text();
      break;
  }
}

std::string Value::Text() const {
  std::string s;
  AppendText(s);
  return s;
}

Attr Attr::Owned() const {
  Attr a;
  auto k = std::make_shared<const std::string>(key);
  // The key views the heap copy that key_own keeps alive, so copies of the attribute remain valid.
  a.key = *k;
  a.key_own = std::move(k);
  a.value = value.Owned();
  return a;
}

Attr Json(std::string_view k, nlohmann::json v) {
  return Attr(k, Value::AnyOf(std::make_shared<const JsonValue>(std::move(v))));
}

}  // namespace tressle
