// Prints the log search's statement and parameters exactly as the daemon
// builds them, so that the fleet benchmark runs the daemon's own text.
//
// usage: logs_statement '{"host":..., "dir":..., "run":..., "before":...,
//                          "after":..., "limit":..., "level":..., "text":...}'
// Every key is optional (the filter's defaults). Prints one JSON object:
// {"statement": <text>, "params": {<name>: <value>, ...}}; the values are
// unescaped (the caller escapes them as the daemon's request does).
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "internal/daemon/logs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: logs_statement FILTER_JSON\n", stderr);
    return 2;
  }
  vantrel::daemon::logFilter f;
  try {
    const auto j = nlohmann::json::parse(argv[1]);
    f.host = j.value("host", f.host);
    f.dir = j.value("dir", f.dir);
    f.run = j.value("run", f.run);
    f.before = j.value("before", f.before);
    f.after = j.value("after", f.after);
    f.limit = j.value("limit", f.limit);
    f.level = j.value("level", f.level);
    f.text = j.value("text", f.text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "logs_statement: %s\n", e.what());
    return 2;
  }
  if (!vantrel::daemon::logLevelsFrom(f.level)) {
    std::fprintf(stderr, "logs_statement: no level %s\n", f.level.c_str());
    return 2;
  }
  auto [statement, params] = vantrel::daemon::logsSQL(f);
  nlohmann::ordered_json out;
  out["statement"] = statement;
  out["params"] = params;
  std::puts(out.dump().c_str());
  return 0;
}
