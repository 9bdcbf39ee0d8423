// The record handler the shipping sink puts in front of the console handler:
// every record at or above the sink's lowest level (DEBUG in the program,
// DUMP when asked for) is encoded as one JSON line carrying the machine's
// host name and queued on the transport, records below INFO as the ones a full queue gives up
// first (and, while the queue is full of records that outrank them, given
// up and counted without being encoded); then the console handler gets it
// when it shows that level.
//
// A handler never changes after it is made; WithAttrs and WithGroup make new
// ones that share the transport. Handle runs on the logging thread and
// touches only the transport's queue, under the transport's lock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tressle/ferrant/rec.h"
#include "tressle/handler.h"

namespace tressle::ferrant {

class transport;

// What every record a sink ships carries beside its own content, and which
// records it ships.
struct shipForm {
  std::string host;      // the member "host" of every line; none when empty
  Level lowest = kDump;  // records below it are not shipped
};

class handler final : public Handler {
 public:
  handler(std::shared_ptr<const Handler> next, std::shared_ptr<transport> sink,
          std::shared_ptr<const shipForm> form = std::make_shared<const shipForm>())
      : next_(std::move(next)), sink_(std::move(sink)), form_(std::move(form)) {}

  // True when the record ships or `next` shows it.
  bool Enabled(Level l) const override { return l >= form_->lowest || next_->Enabled(l); }
  // Encodes and queues the record when it ships, then hands it to `next`
  // when `next` shows its level. The sink itself never fails a record.
  corvane::Error Handle(const Record& r) const override;
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  // The wrapped handler.
  const std::shared_ptr<const Handler>& Unwrap() const { return next_; }

 private:
  void encodeAndQueue(const Record& r, rank rk) const;

  std::shared_ptr<const Handler> next_;
  std::shared_ptr<transport> sink_;
  std::shared_ptr<const shipForm> form_;
  std::vector<Attr> attrs_;          // flattened, owned, in the order added
  std::vector<std::string> groups_;  // open groups, outermost first
  std::string prefix_;               // groups_ joined by "."
};

}  // namespace tressle::ferrant
