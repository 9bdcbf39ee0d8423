#include "tressle/ferrant/handler.h"

#include "tressle/ferrant/encode.h"
#include "tressle/ferrant/meter.h"
#include "tressle/ferrant/transport.h"

namespace tressle::ferrant {

namespace {
constexpr size_t kKeepBuffer = 64 * 1024;
}  // namespace

corvane::Error handler::Handle(const Record& r) const {
  if (r.level < form_->lowest) return next_->Enabled(r.level) ? next_->Handle(r) : corvane::Error();
  shipMeter::taken(r.level);
  // Tracing (DEBUG, DUMP) is what a full queue gives up first.
  const rank rk = r.level < kInfo ? rank::low : rank::high;
  if (rk == rank::low && sink_->lowRefused()) {
    // The queue is full of records that outrank it: it would be dropped
    // on arrival, so it is counted as dropped without being encoded.
    sink_->lowGiveUp();
  } else {
    encodeAndQueue(r, rk);
  }
  if (next_->Enabled(r.level)) return next_->Handle(r);
  return {};
}

void handler::encodeAndQueue(const Record& r, rank rk) const {
  // The line is built in a per-thread buffer; the transport copies it into
  // a buffer of about its size (one kept from a dropped record, or one new
  // allocation), however long the line grew while it was built.
  thread_local std::string buf;
  thread_local bool busy = false;
  if (busy) {
    std::string line;
    recordToJSON(line, r, attrs_, prefix_, form_->host);
    sink_->log(line, rk);
  } else {
    busy = true;
    buf.clear();
    recordToJSON(buf, r, attrs_, prefix_, form_->host);
    busy = false;
    sink_->log(buf, rk);
    // A rare huge record does not pin its size on the thread for good.
    if (buf.capacity() > kKeepBuffer) std::string().swap(buf);
  }
}

std::shared_ptr<const Handler> handler::WithAttrs(std::span<const Attr> attrs) const {
  auto h = std::make_shared<handler>(next_->WithAttrs(attrs), sink_, form_);
  h->attrs_ = attrs_;
  for (const Attr& a : attrs) appendFlattened(h->attrs_, a, prefix_);
  h->groups_ = groups_;
  h->prefix_ = prefix_;
  return h;
}

std::shared_ptr<const Handler> handler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<handler>(next_->WithGroup(name), sink_, form_);
  h->attrs_ = attrs_;
  h->groups_ = groups_;
  h->groups_.emplace_back(name);
  h->prefix_ = prefix_;
  if (!h->prefix_.empty()) h->prefix_.push_back('.');
  h->prefix_.append(name);
  return h;
}

}  // namespace tressle::ferrant
