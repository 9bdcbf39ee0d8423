// tressle: the process-wide structured logger.
//
// New builds a logger from options: a console handler that writes every
// record as one key=value line to the outputs (standard output by default),
// coloured by level when they go to a terminal (unless colours are off or
// NO_COLOR is set), with the source location of the call when `Source` is
// on, and the extra level DUMP (-8) whose records carry objects rendered as
// full literals. Sinks wrap the console handler, the
// first sink outermost. Init makes the result the default logger; Close
// closes every sink and file registered by the loggers built so far.
//
// Threads: New, Init and Close may be called from any thread (the registry
// has its own lock), but a program calls Init once in its start-up and Close
// once on its way out. Loggers are used from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "tressle/handler.h"
#include "tressle/level.h"
#include "tressle/logger.h"
#include "tressle/sink.h"

namespace tressle {

// An output that the logging library closes on Close.
class File : public Writer {
 public:
  virtual corvane::Error Close() = 0;
};

// Settings a logger is built from.
struct config {
  Level level = kInfo;                                    // minimum level on the console
  bool colors = true;                                     // colour the lines sent to a terminal
  bool source = false;                                    // add the call location
  std::vector<std::shared_ptr<Writer>> writers;           // where console lines go
  std::vector<std::shared_ptr<File>> files;               // further outputs, closed by Close
  std::map<std::string, std::string> fieldStyles;         // value style by key
  std::map<std::string, std::string> lineStyles;          // line style by level name
  std::vector<std::shared_ptr<Sink>> sinks;               // wrap the console handler
  // Most time an INFO or DEBUG line waits before its batch is written to
  // the outputs (see line_buffer.h); zero writes every line at once.
  corvane::Duration flushEvery{};
};

// The default config: INFO, colours on, no source, standard output, DEBUG
// lines grey, lines written in batches at most 5 ms apart.
config newConfig();

using Option = std::function<void(config&)>;

Option Source(bool on);
Option Sinks(std::vector<std::shared_ptr<Sink>> sinks);

Logger New(const std::vector<Option>& opts);
// New, then the result becomes the default logger.
void Init(const std::vector<Option>& opts);
// Closes every registered sink (in registration order), then writes the
// console lines still waiting in a batch and writes later ones at once, then
// closes every file; the failures joined by line breaks. A second call finds
// nothing to close. A process that exits without it still has its waiting
// lines written, by an exit hook.
corvane::Error Close();
// Tells every registered sink that the process is stopping (Sink::Release),
// so that no logging thread waits for a sink from now on. Never waits; any
// thread, also one that a signal notification runs on.
void Release();
// Writes the console lines still waiting, without closing anything: for a
// program about to write output of its own to the stream its log lines go
// to, so that the two keep the order they were made in. Any thread.
void Flush();

// The view of a command-line flag set that RegisterFlags needs. The answered
// values are filled in when the command line is parsed.
class FlagSet {
 public:
  virtual ~FlagSet() = default;
  virtual std::shared_ptr<const bool> Bool(std::string_view name, bool def, std::string_view usage) = 0;
  virtual std::shared_ptr<const std::string> String(std::string_view name, std::string_view def,
                                                    std::string_view usage) = 0;
};

// Registers `loglevel` and `no-color` and answers the option that applies
// their values. An unknown log level ends the process with status 2.
Option RegisterFlags(FlagSet& fs);

// The level of a `loglevel` text (upper-cased first): ERROR, WARN, WARNING,
// INFO, DEBUG, DUMP; false when unknown.
bool levelByName(std::string_view name, Level& out);

// Writes "invalid value %q for flag --%s: %s\n" to standard error and exits
// with status 2: the flag as it is typed.
[[noreturn]] void fatalFlag(std::string_view value, std::string_view flag, std::string_view reason);

}  // namespace tressle
