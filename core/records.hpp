#pragma once

// The shared records of the library and their one JSON form each, the time
// text and the identifiers.
//
// Namespace: everything here lives directly in `kestrove` (`kestrove::Game`,
// `kestrove::format_time`), since every module speaks of these records.
//
// JSON forms: `to_json` builds each record's object with its keys in the
// record's fixed order; written with json::KeyOrder::insertion that is the
// stored text (database rows, archive manifest), written with
// json::KeyOrder::sorted it is the reply form. A snapshot, which may list
// many files, is also written straight from the record (`to_text`,
// `append_json`), from the same table of its keys as its value. The readers
// accept the object form in any key order and the positional array form,
// and word their failures as json::Source does.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kestrove {

// One file of a snapshot.
struct SaveFile {
    std::string path;      // relative to the save folder, "/" separators
    std::string hash;      // BLAKE3 of the content, 64 lower-case hex digits
    std::uint64_t size = 0;
    std::string modified;  // time text, to the nanosecond

    friend bool operator==(const SaveFile&, const SaveFile&) = default;
};

// One monitored game.
struct Game {
    std::string id;
    std::string name;
    std::string path;  // absolute save folder
    std::optional<std::string> steam_app_id;
    bool watching = true;
    std::string retention = "100";  // a retention policy name
    std::optional<std::string> last_activity;  // createdAt of the newest capture
    std::optional<std::string> error;          // the current problem text
    bool running = false;
    std::vector<std::string> executables;

    friend bool operator==(const Game&, const Game&) = default;
};

// One stored state of a game's save folder.
struct Snapshot {
    std::string id;
    std::string game_id;
    std::string created_at;  // time text
    std::string kind;        // a snapshot kind
    std::string label;
    std::string notes;
    bool favorite = false;
    bool is_protected = false;  // JSON key "protected"
    // Ascending by path compared byte by byte, each path once.
    std::vector<SaveFile> files;
    // The sum of the files' sizes.
    std::uint64_t size = 0;
    // Files added, modified or removed against the game's previous snapshot.
    std::uint64_t changed = 0;
    std::optional<std::string> source_path;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The global settings, with their defaults.
struct Settings {
    bool launch_at_startup = false;
    bool minimize_to_tray = true;
    bool notifications = false;
    bool panic_notifications = true;
    std::int32_t compression_level = 3;  // saving accepts 1 to 19
    std::uint64_t debounce_ms = 2000;    // saving accepts 500 to 30000
    bool ignore_temporary = true;
    std::string default_retention = "100";
    std::uint64_t storage_limit_gb = 0;  // units of 2^30 bytes; 0: no limit
    std::optional<std::string> panic_game_id;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// One difference between two file lists.
struct FileChange {
    std::string path;
    std::string status;  // "added", "modified" or "removed"
    std::optional<SaveFile> before;
    std::optional<SaveFile> after;

    friend bool operator==(const FileChange&, const FileChange&) = default;
};

// The result of the library integrity check.
struct HealthReport {
    std::uint64_t healthy_snapshots = 0;
    std::vector<std::string> missing_blobs;
    std::vector<std::string> corrupt_blobs;
    std::vector<std::string> orphaned_blobs;

    friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

// Everything the interface shows about the library. The request handler
// adds "warnings" to its reply.
struct LibraryView {
    std::vector<Game> games;
    std::vector<Snapshot> snapshots;  // newest first
    Settings settings;
    std::uint64_t storage_bytes = 0;
    std::string storage_path;
};

// One file listed by a folder inspection.
struct InspectedFile {
    std::string path;
    std::uint64_t size = 0;

    friend bool operator==(const InspectedFile&, const InspectedFile&) = default;
};

// The summary of a candidate save folder.
struct FolderInspection {
    std::string path;  // canonical
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    std::vector<InspectedFile> files;  // the first eight, in walk order
};

// What restoring a snapshot would change.
struct RestorePreview {
    std::string snapshot_id;
    std::string save_path;
    std::uint64_t file_count = 0;
    std::uint64_t current_file_count = 0;
    std::vector<FileChange> changes;
    bool identical = false;
    bool game_running = false;
};

// The outcome of a restore request.
struct RestoreReport {
    std::string status;  // "restored" or "unchanged"
    std::string snapshot_id;
    std::string save_path;
    std::uint64_t file_count = 0;
    std::uint64_t changed_files = 0;
    std::optional<std::string> safety_snapshot_id;  // none when unchanged
    std::optional<std::string> recovery_path;       // none when unchanged
    std::string restored_at;
};

// One detected game.
struct DiscoveryCandidate {
    std::string name;
    std::optional<std::string> steam_app_id;
    std::optional<std::string> path;          // save folder
    std::optional<std::string> install_path;  // Steam game folder
    std::string source;                       // "saveFolder" or "steamInstall"

