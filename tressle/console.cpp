/*
 * Assembles a console logger from a config and carries each record through it. newHandler stacks
 * the writers from the outputs upwards: multiWriter, an optional lineBuffer, the colours, the
 * source spacer, and the text formatter on top. A record goes in at handler::Handle, is formatted
 * and styled down that stack, and a DUMP's literals then join below the styling. Handlers derived
 * by WithAttrs and WithGroup share the same outputs and buffer.
 */
#include "tressle/console.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tressle/color.h"
#include "tressle/console_escapes.h"
#include "tressle/dump.h"
#include "tressle/multiwriter.h"

namespace tressle {

std::string_view basenameSource(std::string_view path) {
  if (path.empty()) return ".";
  // Trailing separators go first, so "/a/b/" is cut to end 4 and the next loop walks back to start
  // 3, giving "b".
  size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  if (end == 0) return "/";
  size_t start = end;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
  return path.substr(start, end - start);
}

Attr replaceAttr(bool source, bool dump_shown, const Attr& a) {
  // The kind is tested besides the key, so a caller's plain string named "source" passes
  // unchanged.
  if (source && a.key == "source" && a.value.kind() == Kind::kSource) {
    Attr out = a;
    out.value = Value::SourceOf(basenameSource(a.value.str()), a.value.int64());
    return out;
  }
  if (dump_shown && a.key == "level" && a.value.kind() == Kind::kLevel && a.value.level() == kDump) {
    Attr out = a;
    out.value = Value::String("DUMP");
    return out;
  }
  return a;
}

void reportWriteFailure(const corvane::Error& err) {
  const std::string msg = "tressle: write failed: " + err.text() + "\n";
  // Best effort: there is nowhere left to report a failure of this write.
  [[maybe_unused]] const auto n = ::write(2, msg.data(), msg.size());
}

bool colorsShown(bool colors, const std::vector<std::shared_ptr<Writer>>& outputs) {
  if (!colors || outputs.empty()) return false;
  // NO_COLOR set to any text but the empty one switches colours off.
  if (const char* v = std::getenv("NO_COLOR"); v != nullptr && *v != '\0') return false;
  // All outputs share one styled stream, so a single one that is no terminal turns colours off for
  // the rest too.
  for (const auto& o : outputs) {
    if (!o->Terminal()) return false;
  }
  // A Windows console shows the colours' escapes only once asked to.
  return consoleEscapesEnable();
}

std::shared_ptr<const Handler> newHandler(const config& c, std::shared_ptr<lineBuffer>* buffer) {
  std::vector<std::shared_ptr<Writer>> outputs = c.writers;
  for (const auto& f : c.files) outputs.push_back(f);
  const bool colors = colorsShown(c.colors, outputs);

  // The styling chain and a DUMP's literal text share the buffer, so that
  // the text still follows its line.
  std::shared_ptr<Writer> out = std::make_shared<multiWriter>(std::move(outputs));
  std::shared_ptr<lineBuffer> buf;
  if (c.flushEvery > corvane::Duration::zero()) {
    buf = std::make_shared<lineBuffer>(out, c.flushEvery, reportWriteFailure);
    out = buf;
    if (buffer != nullptr) *buffer = buf;
  }
  std::shared_ptr<Writer> chain = out;
  if (colors) chain = std::make_shared<colorWriter>(chain, c.fieldStyles, c.lineStyles);
  // Each writer wraps the one before, so the last added sees the line first: the spacer splits
  // "source=" from its value before the colours walk the tokens.
  if (c.source) chain = std::make_shared<sourceSpacerWriter>(chain);

  TextHandler::Options opts;
  opts.add_source = c.source;
  opts.level = c.level;
  const bool dump_shown = c.level < -7;
  if (c.source || dump_shown) {
    const bool source = c.source;
    opts.replace_attr = [source, dump_shown](std::span<const std::string>, const Attr& a) {
      return replaceAttr(source, dump_shown, a);
    };
  }
  auto inner = std::make_shared<TextHandler>(chain, std::move(opts));
  return std::make_shared<handler>(std::move(out), std::move(inner), std::move(buf));
}

corvane::Error handler::Handle(const Record& r) const {
  corvane::Error err = dispatch(r);
  // The flush runs even when dispatch failed, so earlier waiting lines still go out, and its error
  // counts only if there was none before.
  if (buffer_ && (r.level >= kWarn || r.level == kDump)) {
    corvane::Error ferr = buffer_->Flush();
    if (!err) err = std::move(ferr);
  }
  if (err) reportWriteFailure(err);
  return err;
}

corvane::Error handler::dispatch(const Record& r) const {
  if (r.level == kDump) return handleDump(r);
  return inner_->Handle(r);
}

corvane::Error handler::handleDump(const Record& r) const {
  // splitDumpAttrs: the last "dump" list wins; every other attribute stays.
  std::vector<Attr> kept;
  kept.reserve(r.attrs.size());
  // Borrowed from an attribute of r, so it is valid only while r is.
  const dumpObjects* dump = nullptr;
  for (const Attr& a : r.attrs) {
    if (a.key == "dump" && a.value.kind() == Kind::kAny) {
      if (const auto* d = dynamic_cast<const dumpObjects*>(a.value.any())) {
        dump = d;
        continue;
      }
    }
    kept.push_back(a);
  }
  Record line = r;
  line.attrs = kept;
  // A failed line ends the record here, so its literals never appear without it.
  if (corvane::Error e = inner_->Handle(line)) return e;
  // writeDumpObjects
  if (dump == nullptr || dump->objects().empty()) return {};
  std::string text = dump->Dump();
  text.push_back('\n');
  return raw_->Write(text).err;
}

std::shared_ptr<const Handler> handler::WithAttrs(std::span<const Attr> attrs) const {
  return std::make_shared<handler>(raw_, inner_->WithAttrs(attrs), buffer_);
}

std::shared_ptr<const Handler> handler::WithGroup(std::string_view name) const {
  return std::make_shared<handler>(raw_, inner_->WithGroup(name), buffer_);
}

}  // namespace tressle
