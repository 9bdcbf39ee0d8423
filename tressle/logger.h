// Loggers: the front end of structured logging.
//
//   auto log = tressle::With(tressle::Str("scope", "sweepRun"), tressle::Str("dir", dir));
//   log.Debug("file deleted", tressle::Str("path", path), tressle::Int("size", size));
//
// A Logger is a cheap, immutable handle on a handler; any thread may copy and
// use one. With() makes a child logger whose records carry more attributes
// (copied, so they may be temporaries); WithGroup() puts later attributes
// under a group name. A default-constructed Logger discards everything.
//
// The process-wide default logger starts as a text handler on standard error
// at INFO and is replaced by SetDefault (tressle's Init does that).
#pragma once

#include <array>
#include <memory>
#include <source_location>
#include <string_view>

#include "tressle/handler.h"
#include "tressle/level.h"
#include "tressle/value.h"

namespace tressle {

// A log message with the location of the logging call, captured implicitly.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}

  template <class... A>
  Logger With(const A&... attrs) const {
    const std::array<Attr, sizeof...(A)> arr{attrs...};
    return WithAttrs(arr);
  }
  Logger WithAttrs(std::span<const Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

  bool Enabled(Level l) const { return h_ && h_->Enabled(l); }

  template <class... A>
  void Log(Level l, Msg m, const A&... attrs) const {
    if (!Enabled(l)) return;
    const std::array<Attr, sizeof...(A)> arr{attrs...};
    LogAttrs(l, m, arr);
  }
  template <class... A>
  void Dump(Msg m, const A&... a) const { Log(kDump, m, a...); }
  template <class... A>
  void Debug(Msg m, const A&... a) const { Log(kDebug, m, a...); }
  template <class... A>
  void Info(Msg m, const A&... a) const { Log(kInfo, m, a...); }
  template <class... A>
  void Warn(Msg m, const A&... a) const { Log(kWarn, m, a...); }
  template <class... A>
  void Error(Msg m, const A&... a) const { Log(kError, m, a...); }

  // Builds the record (local time now) and hands it to the handler; the
  // handler's failure is ignored here (handlers report their own).
  void LogAttrs(Level l, const Msg& m, std::span<const Attr> attrs) const;

  const std::shared_ptr<const Handler>& handler() const { return h_; }

 private:
  std::shared_ptr<const Handler> h_;
};

// The process-wide default logger.
Logger Default();
void SetDefault(const Logger& l);

// The default logger with attributes added: how every operation makes its
// scoped logger.
template <class... A>
Logger With(const A&... attrs) {
  return Default().With(attrs...);
}

}  // namespace tressle
