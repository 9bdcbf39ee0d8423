/*
 * Turns a request's raw key and value pairs into a QueryKeys and updated Settings, then turns the
 * raw parameter texts into typed values. ReadQueryKeys keeps the param_ values in their escaped
 * form. BindParams later looks them up by placeholder name, undoes the escapes with Unescape and
 * converts by the placeholder's type. The first problem ends either call with a refusal.
 */
#include "store/params.h"

#include <charconv>

namespace vantrel::store {
namespace {

// The match is exact, so "True" or an empty value fails; on failure `out` keeps its old value.
bool readBool(std::string_view v, bool& out) {
  if (v == "1" || v == "true") { out = true; return true; }
  if (v == "0" || v == "false") { out = false; return true; }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keys are applied in order, so a repeated key overwrites the earlier value. Settings change in
// place: when a later key is refused, the changes of the earlier ones remain in `settings`.
Answered<QueryKeys> ReadQueryKeys(const std::vector<std::pair<std::string, std::string>>& keys,
                                  Settings& settings) {
  QueryKeys q;
  for (const auto& [k, v] : keys) {
    if (k == "database") {
      q.database = v;
    } else if (k == "query") {
      q.query = v;
    } else if (k.starts_with("param_")) {
      // Drops the six characters of "param_", so "param_dir" is stored under "dir".
      q.params[k.substr(6)] = v;
    } else if (k == "date_time_input_format") {
      if (v == "basic") {
        settings.timeIn = TimeInput::Basic;
      } else if (v == "best_effort") {
        settings.timeIn = TimeInput::BestEffort;
      } else {
        return Refuse(kBadArguments,
                      "Unknown date time input format '{}', this server reads 'basic' and "
                      "'best_effort'",
                      v);
      }
    } else if (k == "date_time_output_format") {
      if (v == "simple") {
        settings.timeOut = TimeOutput::Simple;
      } else if (v == "iso") {
        settings.timeOut = TimeOutput::Iso;
      } else {
        return Refuse(kBadArguments,
                      "Unknown date time output format '{}', this server writes 'simple' and 'iso'", v);
      }
    } else if (k == "insert_deduplication_token") {
      q.dedupToken = v;
    } else if (k == "async_insert" || k == "wait_for_async_insert" || k == "async_insert_deduplicate") {
      // This server stores every insert before it answers and deduplicates
      // by the token alike: the settings are read and change nothing.
      bool ignored = false;
      if (!readBool(v, ignored)) {
        return Refuse(kCannotParseText, "Cannot parse '{}' as Bool for setting {}", v, k);
      }
    } else if (k == "output_format_json_quote_64bit_integers") {
      if (!readBool(v, settings.quote64)) {
        return Refuse(kCannotParseText, "Cannot parse '{}' as Bool for setting {}", v, k);
      }
    } else {
      return Refuse(kUnknownSetting, "Unknown setting '{}'", k);
    }
  }
  return q;
}

// `out` is cleared first, so `raw` must not view it. After a false answer it holds the part
// decoded so far.
bool Unescape(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t k = 0; k < raw.size(); ++k) {
    const char c = raw[k];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++k >= raw.size()) return false;
    switch (raw[k]) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case '0': out.push_back('\0'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'a': out.push_back('\a'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        // Both digits must lie inside the text: "\x4" has size 3 and its x at index 1, so 1 + 2 >=
        // 3 refuses it. With "\x41" the byte is 4 * 16 + 1 = 65, an A.
        if (k + 2 >= raw.size()) return false;
        const int h = hexDigit(raw[k + 1]);
        const int l = hexDigit(raw[k + 2]);
        if (h < 0 || l < 0) return false;
        out.push_back(char(h * 16 + l));
        k += 2;
        break;
      }
      default: out.push_back(raw[k]); break;
    }
  }
  return true;
}

// Driven by the slots: a parameter without a slot is ignored, and a name used by two slots is
// bound twice.
Answered<std::vector<Bound>> BindParams(const std::vector<Placeholder>& slots,
                                        const std::map<std::string, std::string>& params) {
  std::vector<Bound> out;
  out.reserve(slots.size());
  for (const Placeholder& s : slots) {
    const auto it = params.find(s.name);
    if (it == params.end()) {
      return Refuse(kUnknownQueryParameter, "Substitution `{}` is not set", s.name);
    }
    std::string text;
    if (!Unescape(it->second, text)) {
      return Refuse(kBadQueryParameter,
                    "Value {} cannot be parsed as {} for query parameter '{}': bad escape sequence",
                    it->second, s.type, s.name);
    }
    if (s.type == "String") {
      out.emplace_back(std::move(text));
      continue;
    }
    int64_t v = 0;
    bool ok = false;
    const char* b = text.data();
    const char* e = b + text.size();
    if (s.type == "Int64") {
      // from_chars reads a minus but no leading plus, so the plus is stepped over here. Requiring
      // the end pointer to reach `e` refuses trailing text: "1 OR 1" stops after the first 1.
      auto r = std::from_chars(b + (text.starts_with('+') ? 1 : 0), e, v);
      ok = r.ec == std::errc() && r.ptr == e && !text.empty();
    } else {  // UInt32
      // Parsing into 32 unsigned bits leaves the range check to from_chars: 4294967296 and -1 both
      // fail. What passes fits the int64_t of Bound.
      uint32_t u = 0;
      auto r = std::from_chars(b + (text.starts_with('+') ? 1 : 0), e, u);
      ok = r.ec == std::errc() && r.ptr == e && !text.empty();
      v = u;
    }
    if (!ok) {
      return Refuse(kBadQueryParameter,
                    "Value {} cannot be parsed as {} for query parameter '{}' because it isn't "
                    "parsed completely",
                    it->second, s.type, s.name);
    }
    out.emplace_back(v);
  }
  return out;
}

}  // namespace vantrel::store
