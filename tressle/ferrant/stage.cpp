#include "tressle/ferrant/stage.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace tressle::ferrant {

namespace {

std::atomic<uint64_t> nextID{1};

// The calling thread's stages, one per stageSet it has logged to, keyed by
// the set's id so that a set made at a dead one's address is never taken
// for it. The last one used is looked up first.
struct threadStages {
  uint64_t lastID = 0;
  stage* last = nullptr;
  std::vector<std::pair<uint64_t, std::shared_ptr<stage>>> held;

  ~threadStages() {
    for (auto& [id, s] : held) {
      std::lock_guard lock(s->mu);
      s->orphan = true;
    }
    gone() = true;
  }

  // Set once the table is destroyed; a trivial type, so still readable.
  static bool& gone() {
    thread_local bool g = false;
    return g;
  }
};

thread_local threadStages t_stages;

}  // namespace

void stage::add(std::string_view line, rank rk) {
  if (rk == rank::low) lows |= uint64_t{1} << recs.size();
  if (!spares.empty() && spares.back().cap >= line.size()) {
    rec r = std::move(spares.back());
    spares.pop_back();
    if (!line.empty()) std::memcpy(r.data.get(), line.data(), line.size());
    r.size = line.size();
    bytes += r.size;
    recs.push_back(std::move(r));
    return;
  }
  recs.push_back(copyRec(line));
  bytes += line.size();
}

void stage::clearPublished() {
  for (rec& r : recs) {
    if (r.data && r.cap <= kSpareCap && spares.size() < kRecords) spares.push_back(std::move(r));
  }
  recs.clear();
  lows = 0;
  bytes = 0;
}

stageSet::stageSet() : id_(nextID.fetch_add(1, std::memory_order_relaxed)) {}

stageSet::~stageSet() {
  std::lock_guard lock(mu_);
  for (auto& s : all_) {
    std::lock_guard sl(s->mu);
    s->detached = true;
  }
}

stage* stageSet::mine() {
  if (threadStages::gone()) return nullptr;
  threadStages& t = t_stages;
  if (t.lastID == id_) return t.last;
  return make();
}

stage* stageSet::make() {
  threadStages& t = t_stages;
  stage* found = nullptr;
  // Forget the stages of sets that no longer exist while looking.
  for (size_t i = 0; i < t.held.size();) {
    bool detached;
    {
      std::lock_guard lock(t.held[i].second->mu);
      detached = t.held[i].second->detached;
    }
    if (detached) {
      t.held[i] = std::move(t.held.back());
      t.held.pop_back();
      continue;
    }
    if (t.held[i].first == id_) found = t.held[i].second.get();
    ++i;
  }
  if (found == nullptr) {
    auto s = std::make_shared<stage>();
    s->recs.reserve(stage::kRecords);
    s->spares.reserve(stage::kRecords);
    {
      std::lock_guard lock(mu_);
      all_.push_back(s);
    }
    found = s.get();
    t.held.emplace_back(id_, std::move(s));
  }
  t.lastID = id_;
  t.last = found;
  return found;
}

}  // namespace tressle::ferrant
