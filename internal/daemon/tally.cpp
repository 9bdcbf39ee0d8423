/*
 * Adds up tallies and converts them to and from JSON, with one table of keys and member pointers
 * driving all three. The templates tallyWrite and tallyRead hold the conversion once for both
 * nlohmann object types. Reading reports trouble by throwing, and TallyFromJson turns that into a
 * failed Result.
 */
#include "internal/daemon/tally.h"

#include <array>
#include <utility>

namespace vantrel::daemon {
namespace {

// The counters with their JSON keys, in the order of the record.
using Field = int64_t Tally::*;
// A counter left out of this table would be silently skipped when adding, writing and reading,
// though the defaulted equality would still compare it.
constexpr std::array<std::pair<const char*, Field>, 9> kFields{{
    {"seen", &Tally::Seen},
    {"matched", &Tally::Matched},
    {"archived", &Tally::Archived},
    {"archived_bytes", &Tally::ArchivedBytes},
    {"deleted", &Tally::Deleted},
    {"deleted_bytes", &Tally::DeletedBytes},
    {"dirs_removed", &Tally::DirsRemoved},
    {"failures", &Tally::Failures},
    {"capped", &Tally::Capped},
}};

}  // namespace

Tally& Tally::operator+=(const Tally& o) {
  for (const auto& [key, f] : kFields) this->*f += o.*f;
  return *this;
}

namespace {

template <class J>
void tallyWrite(J& j, const Tally& t) {
  j = J::object();
  for (const auto& [key, f] : kFields) j[key] = t.*f;
}

template <class J>
void tallyRead(const J& j, Tally& t) {
  if (!j.is_object()) {
    throw J::type_error::create(302, "tally is not an object", &j);
  }
  // Filled apart from t, so a throw halfway leaves the caller's tally as it was.
  Tally out;
  for (const auto& [key, f] : kFields) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    // Rejects 1.5 and also 1.0, which nlohmann parses as a float.
    if (!it->is_number_integer()) {
      throw J::type_error::create(302, std::string("tally field ") + key + " is not an integer", &j);
    }
    out.*f = it->template get<int64_t>();
  }
  t = out;
}

}  // namespace

void to_json(nlohmann::json& j, const Tally& t) { tallyWrite(j, t); }
void to_json(nlohmann::ordered_json& j, const Tally& t) { tallyWrite(j, t); }
void from_json(const nlohmann::json& j, Tally& t) { tallyRead(j, t); }
void from_json(const nlohmann::ordered_json& j, Tally& t) { tallyRead(j, t); }

nlohmann::json TallyToJson(const Tally& t) { return nlohmann::json(t); }

corvane::Result<Tally> TallyFromJson(const nlohmann::json& j) {
  try {
    return j.get<Tally>();
  } catch (const nlohmann::json::exception& e) {
    return corvane::Fail(corvane::Error::Format("tally: {}", e.what()));
  }
}

}  // namespace vantrel::daemon
