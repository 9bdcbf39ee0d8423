// The request and answer forms of the panel's API: reading a POST body,
// writing JSON and error answers, and reading query values.

#include <charconv>
#include <exception>
#include <sstream>
#include <string>

#include "corvane/jsontext.h"
#include "corvane/strconv.h"
#include "internal/daemon/api.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using nlohmann::json;
using nlohmann::ordered_json;
using tressle::Str;

namespace {

// A JSON value's kind with its article, as the refusals name it.
std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "no JSON value";
  }
}

corvane::Error expected(std::string_view field, std::string_view want, const json& got) {
  return corvane::Error::Format("{}: {} is expected, not {}", field, want, kindOf(got));
}

// A request's fields from its JSON value; null reads as the empty value.
// The refusal names the field: "path: a string is expected, not a number".
corvane::Error fieldsRead(const json& j, request& out) {
  if (!j.is_object()) return expected("body", "a JSON object", j);
  if (auto it = j.find("path"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return expected("path", "a string", *it);
    out.Path = it->get<std::string>();
  }
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return expected("enabled", "true or false", *it);
    out.Enabled = it->get<bool>();
  }
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return expected("settings", "an object of strings", *it);
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return expected("settings." + k, "a string", v);
      out.Settings[k] = v.get<std::string>();
    }
  }
  return {};
}

// The first JSON value of the body, or the reason there is none.
corvane::Result<json> bodyParse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return corvane::Fail(corvane::Error::New("body: a JSON object is expected, not an empty body"));
  }
  try {
    // The stream form reads the first JSON value and leaves the rest.
    std::istringstream in{std::string(body)};
    json j;
    in >> j;
    return j;
  } catch (const json::parse_error& e) {
    if (corvane::ValidUTF8(body) != body) {
      return corvane::Fail(corvane::Error::New("body: not valid UTF-8; JSON is written in UTF-8"));
    }
    if (e.byte > body.size()) {
      return corvane::Fail(corvane::Error::New("body: not JSON; it ends before its value is whole"));
    }
    return corvane::Fail(corvane::Error::Format("body: not JSON; it cannot be read from byte {} on", e.byte));
  } catch (const std::exception& e) {
    return corvane::Fail(corvane::Error::Format("body: not read: {}", e.what()));
  }
}

}  // namespace

bool requestDecode(httplib::Response& w, std::string_view route, std::string_view body, request& out) {
  out = request{};
  auto j = bodyParse(body);
  corvane::Error err = j ? fieldsRead(*j, out) : j.error();
  if (err) {
    out = request{};
    responseError(w, 400, err);
    return false;
  }
  json settingsRead = json::object();
  for (const auto& [k, v] : out.Settings) settingsRead[k] = v;
  tressle::Default()
      .With(Str("scope", "requestDecode"), Str("route", route))
      .Debug("request read", Str("path", out.Path), tressle::Bool("enabled", out.Enabled),
             tressle::Json("settings", std::move(settingsRead)));
  return true;
}

void responseJSON(httplib::Response& w, int status, const ordered_json& value) {
  w.status = status;
  std::string text;
  try {
    text = corvane::JsonText(value);
  } catch (const std::exception& e) {
    // The status goes out as set; the body cannot.
    tressle::Default().With(Str("scope", "responseJSON")).Error("cannot write response body", Str("err", e.what()));
    w.set_content("", "application/json");
    return;
  }
  text.push_back('\n');
  w.set_content(std::move(text), "application/json");
}

void responseError(httplib::Response& w, int status, const corvane::Error& err) {
  const auto log = tressle::Default().With(Str("scope", "responseError"));
  // A refused input (a duration half typed, as the preview asks while
  // typing; an unknown job) is the client's: the answer says it all.
  if (status < 500) {
    log.Debug("request failed", tressle::Int("status", status), Str("err", err.text()));
  } else {
    log.Error("request failed", tressle::Int("status", status), Str("err", err.text()),
              Str("guidance", "the panel shows this error in its status bar; nothing was changed by the request"));
  }
  ordered_json body = ordered_json::object();
  body["error"] = err.text();
  responseJSON(w, status, body);
}

int64_t intFromQuery(std::string_view text, int64_t fallback) {
  if (text.empty()) return fallback;
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  std::string err;
  if (ec == std::errc::result_out_of_range) {
    err = "parsing " + corvane::Quote(text) + ": value out of range";
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    err = "parsing " + corvane::Quote(text) + ": invalid syntax";
  } else {
    return v;
  }
  tressle::Default()
      .With(Str("scope", "intFromQuery"))
      .Warn("ignoring an unreadable query value", Str("value", text), Str("err", err));
  return fallback;
}

corvane::Result<logPage> logPageFrom(const httplib::Request& req) {
  logPage p;
  logFilter& f = p.filter;
  p.path = req.get_param_value("path");
  f.run = req.get_param_value("run");
  f.before = intFromQuery(req.get_param_value("before"), 0);
  f.limit = intFromQuery(req.get_param_value("limit"), 500);
  if (f.limit < 1 || f.limit > 5000) f.limit = 500;

  f.level = req.get_param_value("level");
  if (auto levels = logLevelsFrom(f.level); !levels) return corvane::Fail(levels.error());
  f.text = req.get_param_value("q");
  if (f.text.size() > kLogTextLimit) {
    return corvane::Fail(corvane::Error::Format("q: the search text is {} bytes long, the limit is {}",
                                                f.text.size(), kLogTextLimit));
  }
  if (corvane::ValidUTF8(f.text) != f.text) {
    return corvane::Fail(corvane::Error::Format("q: the search text {} is not valid UTF-8", corvane::Quote(f.text)));
  }
  if (const std::string after = req.get_param_value("after"); !after.empty()) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(after.data(), after.data() + after.size(), v);
    if (ec != std::errc() || end != after.data() + after.size() || v < 0) {
      return corvane::Fail(corvane::Error::Format(
          "after: {} is not a time in microseconds since 1970 (a whole number, 0 or more)", corvane::Quote(after)));
    }
    f.after = v;
  }
  return p;
}

}  // namespace vantrel::daemon
