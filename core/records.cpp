#include "core/records.hpp"

#include <algorithm>

namespace kestrove {

// Stubs until the implementation lands.
bool is_snapshot_kind(std::string_view kind) {
    return std::ranges::find(kSnapshotKinds, kind) != kSnapshotKinds.end();
}
Timestamp now() { return to_timestamp(std::chrono::system_clock::now()); }
Timestamp to_timestamp(std::chrono::system_clock::time_point) { return {}; }
std::string format_time(Timestamp) { return {}; }
std::string format_time(std::chrono::system_clock::time_point t) { return format_time(to_timestamp(t)); }
Result<Timestamp> parse_time(std::string_view) { return fail("not implemented"); }
Status random_bytes(std::span<std::uint8_t>) { return fail("not implemented"); }
Result<std::string> new_id() { return fail("not implemented"); }
json::Value to_json(const SaveFile&) { return {}; }
json::Value to_json(const Game&) { return {}; }
json::Value to_json(const Snapshot&) { return {}; }
json::Value to_json(const Settings&) { return {}; }
json::Value to_json(const FileChange&) { return {}; }
json::Value to_json(const HealthReport&) { return {}; }
json::Value to_json(const LibraryView&) { return {}; }
json::Value to_json(const InspectedFile&) { return {}; }
json::Value to_json(const FolderInspection&) { return {}; }
json::Value to_json(const RestorePreview&) { return {}; }
json::Value to_json(const RestoreReport&) { return {}; }
json::Value to_json(const DiscoveryCandidate&) { return {}; }
json::Value to_json(std::span<const FileChange>) { return {}; }
std::string to_text(const Game&) { return {}; }
std::string to_text(const Snapshot&) { return {}; }
std::string to_text(const Settings&) { return {}; }
Result<SaveFile> read_save_file(json::Source&) { return fail("not implemented"); }
Result<Game> read_game(json::Source&) { return fail("not implemented"); }
Result<Snapshot> read_snapshot(json::Source&) { return fail("not implemented"); }
Result<Settings> read_settings(json::Source&) { return fail("not implemented"); }
Result<Game> game_from_text(std::string_view) { return fail("not implemented"); }
Result<Snapshot> snapshot_from_text(std::string_view) { return fail("not implemented"); }
Result<Settings> settings_from_text(std::string_view) { return fail("not implemented"); }

}  // namespace kestrove
