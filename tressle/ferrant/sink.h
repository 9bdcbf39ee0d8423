// The shipping sink as the logging library sees it: Attach wraps the console
// handler in the record handler; Close flushes the queue within the close
// deadline and reports overflow. A sink without a transport (shipping
// disabled) does nothing.
//
// Threads: Attach from the thread that builds a logger; Close once, at the
// end of the process (a second Close answers the dropped count again).
#pragma once

#include <memory>

#include "tressle/ferrant/handler.h"
#include "tressle/ferrant/transport.h"
#include "tressle/sink.h"

namespace tressle::ferrant {

class Sink final : public tressle::Sink {
 public:
  explicit Sink(std::shared_ptr<transport> tr, shipForm form = {})
      : tr_(std::move(tr)), form_(std::make_shared<const shipForm>(std::move(form))) {}

  std::shared_ptr<const Handler> Attach(std::shared_ptr<const Handler> next) override;
  // "ferrant: dropped %d records" when records were dropped, and what
  // waits in the spool's files or was lost from its memory, else none.
  corvane::Error Close() override;
  // Ends every wait of logging for room in the spool (transport::release).
  void Release() override;

  // The transport, or null when shipping is disabled.
  const std::shared_ptr<transport>& tr() const { return tr_; }

 private:
  std::shared_ptr<transport> tr_;
  std::shared_ptr<const shipForm> form_;
};

// New with every setting given: with an empty password or stream it writes
// the disabled line to cfg.errors and answers a sink without transport.
// `form` says what the records carry and which ship (all, with no host, by
// default).
std::shared_ptr<Sink> newSink(config cfg, shipForm form = {});

}  // namespace tressle::ferrant
