#include "tressle/logger.h"

#include <atomic>

#include "tressle/text_handler.h"

namespace tressle {

Logger Logger::WithAttrs(std::span<const Attr> attrs) const {
  if (!h_ || attrs.empty()) return *this;
  return Logger(h_->WithAttrs(attrs));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!h_ || name.empty()) return *this;
  return Logger(h_->WithGroup(name));
}

void Logger::LogAttrs(Level l, const Msg& m, std::span<const Attr> attrs) const {
  if (!h_) return;
  Record r;
  r.time = corvane::Time::Now();
  r.level = l;
  r.message = m.text;
  r.file = m.loc.file_name();
  r.line = static_cast<int>(m.loc.line());
  r.attrs = attrs;
  (void)h_->Handle(r);
}

namespace {
// The default handler, read on every scoped logger made (once per entry of a
// sweep, on every walker thread), so readers take no lock.
std::atomic<std::shared_ptr<const Handler>>& DefaultSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Handler>>(  // never destroyed
      std::make_shared<TextHandler>(std::make_shared<FdWriter>(2), TextHandler::Options{}));
  return *slot;
}
}  // namespace

Logger Default() { return Logger(DefaultSlot().load(std::memory_order_acquire)); }

void SetDefault(const Logger& l) { DefaultSlot().store(l.handler(), std::memory_order_release); }

}  // namespace tressle
