// Records, handlers and writers: the structured-logging model.
//
// A Record lives only for the duration of Handler::Handle: its message and
// attributes may borrow the caller's memory. A handler that keeps anything
// copies it (Attr::Owned).
//
// Handlers are immutable after construction; WithAttrs and WithGroup make
// new handlers. Handle may be called from any thread at once; a handler
// serialises its own output.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "tressle/level.h"
#include "tressle/value.h"

namespace tressle {

struct Record {
  corvane::Time time;           // local time of the call
  Level level = kInfo;
  std::string_view message;
  std::string_view file;        // call location; empty when unknown
  int line = 0;
  std::span<const Attr> attrs;  // the record's own attributes, in order
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual corvane::Error Handle(const Record& r) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// An output stream: writes bytes, answers how many were written and an error.
struct WriteResult {
  size_t n = 0;
  corvane::Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Whether the bytes reach a terminal, the one output that shows colours;
  // an output is none unless it says so.
  virtual bool Terminal() const { return false; }
  // Whether concurrent Write calls are safe and each one's bytes stay
  // whole, in the order the calls took them (the writer holds a lock of
  // its own), so that a caller need not serialise its calls.
  virtual bool Serialised() const { return false; }
};

// Unbuffered writer on a file descriptor (1 for standard output).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view bytes) override;
  bool Terminal() const override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tressle
