#include "tressle/ferrant/sink.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
  std::vector<std::string> parts;
  if (const uint64_t n = tr_->droppedCount(); n > 0) parts.push_back(fmt::format("dropped {} records", n));
  if (const uint64_t kept = tr_->spooledCount(); kept > 0) {
    parts.push_back(fmt::format("{} records wait in the spool {} for the next start", kept, tr_->spoolDir()));
  }
  if (const uint64_t lost = tr_->lostAtClose(); lost > 0) {
    parts.push_back(fmt::format("{} records held in memory are lost: {}", lost, tr_->lostWhy().text()));
  }
  if (parts.empty()) return {};
  return corvane::Error::Format("ferrant: {}", fmt::join(parts, "; "));
}

void Sink::Release() {
  if (tr_) tr_->release();
}

std::shared_ptr<Sink> newSink(config cfg, shipForm form) {
  if (cfg.password.empty() || cfg.stream.empty()) {
    if (cfg.errors) (void)cfg.errors->Write("ferrant: no password or stream, log shipping disabled\n");
    return std::make_shared<Sink>(nullptr);
  }
  return std::make_shared<Sink>(std::make_shared<transport>(std::move(cfg)), std::move(form));
}

namespace {

// What every shipped record carries besides its own fields: this machine's
// name, and the lowest level that ships.
shipForm formFor(const config& cfg, Level lowest) {
  shipForm form{.lowest = lowest};
  if (auto host = corvane::HostName()) {
    form.host = std::move(*host);
  } else if (cfg.errors) {
    (void)cfg.errors->Write("ferrant: " + host.error().text() + ", records ship without a host\n");
  }
  return form;
}

}  // namespace

std::shared_ptr<tressle::Sink> New(std::string_view password, std::string_view stream, Level lowest) {
  config cfg = defaultConfig(password, stream);
  shipForm form = formFor(cfg, lowest);
  return newSink(std::move(cfg), std::move(form));
}

std::shared_ptr<tressle::Sink> New(std::string_view password, std::string_view stream, const SpoolSettings& sp,
                                   corvane::Error* spoolErr, Level lowest, const InsertSettings& insert) {
  config c = defaultConfig(password, stream);
  // Records kept on disk ship at least once; larger, compressed posts,
  // each named so that the server drops a repeat, let shipping keep up.
  c.spoolDir = sp.dir;
  c.behindRecords = 20000;
  c.gzip = true;
  c.dedupToken = true;
  c.asyncInsert = insert.async;
  // Nothing waits for a post but the records it carries: a store busy with
  // a backlog gets the time to take a large insert instead of seeing it
  // again and again.
  c.requestTimeout = corvane::kSecond * 30;
  if (sp.cap > 0) c.spoolCap = sp.cap;
  shipForm form = formFor(c, lowest);
  std::shared_ptr<Sink> s = newSink(std::move(c), std::move(form));
  if (spoolErr != nullptr && s->tr()) *spoolErr = s->tr()->spoolError();
  return s;
}

}  // namespace tressle::ferrant
