/*
 * Turns types and JSON documents into the literals that DUMP records show, and the carried objects
 * into JSON or text. DumpOf uses typeName and jsonLiteral when the attribute is made; dumpObjects
 * later joins the finished pieces, one below the other for the console or as an array in JSON.
 */
#include "tressle/dump.h"

namespace tressle {

std::string typeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return t.name();
  std::string out = d;
  std::free(d);
  // Spell the standard text type the way people write it.
  const std::string_view longString =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // Runs until none is left, so names nested in templates are shortened too. It ends because the
  // replacement does not contain the searched text.
  for (size_t at; (at = out.find(longString)) != std::string::npos;) out.replace(at, longString.size(), "std::string");
  return out;
}

namespace {
void literalOf(std::string& out, const nlohmann::json& j, int indent) {
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  const std::string padIn(static_cast<size_t>(indent + 1) * 2, ' ');
  if (j.is_object()) {
    if (j.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (auto it = j.begin(); it != j.end(); ++it) {
      out += padIn;
      out += it.key();
      out += ": ";
      // The value begins on its key's line, so only its members and closing bracket are padded.
      literalOf(out, it.value(), indent + 1);
      out += ",\n";
    }
    out += pad + "}";
  } else if (j.is_array()) {
    if (j.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (const auto& e : j) {
      out += padIn;
      literalOf(out, e, indent + 1);
      out += ",\n";
    }
    out += pad + "]";
  } else {
    out += j.dump();
  }
}
}  // namespace

std::string jsonLiteral(std::string_view type, const nlohmann::json& j) {
  std::string out(type);
  if (!j.is_object() && !j.is_array()) {
    out += "(";
    literalOf(out, j, 0);
    out += ")";
    return out;
  }
  literalOf(out, j, 0);
  return out;
}

bool literalValue::AppendJSON(std::string& out) const {
  // Bytes that are not UTF-8 become replacement characters; the default handler would throw in the
  // middle of writing a record.
  out += json_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

bool dumpObjects::AppendJSON(std::string& out) const {
  out.push_back('[');
  for (size_t i = 0; i < objs_.size(); ++i) {
    if (i) out.push_back(',');
    if (!objs_[i]->AppendJSON(out)) out += nlohmann::json(objs_[i]->Text()).dump();
  }
  out.push_back(']');
  return true;
}

std::string dumpObjects::Text() const {
  std::string out = "[";
  out += std::to_string(objs_.size());
  out += objs_.size() == 1 ? " object]" : " objects]";
  return out;
}

std::string dumpObjects::Dump() const {
  std::string out;
  for (size_t i = 0; i < objs_.size(); ++i) {
    // Only between objects, with no newline after the last.
    if (i) out.push_back('\n');
    out += objs_[i]->Dump();
  }
  return out;
}

}  // namespace tressle