    friend bool operator==(const DiscoveryCandidate&, const DiscoveryCandidate&) = default;
};

// ---------------------------------------------------------------------------
// Value sets stored as plain text

inline constexpr std::array<std::string_view, 4> kSnapshotKinds = {"automatic", "manual", "panic",
                                                                   "safety"};
inline constexpr std::array<std::string_view, 5> kRetentionPolicies = {"7d", "30d", "100",
                                                                       "smart", "unlimited"};

// Exactly one of the four snapshot kinds (case matters).
bool is_snapshot_kind(std::string_view kind);

// ---------------------------------------------------------------------------
// Times

// An instant: whole seconds since 1970-01-01T00:00:00 UTC (negative before
// it) and the nanoseconds into that second (0 to 999999999).
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The current time.
Timestamp now();
Timestamp to_timestamp(std::chrono::system_clock::time_point time);

// The time text: "YYYY-MM-DDTHH:MM:SS" in UTC, a fraction only when the
// nanoseconds are not 0 (3 digits for whole milliseconds, else 6 for whole
// microseconds, else 9), then "+00:00". Years outside 0 to 9999 carry their
// sign and at least four digits. For years 0 to 9999 the texts compare byte
// by byte in the order of their instants.
std::string format_time(Timestamp time);
std::string format_time(std::chrono::system_clock::time_point time);

// Reads an RFC 3339 time with any offset ("Z" or "+HH:MM"/"-HH:MM") and any
// number of fraction digits (kept to the nanosecond) into the UTC instant.
// It also reads the signed years that format_time writes outside 0 to 9999,
// so every text format_time produces reads back as the same instant.
Result<Timestamp> parse_time(std::string_view text);

// ---------------------------------------------------------------------------
// Identifiers and random bytes

// Fills `out` from the operating system's random source.
Status random_bytes(std::span<std::uint8_t> out);

// A new random version-4 UUID: 36 characters, lower-case hex digits in
// groups of 8, 4, 4, 4 and 12 joined by "-".
Result<std::string> new_id();

// ---------------------------------------------------------------------------
// JSON forms, keys in each record's fixed order

json::Value to_json(const SaveFile& file);
json::Value to_json(const Game& game);
json::Value to_json(const Snapshot& snapshot);
json::Value to_json(const Settings& settings);
json::Value to_json(const FileChange& change);
json::Value to_json(const HealthReport& report);
json::Value to_json(const LibraryView& view);
json::Value to_json(const InspectedFile& file);
json::Value to_json(const FolderInspection& inspection);
json::Value to_json(const RestorePreview& preview);
json::Value to_json(const RestoreReport& report);
json::Value to_json(const DiscoveryCandidate& candidate);
// The list of changes as one JSON array.
json::Value to_json(std::span<const FileChange> changes);

// The stored text: compact, keys in fixed order. Cannot fail.
std::string to_text(const Game& game);
std::string to_text(const Snapshot& snapshot);
std::string to_text(const Settings& settings);

// Appends the compact text of a file to `out`, as json::write writes its
// `to_json` value with keys in `order`: the stored text with
// json::KeyOrder::insertion, the reply form with json::KeyOrder::sorted.
// Builds no value tree.
void append_json(std::string& out, const SaveFile& file, json::KeyOrder order);
// The same for a snapshot, with `written_files` (its entries written by
// `append_json` in the same order, separated by commas) as "files" in place
// of the record's own list: for a writer that writes each file as it is
// read and does not hold the list.
void append_json(std::string& out, const Snapshot& snapshot, json::KeyOrder order, std::string_view written_files);

// Readers over a json::Source, for embedding in larger documents (archive
// manifest) and for parsed values (requests). "steamAppId", "lastActivity"
// and "error" of a game and "sourcePath" of a snapshot may be absent (null);
// a snapshot's array form may leave off "sourcePath".
Result<SaveFile> read_save_file(json::Source& source);
Result<Game> read_game(json::Source& source);
Result<Snapshot> read_snapshot(json::Source& source);
// Every key may be absent and takes its default; so may trailing values of
// the array form.
Result<Settings> read_settings(json::Source& source);

// Readers of one whole stored text (a database row): the record, then only
// white space. Failures end with " at line L column C".
Result<Game> game_from_text(std::string_view text);
Result<Snapshot> snapshot_from_text(std::string_view text);
// The same reading, but each entry of "files" goes to `file`, in list
// order, as soon as it is read, and the record's `files` stay empty: for a
// reader that needs to look at each file once and not to hold the list.
Result<Snapshot> snapshot_from_text_file_by_file(std::string_view text, const std::function<void(SaveFile)>& file);
Result<Settings> settings_from_text(std::string_view text);

}  // namespace kestrove
