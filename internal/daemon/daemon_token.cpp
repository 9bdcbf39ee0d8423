/*
 * Settles which token the control panel uses and derives the browser's cookie value from it. A
 * configured token wins; otherwise the one kept in the state directory is read, and a new one is
 * made only when no file exists. The platform's tokenFileRead hands the file's text back to
 * tokenFromText, so configured and kept tokens pass the same shape check.
 */
#include "internal/daemon/daemon_token.h"

#include <array>
#include <cerrno>

#include "corvane/digest.h"
#include "corvane/fs.h"
#include "corvane/strconv.h"
#include "internal/daemon/run_random.h"

namespace vantrel::daemon {

namespace {

// The label whose HMAC under the token is the cookie's value.
constexpr std::string_view kCookieLabel = "vantrel panel cookie v1";
constexpr size_t kTokenLeast = 32;

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string tokenNew() {
  std::array<unsigned char, 32> bytes{};
  randomFill(bytes);
  return corvane::Base64URL(bytes);
}

corvane::Error tokenShapeCheck(std::string_view token) {
  bool ok = token.size() >= kTokenLeast;
  // An empty token skips this loop but is already refused by its length.
  for (const char c : token) ok = ok && tokenChar(c);
  if (ok) return {};
  return corvane::Error::Format(
      "VANTREL_PANEL_TOKEN is not a token: it needs at least {} characters, each a letter, a digit, - or _ "
      "(leave it unset and the daemon makes one)",
      kTokenLeast);
}

corvane::Result<std::string> tokenFromText(std::string_view text, const std::string& path) {
  const std::string token(corvane::TrimSpace(text));
  // The shape error is dropped because it speaks of VANTREL_PANEL_TOKEN; this one names the file
  // at fault.
  if (tokenShapeCheck(token)) {
    return corvane::Fail(corvane::Error::Format(
        "the panel's token {} holds no token: remove it, and the next start makes a new one", path));
  }
  return token;
}

corvane::Result<std::string> tokenResolve(std::string_view configured, const std::string& dir) {
  if (!configured.empty()) {
    if (auto err = tokenShapeCheck(configured)) return corvane::Fail(err);
    return std::string(configured);
  }
  if (dir.empty()) {
    return corvane::Fail(corvane::Error::New(
        "no state directory for the panel's token: set VANTREL_PANEL_TOKEN, XDG_STATE_HOME or HOME"));
  }
  const std::string path = corvane::PathJoin(dir, kTokenFileName);
  auto kept = tokenFileRead(path, true);
  // Only ENOENT goes on to make a file. One refused for its mode, owner or content returns its own
  // error here and is not replaced.
  if (kept || corvane::ErrnoOf(kept.error()) != ENOENT) return kept;
  const std::string fresh = tokenNew();
  if (auto err = tokenFileMake(dir, fresh)) {
    // Another start made it first: that one counts.
    if (corvane::ErrnoOf(err) == EEXIST) return tokenFileRead(path, true);
    return corvane::Fail(corvane::Error::Wrapf(err, "make the panel's token {}", path));
  }
  return fresh;
}

std::string tokenCookieValue(std::string_view token) {
  return corvane::Base64URL(corvane::HmacSha256(token, kCookieLabel));
}

}  // namespace vantrel::daemon
