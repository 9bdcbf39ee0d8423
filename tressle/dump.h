// DUMP: records at level -8 may carry objects that the console renders as
// full literals (type, field names and values, nested values expanded) on
// the lines after the record's own line, without colours.
//
//   log.Dump("job loaded", tressle::Str("dir", dir), tressle::Dump(spec, tally));
//
// An object takes part as an AnyValue (its Dump() is the literal), as a
// number, boolean or text, or as any type with a JSON form (nlohmann's
// to_json), which is shown under its type name with every member expanded.
// The objects are copied when the attribute is made; any thread.
#pragma once

#include <cxxabi.h>

#include <concepts>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "tressle/value.h"

namespace tressle {

// The list of objects carried by a DUMP record's "dump" attribute.
class dumpObjects final : public AnyValue {
 public:
  explicit dumpObjects(std::vector<std::shared_ptr<const AnyValue>> objs) : objs_(std::move(objs)) {}
  bool AppendJSON(std::string& out) const override;
  std::string Text() const override;
  std::string Dump() const override;
  const std::vector<std::shared_ptr<const AnyValue>>& objects() const { return objs_; }

 private:
  std::vector<std::shared_ptr<const AnyValue>> objs_;
};

// The readable name of a type ("vantrel::daemon::Tally").
std::string typeName(const std::type_info& t);

// A literal of a JSON document under a type name, members expanded over
// several lines.
std::string jsonLiteral(std::string_view type, const nlohmann::json& j);

// One object as a dumpable value.
class literalValue final : public AnyValue {
 public:
  literalValue(std::string literal, nlohmann::json json) : literal_(std::move(literal)), json_(std::move(json)) {}
  bool AppendJSON(std::string& out) const override;
  std::string Text() const override { return literal_; }
  std::string Dump() const override { return literal_; }

 private:
  std::string literal_;
  nlohmann::json json_;
};

template <class T>
std::shared_ptr<const AnyValue> DumpOf(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_base_of_v<AnyValue, D>) {
    return std::make_shared<const D>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::make_shared<const literalValue>(std::string("bool(") + (v ? "true" : "false") + ")", v);
  } else if constexpr (std::is_integral_v<D> || std::is_floating_point_v<D>) {
    nlohmann::json j = v;
    return std::make_shared<const literalValue>(typeName(typeid(D)) + "(" + j.dump() + ")", j);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    const std::string s{std::string_view(v)};
    return std::make_shared<const literalValue>("std::string(" + nlohmann::json(s).dump() + ")", s);
  } else if constexpr (std::is_same_v<D, corvane::Error>) {
    return std::make_shared<const literalValue>(
        v ? "corvane::Error(" + nlohmann::json(v.text()).dump() + ")" : "corvane::Error(nil)",
        v ? nlohmann::json(v.text()) : nlohmann::json());
  } else if constexpr (std::is_same_v<D, corvane::Duration>) {
    return std::make_shared<const literalValue>("corvane::Duration(" + std::to_string(v.count()) + ")",
                                                v.count());
  } else {
    const nlohmann::json j = v;  // needs a to_json for the type
    return std::make_shared<const literalValue>(jsonLiteral(typeName(typeid(D)), j), j);
  }
}

// The "dump" attribute of a DUMP record, carrying the objects given.
template <class... T>
Attr Dump(const T&... objs) {
  std::vector<std::shared_ptr<const AnyValue>> list{DumpOf(objs)...};
  return Attr("dump", Value::AnyOf(std::make_shared<const dumpObjects>(std::move(list))));
}

}  // namespace tressle
