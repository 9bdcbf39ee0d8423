/*
 * Turns job, run and log rows into JSON text, one object per line, appended to the caller's
 * buffer. The small helpers write a member's comma, name and value, and the three writers call
 * them in a fixed member order. Settings decides for a whole call how times are formatted and
 * whether integers are quoted. No rows means nothing is appended.
 */
#include "store/output.h"

#include "store/datetime.h"
#include "store/json.h"

namespace vantrel::store {
namespace {

// The name goes out unescaped, so k must need no JSON escaping. Pass first for an object's opening
// member, or a comma would follow the brace.
void key(std::string& out, const char* k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

void str(std::string& out, const char* k, const std::string& v) {
  key(out, k);
  JsonWriteString(out, v);
}

void time(std::string& out, const char* k, int64_t v, const Settings& s) {
  key(out, k);
  out.push_back('"');
  AppendDateTime(out, v, s.timeOut);
  out.push_back('"');
}

}  // namespace

void WriteJobs(std::string& out, const std::vector<JobRow>& rows, const Settings& s) {
  for (const JobRow& r : rows) {
    // append returns the buffer itself, so the brace is in place before key writes the name.
    key(out.append("{"), "host", true);
    JsonWriteString(out, r.host);
    str(out, "path", r.path);
    key(out, "includes");
    // Copied as it stands, here and for excludes, so the row must already hold valid JSON text or
    // the line breaks.
    out.append(r.includes);
    key(out, "excludes");
    out.append(r.excludes);
    key(out, "archive_after");
    JsonWriteInt(out, r.archive_after, s.quote64);
    key(out, "delete_after");
    JsonWriteInt(out, r.delete_after, s.quote64);
    key(out, "period");
    JsonWriteInt(out, r.period, s.quote64);
    key(out, "modtime");
    out.append(r.modtime ? "true" : "false");
    key(out, "keep_under");
    JsonWriteInt(out, r.keep_under, s.quote64);
    key(out, "enabled");
    out.append(r.enabled ? "true" : "false");
    time(out, "updated_at", r.updated_at, s);
    out.append("}\n");
  }
}

void WriteRuns(std::string& out, const std::vector<RunRow>& rows, const Settings& s) {
  for (const RunRow& r : rows) {
    key(out.append("{"), "host", true);
    JsonWriteString(out, r.host);
    str(out, "path", r.path);
    str(out, "id", r.id);
    str(out, "state", r.state);
    time(out, "queued", r.queued, s);
    // The pairs hold pointers to the optionals: *v asks whether a time is set, **v is the time. An
    // unset one still gets its key, with null, so each line has the same members.
    for (const auto& [k, v] : {std::pair{"started", &r.started}, std::pair{"ended", &r.ended}}) {
      if (*v) {
        time(out, k, **v, s);
      } else {
        key(out, k);
        out.append("null");
      }
    }
    str(out, "error", r.error);
    // Names and values are matched by index alone, so r.counters must keep the order of
    // kRunCounters.
    for (size_t k = 0; k < kRunCounters.size(); ++k) {
      key(out, kRunCounters[k]);
      JsonWriteInt(out, r.counters[k], s.quote64);
    }
    key(out, "capped");
    JsonWriteInt(out, r.capped, s.quote64);
    time(out, "updated_at", r.updated_at, s);
    out.append("}\n");
  }
}

void WriteLogs(std::string& out, const std::vector<LogOut>& rows, const Settings& s) {
  for (const LogOut& r : rows) {
    key(out.append("{"), "_timestamp", true);
    JsonWriteInt(out, r.ts, s.quote64);
    str(out, "level", r.level);
    str(out, "log", r.log);
    str(out, "scope", r.scope);
    key(out, "attrs");
    if (!s.quote64) {
      out.append(r.attrs);  // kept in its written form, integers bare
    } else {
      // Integers inside attrs must follow the quoting too, which takes a parse and a rewrite:
      // {"size":4096} becomes {"size":"4096"}.
      size_t pos = 0;
      auto v = JsonParse(r.attrs, pos);
      if (v) {
        JsonWrite(out, *v, true);
      } else {
        // Attrs that do not parse become an empty object, which keeps the line valid JSON and the
        // other columns readable.
        out.append("{}");
      }
    }
    out.append("}\n");
  }
}

}  // namespace vantrel::store
