#pragma once

// How records travel in replies: JSON value trees whose objects are written
// with their keys sorted by their UTF-8 bytes, compact for "dispatch"
// replies and pretty for the diagnostics file.

#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "core/records.hpp"

namespace kestrove {

inline json::Value serialize_game(const Game& game) { return to_json(game); }
inline json::Value serialize_save_file(const SaveFile& file) { return to_json(file); }
inline json::Value serialize_snapshot(const Snapshot& snapshot) { return to_json(snapshot); }
inline json::Value serialize_optional_snapshot(const std::optional<Snapshot>& snapshot) {
    return snapshot ? to_json(*snapshot) : json::Value();
}
inline json::Value serialize_file_changes(std::span<const FileChange> changes) {
    return to_json(changes);
}
inline json::Value serialize_health_report(const HealthReport& report) { return to_json(report); }

// The reply text of a "dispatch" call: no white space, keys sorted.
inline std::string reply_text(const json::Value& value) {
    return json::write(value, json::Layout::compact, json::KeyOrder::sorted);
}

// The diagnostics file's text: two-space indentation, keys sorted, no
// newline at the end.
inline std::string pretty_text(const json::Value& value) {
    return json::write(value, json::Layout::pretty, json::KeyOrder::sorted);
}

}  // namespace kestrove
