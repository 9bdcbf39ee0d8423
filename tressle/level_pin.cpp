/*
 * Wraps a logger's handler in one that replaces each record's level with a fixed one before
 * passing it on.
 */
#include "tressle/level_pin.h"

#include <memory>

namespace tressle {

namespace {

class pinnedHandler final : public Handler {
 public:
  pinnedHandler(std::shared_ptr<const Handler> next, Level level) : next_(std::move(next)), level_(level) {}
  // Ignores the level asked about: pinned at -8 over a minimum of 0, even 8 is refused.
  bool Enabled(Level) const override { return next_->Enabled(level_); }
  corvane::Error Handle(const Record& r) const override {
    Record pinned = r;
    pinned.level = level_;
    return next_->Handle(pinned);
  }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    // Wrapped again, or the handler made here would lose the pin.
    return std::make_shared<pinnedHandler>(next_->WithAttrs(attrs), level_);
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<pinnedHandler>(next_->WithGroup(name), level_);
  }

 private:
  std::shared_ptr<const Handler> next_;
  Level level_;
};

}  // namespace

Logger LevelPinned(const Logger& l, Level level) {
  if (!l.handler()) return l;
  return Logger(std::make_shared<pinnedHandler>(l.handler(), level));
}

}  // namespace tressle
