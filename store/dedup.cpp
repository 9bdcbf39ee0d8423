/*
 * Keeps each table's tokens in a set for lookup and a queue for eviction.
 */
#include "store/dedup.h"

namespace vantrel::store {

corvane::Error Dedup::Run(const std::string& table, const std::string& token,
                          const std::function<corvane::Error()>& insert) {
  if (token.empty() || window_ == 0) return insert();
  std::lock_guard lock(mu_);
  Seen& s = seen_[table];
  if (s.tokens.contains(token)) return {};
  if (corvane::Error e = insert()) return e;
  s.tokens.insert(token);
  s.order.push_back(token);
  // With a window of 2, recording a third token drops the first, which would then insert again.
  if (s.order.size() > window_) {
    s.tokens.erase(s.order.front());
    s.order.pop_front();
  }
  return {};
}

}  // namespace vantrel::store
