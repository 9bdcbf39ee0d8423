#include "internal/daemon/run_json.h"

#include <string>

namespace vantrel::daemon {

nlohmann::ordered_json jsonOrdered(const nlohmann::json& j, std::span<const std::string_view> order) {
  if (!j.is_object()) return jsonKeepOrder(j);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto key : order) {
    auto it = j.find(std::string(key));
    if (it != j.end()) out[std::string(key)] = jsonKeepOrder(*it);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = jsonKeepOrder(it.value());
  }
  return out;
}

// Both forms share every value type but the object's key order, so a
// serialised value reads back unchanged in the other form.
nlohmann::json jsonPlain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }
nlohmann::ordered_json jsonKeepOrder(const nlohmann::json& j) { return nlohmann::ordered_json::parse(j.dump()); }

nlohmann::ordered_json tallyOrdered(const Tally& t) { return jsonOrdered(TallyToJson(t), kTallyKeys); }

}  // namespace vantrel::daemon
