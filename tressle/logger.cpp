#include "tressle/logger.h"

#include <mutex>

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
std::mutex default_mu;
Logger& DefaultSlot() {
  static Logger* l = new Logger(  // guarded by default_mu; never destroyed
      std::make_shared<TextHandler>(std::make_shared<FdWriter>(2), TextHandler::Options{}));
  return *l;
}
}  // namespace

Logger Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void SetDefault(const Logger& l) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = l;
}

}  // namespace tressle
