#include "tressle/ferrant/sink.h"

#include "tressle/ferrant/ferrant.h"

#include "corvane/host.h"
#include "tressle/ferrant/handler.h"

namespace tressle::ferrant {

std::shared_ptr<const Handler> Sink::Attach(std::shared_ptr<const Handler> next) {
  if (!tr_) return next;
  return std::make_shared<handler>(std::move(next), tr_, form_);
}

corvane::Error Sink::Close() {
  if (!tr_) return {};
  tr_->shutdown(corvane::Stop().WithTimeout(tr_->cfg().closeTimeout));
  const uint64_t n = tr_->droppedCount();
  if (n > 0) return corvane::Error::Format("ferrant: dropped {} records", n);
  return {};
}

std::shared_ptr<Sink> newSink(config cfg, shipForm form) {
  if (cfg.password.empty() || cfg.stream.empty()) {
    if (cfg.errors) (void)cfg.errors->Write("ferrant: no password or stream, log shipping disabled\n");
    return std::make_shared<Sink>(nullptr);
  }
  return std::make_shared<Sink>(std::make_shared<transport>(std::move(cfg)), std::move(form));
}

std::shared_ptr<tressle::Sink> New(std::string_view password, std::string_view stream, Level lowest) {
  config cfg = defaultConfig(password, stream);
  shipForm form{.lowest = lowest};
  if (auto host = corvane::HostName()) {
    form.host = std::move(*host);
  } else if (cfg.errors) {
    (void)cfg.errors->Write("ferrant: " + host.error().text() + ", records ship without a host\n");
  }
  return newSink(std::move(cfg), std::move(form));
}

}  // namespace tressle::ferrant
