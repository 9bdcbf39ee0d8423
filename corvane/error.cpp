/*
 * Builds error chains from shared, immutable nodes and keeps one shared error per errno number.
 * Wrapping links a new node to the cause's node without copying it, so identity survives. ErrnoOf
 * depends on this: it compares chain nodes with the table's entries by address.
 */
#include "corvane/error.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace corvane {

namespace {
// Lets text() return a reference even for success, which has no node.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string context) {
  if (cause.ok()) return Error();
  context += ": ";
  context += cause.text();
  return Error(std::make_shared<const Rep>(Rep{std::move(context), cause.rep_}));
}

// Unlike Wrap, this yields a failure even when the cause is empty.
Error Error::WithText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

const std::string& Error::text() const { return rep_ ? rep_->text : EmptyText(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only success, never the end of a chain.
  if (target.ok()) return ok();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int e) {
  char buf[256];
#if defined(_WIN32)
  if (strerror_s(buf, sizeof buf, e) != 0) buf[0] = '\0';
  std::string s = buf;
#else
  // GNU strerror_r returns the message pointer.
  std::string s = strerror_r(e, buf, sizeof buf);
#endif
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {
// One shared sentinel per errno number, so ErrnoOf can find it by identity.
std::mutex errno_mu;
std::map<int, Error>& ErrnoTable() {
  static std::map<int, Error> table;  // guarded by errno_mu
  return table;
}
}  // namespace

Error ErrnoError(int e) {
  // Held across search and insertion, so concurrent callers cannot create two sentinels for one
  // number.
  std::lock_guard lock(errno_mu);
  auto& table = ErrnoTable();
  auto it = table.find(e);
  if (it == table.end()) it = table.emplace(e, Error::New(ErrnoText(e))).first;
  return it->second;
}

int ErrnoOf(const Error& err) {
  if (err.ok()) return 0;
  std::lock_guard lock(errno_mu);
  for (const auto& [num, sentinel] : ErrnoTable()) {
    if (err.Is(sentinel)) return num;
  }
  return 0;
}

}  // namespace corvane
