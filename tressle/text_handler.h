// The plain key=value text formatter.
//
// One line per record: `time=... level=... source=... msg=... k=v ...`,
// the built-in keys first (source only when AddSource), then the logger's
// attributes, then the record's. Attributes under groups carry the group
// names joined by "." in front of their key. `time` is the local time in
// RFC 3339 with exactly three fractional digits; `level` the standard level
// name; `source` "file:line". A key or value that is empty or holds white
// space, "=", a double quote, a control character, an invalid byte sequence
// or a character that does not print is written in double quotes with
// backslash escapes; a lone backslash does not cause quoting.
//
// Every record is formatted first and then written with exactly one Write
// call on the writer, made while the formatter's lock is held (or, for a
// writer that is Serialised, under the writer's own lock alone), so lines of
// concurrent records never interleave. Any thread may call Handle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tressle/handler.h"

namespace tressle {

class TextHandler final : public Handler, public std::enable_shared_from_this<TextHandler> {
 public:
  struct Options {
    bool add_source = false;
    Level level = kInfo;
    // Called for every attribute about to be written, the built-in ones
    // (time, level, source, msg) included, with the open group names. The
    // answer is written in its place; an answer with an empty key is dropped.
    std::function<Attr(std::span<const std::string> groups, const Attr& a)> replace_attr;
  };

  TextHandler(std::shared_ptr<Writer> w, Options opts);

  bool Enabled(Level l) const override { return l >= opts_.level; }
  corvane::Error Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  // Appends the text form of a value as this formatter writes it (quoted when
  // needed). Exposed for tests and for handlers that print like it.
  static void AppendValue(std::string& out, const Value& v);
  static void AppendMaybeQuoted(std::string& out, std::string_view s);
  static bool NeedsQuoting(std::string_view s);

 private:
  struct Shared {
    std::mutex mu;                  // serialises writes
    std::shared_ptr<Writer> w;      // guarded by mu for writing, unless serialised
    bool serialised = false;        // w->Serialised(), read once: writes take no lock
  };
  void AppendAttr(std::string& out, const Attr& a, const std::string& prefix,
                  const std::vector<std::string>& groups) const;

  std::shared_ptr<Shared> shared_;
  Options opts_;
  std::string preformatted_;         // " k=v" pieces of attributes from WithAttrs
  std::string prefix_;               // open groups, joined and ending in "."
  std::vector<std::string> groups_;  // open group names, outermost first
};

}  // namespace tressle
