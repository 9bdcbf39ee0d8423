// Helpers for the ordered JSON forms of runs and statuses: records whose
// plain nlohmann form sorts its keys are copied into an object that keeps
// the record's own key order. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/daemon/tally.h"

namespace vantrel::daemon {

// The keys of Tally in the order of its record.
inline constexpr std::array<std::string_view, 8> kTallyKeys = {
    "seen", "matched", "archived", "archived_bytes", "deleted", "deleted_bytes", "dirs_removed", "failures"};

// `j` with its top-level keys in `order` first, then any others in their
// own order. A value that is not an object is copied unchanged.
nlohmann::ordered_json jsonOrdered(const nlohmann::json& j, std::span<const std::string_view> order);

// Any JSON value in the plain (sorted) or the ordered form.
nlohmann::json jsonPlain(const nlohmann::ordered_json& j);
nlohmann::ordered_json jsonKeepOrder(const nlohmann::json& j);

// The tally in the ordered form.
nlohmann::ordered_json tallyOrdered(const Tally& t);

}  // namespace vantrel::daemon
