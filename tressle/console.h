// The console handler: every record becomes one key=value line written
// through the styling chain (spacer, colours) to the outputs; DUMP records
// also write their objects' literals, uncoloured, to the outputs directly.
//
// With config.flushEvery set the lines go through a lineBuffer: written in
// batches, and at once after a WARN, ERROR or DUMP record (everything
// before it too, in order), so that Handle returns once such a line is out.
//
// Handle may be called from any thread: the text formatter serialises the
// line writes under its own lock; a DUMP's literal text is written after its
// line, outside that lock.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tressle/handler.h"
#include "tressle/line_buffer.h"
#include "tressle/text_handler.h"
#include "tressle/tressle.h"

namespace tressle {

class handler final : public Handler {
 public:
  handler(std::shared_ptr<Writer> raw, std::shared_ptr<const Handler> inner,
          std::shared_ptr<lineBuffer> buffer = nullptr)
      : raw_(std::move(raw)), inner_(std::move(inner)), buffer_(std::move(buffer)) {}

  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  corvane::Error Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  corvane::Error dispatch(const Record& r) const;
  corvane::Error handleDump(const Record& r) const;

  std::shared_ptr<Writer> raw_;           // the outputs, unstyled
  std::shared_ptr<const Handler> inner_;  // the text formatter on the styling chain
  std::shared_ptr<lineBuffer> buffer_;    // under both, or none
};

// Builds the console handler of a config; its line buffer, when it has
// one, in `buffer`.
std::shared_ptr<const Handler> newHandler(const config& c, std::shared_ptr<lineBuffer>* buffer = nullptr);

// Whether the lines are coloured: `colors` is on, NO_COLOR is unset or
// empty, and every output is a terminal whose escapes are switched on.
bool colorsShown(bool colors, const std::vector<std::shared_ptr<Writer>>& outputs);

// Reports a failed console write on standard error, the one place left.
void reportWriteFailure(const corvane::Error& err);

// The last component of a source path, "\" read as "/"; "/" for a path of
// only slashes and "." for an empty one. Answers a view into `path` or into
// a literal.
std::string_view basenameSource(std::string_view path);

// The formatter's attribute hook of a config: source locations shortened
// to their base name when the source is on; the DUMP level spelt "DUMP".
Attr replaceAttr(bool source, bool dump_shown, const Attr& a);

}  // namespace tressle
