/*
 * Keeps a map from socket to busy flag, with busy_ counting the true flags, all under mu_. Each
 * change of a flag adjusts the count, so Drain can wait for busy_ to reach zero. Stop shuts down
 * the idle sockets, and Idle shuts down one that finishes later.
 */
#include "store/connections.h"

namespace vantrel::store {

bool Connections::Open(socket_t s) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  open_[s] = false;
  return true;
}

bool Connections::Busy(socket_t s) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  bool& busy = open_[s];
  // Counts only the change from idle, so a second Busy leaves busy_ as it was.
  if (!busy) ++busy_;
  busy = true;
  return true;
}

bool Connections::Idle(socket_t s) {
  std::lock_guard lock(mu_);
  bool& busy = open_[s];
  if (busy) --busy_;
  busy = false;
  idle_.notify_all();
  if (!stopping_) return true;
  socketShutdown(s);
  return false;
}

void Connections::Close(socket_t s) {
  std::lock_guard lock(mu_);
  auto it = open_.find(s);
  if (it == open_.end()) return;
  if (it->second) --busy_;
  open_.erase(it);
  idle_.notify_all();
}

void Connections::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (const auto& [s, busy] : open_) {
    if (!busy) socketShutdown(s);
  }
}

int Connections::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  idle_.wait_until(lock, deadline, [&] { return busy_ == 0; });
  if (busy_ > 0) cut_ = true;
  for (const auto& [s, busy] : open_) {
    if (busy) socketShutdown(s);
  }
  return busy_;
}

}  // namespace vantrel::store
