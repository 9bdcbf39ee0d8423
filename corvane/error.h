// Error values. Operations return an Error (or a Result<T>) instead of
// throwing; an Error that holds nothing means success.
//
// An error's text is its own context joined to its cause's text by ": "
// ("walk /tmp/x: permission denied"); the cause stays reachable through
// cause() and Is(), so callers can test for a sentinel such as Canceled()
// through any number of wrappings.
//
// Errors are immutable after construction and cheap to copy (one shared
// pointer); any thread may use them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with this text and no cause.
  static Error New(std::string text);
  // A new error whose text is produced by fmt::format.
  template <class... A>
  static Error Format(fmt::format_string<A...> f, A&&... args) {
    return New(fmt::format(f, std::forward<A>(args)...));
  }
  // Wraps `cause` in a context: the text is "<context>: <cause text>".
  // Wrapping the empty error gives the empty error.
  static Error Wrap(const Error& cause, std::string context);
  template <class... A>
  static Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
    return Wrap(cause, fmt::format(f, std::forward<A>(args)...));
  }
  // An error with a text of its own (not joined) that still unwraps to
  // `cause`, for formats that place the cause themselves ("%w; retries
  // stopped: %w").
  static Error WithText(std::string text, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; empty for success.
  const std::string& text() const;
  // The wrapped cause, or the empty error.
  Error cause() const;
  // True when this error or any error in its cause chain is `target`
  // (the same error value, not merely the same text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function answering Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The text of errno `e` ("no such file or directory"), lower-case like the
// rest of the system's messages.
std::string ErrnoText(int e);
// An error carrying errno `e` as its text; Errno(e).Is(...) is not meant for
// sentinels, use ErrnoOf() to read the number back.
Error ErrnoError(int e);
// The errno stored by ErrnoError anywhere in the chain, or 0.
int ErrnoOf(const Error& e);

#if defined(_WIN32)
// An error carrying the Windows error code `code` (GetLastError) with the
// system's text, lower-case and without its final period ("the system
// cannot find the file specified"). It unwraps to ErrnoError of the nearest
// POSIX number, so ErrnoOf answers ENOENT, EEXIST, EACCES, EBUSY (a file
// another program holds open), ... as on the other platforms.
Error WinError(unsigned long code);
// The same for an NTSTATUS of the native calls, through the Windows code it
// maps to; a status without one reads "ntstatus 0x...".
Error NtStatusError(long status);
// The Windows code stored by WinError anywhere in the chain, or 0.
unsigned long WinErrorOf(const Error& e);
#endif

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
