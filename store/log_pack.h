// The compact form in which the store file keeps a log row's attrs: the
// row's shape, interned (the keys, the structure and the value of the
// call site, "source", which few rows differ in), and its values apart.
//
// The shape is the JSON column's text with each value replaced by a mark:
// kValue for the next of the row's values, or kDir, kRun, kPath, kErr for
// the row's own column of that name, which the search keeps anyway and
// which the value only repeats. The values are joined by kValue. Neither
// a mark nor the separator can occur in the column's text, whose writer
// escapes every byte below 32; a text holding one (or one that is not a
// JSON object) is kept whole, with the empty shape.
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::store {

inline constexpr char kValue = '\x01';
inline constexpr char kDir = '\x02';
inline constexpr char kRun = '\x03';
inline constexpr char kPath = '\x04';
inline constexpr char kErr = '\x05';

// The columns a shape's marks refer to; texts as the row holds them.
struct AttrsColumns {
  const std::optional<std::string>* dir = nullptr;
  const std::optional<std::string>* run = nullptr;
  const std::optional<std::string>* path = nullptr;
  const std::optional<std::string>* err = nullptr;
};

// Splits `attrs` into `shape` and `values` (both overwritten).
void AttrsPack(std::string_view attrs, const AttrsColumns& cols, std::string& shape, std::string& values);

// The text that AttrsPack split; `attrs` overwritten. Nothing when the
// shape and values do not fit each other (a damaged file).
bool AttrsUnpack(std::string_view shape, std::string_view values, const AttrsColumns& cols,
                 std::string& attrs);

}  // namespace vantrel::store
