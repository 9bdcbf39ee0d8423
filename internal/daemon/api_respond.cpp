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

// A request's field from its JSON value; null reads as the empty value.
// Throws the JSON library's type errors.
void fieldsRead(const json& j, request& out) {
  if (!j.is_object()) {
    throw std::runtime_error("cannot read a request from a JSON " + std::string(j.type_name()) + ", only from an object");
  }
  if (auto it = j.find("path"); it != j.end() && !it->is_null()) out.Path = it->get<std::string>();
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) out.Enabled = it->get<bool>();
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw std::runtime_error("settings must be an object of texts, not a JSON " + std::string(it->type_name()));
    }
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        throw std::runtime_error("setting " + corvane::Quote(k) + " must be a text, not a JSON " +
                                 std::string(v.type_name()));
      }
      out.Settings[k] = v.get<std::string>();
    }
  }
}

}  // namespace

bool requestDecode(httplib::Response& w, std::string_view route, std::string_view body, request& out) {
  out = request{};
  try {
    // The stream form reads the first JSON value and leaves the rest.
    std::istringstream in{std::string(body)};
    json j;
    in >> j;
    fieldsRead(j, out);
  } catch (const std::exception& e) {
    out = request{};
    responseError(w, 400, corvane::Error::New(e.what()));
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
