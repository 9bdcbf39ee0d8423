/*
 * Turns each record into one line built in a local string, then passes it to the writer in a
 * single call. Handle lays down the built-in keys, then the text WithAttrs rendered in advance,
 * then the record's own attributes, which AppendAttr flattens from groups into dotted keys.
 * WithAttrs and WithGroup change a copy and leave the handler they are called on as it was. The
 * copies share one writer and one mutex through shared_.
 */
#include "tressle/text_handler.h"

#include "corvane/strconv.h"

namespace tressle {

TextHandler::TextHandler(std::shared_ptr<Writer> w, Options opts)
    : shared_(std::make_shared<Shared>()), opts_(std::move(opts)) {
  // Read before w is moved from on the next line.
  shared_->serialised = w->Serialised();
  shared_->w = std::move(w);
}

bool TextHandler::NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const corvane::Rune r = corvane::DecodeRune(s, i);
    if (r.cp < 0 || !corvane::IsPrint(r.cp)) return true;
    i += static_cast<size_t>(r.len);
  }
  return false;
}

void TextHandler::AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    corvane::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void TextHandler::AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      AppendMaybeQuoted(out, v.str());
      return;
    case Kind::kTime:
      AppendMaybeQuoted(out, corvane::FormatRFC3339Fixed(v.time(), 3));
      return;
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kFloat64:
    case Kind::kBool:
      v.AppendText(out);
      return;
    // Other kinds are rendered aside first, because the quoting decision needs the whole text.
    default: {
      std::string s;
      v.AppendText(s);
      AppendMaybeQuoted(out, s);
    }
  }
}

void TextHandler::AppendAttr(std::string& out, const Attr& in, const std::string& prefix,
                             const std::vector<std::string>& groups) const {
  Attr a = in;
  // A group skips the hook here, but its members reach it through the recursion below. A group the
  // hook answers with is expanded too, and its members go through the hook again.
  if (a.value.kind() != Kind::kGroup && opts_.replace_attr) a = opts_.replace_attr(groups, in);
  if (a.value.kind() == Kind::kGroup) {
    auto members = a.value.group();
    if (members.empty()) return;
    std::string sub = prefix;
    std::vector<std::string> sub_groups = groups;
    // A group without a key adds no prefix, so its members stand at the level of their parent.
    if (!a.key.empty()) {
      sub += a.key;
      sub += '.';
      sub_groups.emplace_back(a.key);
    }
    for (const Attr& m : members) AppendAttr(out, m, sub, sub_groups);
    return;
  }
  if (a.key.empty()) return;
  out.push_back(' ');
  if (prefix.empty()) {
    AppendMaybeQuoted(out, a.key);
  } else {
    // Prefix and key are quoted as one: group g with key a b gives "g.a b".
    std::string k = prefix;
    k += a.key;
    AppendMaybeQuoted(out, k);
  }
  out.push_back('=');
  AppendValue(out, a.value);
}

corvane::Error TextHandler::Handle(const Record& r) const {
  std::string line;
  line.reserve(256);
  static const std::vector<std::string> kNoGroups;
  auto builtin = [&](Attr a, bool first) {
    if (opts_.replace_attr) a = opts_.replace_attr(kNoGroups, a);
    if (a.key.empty()) return;
    if (!first) line.push_back(' ');
    AppendMaybeQuoted(line, a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  };
  if (!r.time.IsZero()) builtin(Attr("time", Value::TimeOf(r.time)), true);
  // The level opens the line, without a leading space, when the time is zero or the hook dropped
  // it.
  builtin(Attr("level", Value::LevelOf(r.level)), line.empty());
  if (opts_.add_source && !r.file.empty()) builtin(Attr("source", Value::SourceOf(r.file, r.line)), false);
  builtin(Attr("msg", Value::String(r.message)), false);
  line += preformatted_;
  for (const Attr& a : r.attrs) AppendAttr(line, a, prefix_, groups_);
  line.push_back('\n');
  // A writer that keeps each write whole needs no second lock: on a sweep
  // every walker thread logs a line per file, and they would queue here.
  if (shared_->serialised) return shared_->w->Write(line).err;
  std::lock_guard lock(shared_->mu);
  return shared_->w->Write(line).err;
}

std::shared_ptr<const Handler> TextHandler::WithAttrs(std::span<const Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  // Rendered once under the groups open now, so a later WithGroup does not prefix these.
  for (const Attr& a : attrs) AppendAttr(h->preformatted_, a, prefix_, groups_);
  return h;
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<TextHandler>(*this);
  h->prefix_ += name;
  h->prefix_ += '.';
  h->groups_.emplace_back(name);
  return h;
}

}  // namespace tressle
