#pragma once

// The open library: the data folder, its database connection and the held
// lock file that keeps every other process (and every other Engine of this
// process) away from the same library. All library operations are Engine
// methods; they never take a lock themselves: the caller holds the engine's
// mutex for the whole operation, so one operation may call others freely.
//
// Each module declares its own methods below and defines them in its own
// source file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.hpp"
#include "core/error.hpp"
#include "core/os/system.hpp"
#include "core/records.hpp"

namespace kestrove {

// The error the library view shows for a game whose save folder is not a
// folder (none, or something else).
inline constexpr const char* kMissingFolderText = "Save directory unavailable";

// What the library view's own game errors need of one snapshot: its game,
// whether it holds at least one file, and the folder it was taken from.
struct BackupFacts {
    std::string game_id;
    bool has_files = false;
    std::optional<std::string> source_path;
};
BackupFacts backup_facts(const Snapshot& snapshot);
// Shows in each game the library view's error in place of its stored one:
// "Save directory unavailable" when its save folder is not a folder (links
// followed), else the "No save files backed up..." text when none of
// `backups` (the facts of every snapshot that holds files) is of the game
// and taken from its current folder (a null source path counts as taken
// there; paths compare as plain text); otherwise the stored error stays.
void apply_view_errors(std::vector<Game>& games, std::span<const BackupFacts* const> backups);

class Engine {
public:
    // Creates the data folder with its parents, makes its path canonical,
    // takes the exclusive lock on "engine.lock" (held for the Engine's
    // life), opens "library.sqlite3" and deals with interrupted restores.
    static Result<Engine> open(const std::filesystem::path& data_dir);

    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&&) = delete;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() = default;

    // The canonical data folder.
    const std::filesystem::path& data_dir() const { return data_dir_; }
    database::Connection& db() { return db_; }

    // --- Queries and small updates (engine.cpp) ---

    // Every game, in the order their rows were last written (most recent
    // last). The first row that cannot be read fails the call.
    Result<std::vector<Game>> games();
    // Every snapshot of every game, newest first by creation time text.
    // The first row that cannot be read fails the call.
    Result<std::vector<Snapshot>> snapshots();
    // The same snapshots in the same order, handed to `each` one at a time
    // so that only one is held; the first row that cannot be read, or the
    // first error of `each`, ends the call with that error.
    Status each_snapshot(const std::function<Status(Snapshot&)>& each);
    // The game / snapshot whose id equals `id` byte for byte: "Game not
    // found" / "Snapshot not found". The snapshot is read from its own row
    // alone.
    Result<Game> game(std::string_view id);
    Result<Snapshot> snapshot(std::string_view id);
    // The game's newest snapshot (the first of its snapshots in the order
    // of `snapshots()`), read from its own row alone; none when the game has
    // no snapshot.
    Result<std::optional<Snapshot>> latest_snapshot(std::string_view game_id);

    // Checks and stores the global settings.
    Status save_settings(const Settings& settings);
    // Replaces the snapshot's label, notes and marks; nothing is checked.
    Status patch_snapshot(std::string_view id, std::string label, std::string notes, bool favorite,
                          bool is_protected);
    // "Unknown retention policy" first, then "Game not found". Does not prune.
    Status set_retention(std::string_view game_id, std::string_view policy);
    // Stores `message` as the game's error; never fails (nothing is stored
    // when the game cannot be loaded or written).
    void record_error(std::string_view game_id, std::string_view message);

    // Everything the interface shows, with the view-only game errors.
    Result<LibraryView> library();
    // The game a capture request without a game id targets.
    Result<Game> panic_target();

    // --- Cheap checks for callers that repeat a read (kept_reads.cpp) ---

    // The "createdAt" of the newest snapshot, the first of `snapshots()`;
    // none when there is no snapshot. Fails, as `snapshots()` does, when any
    // snapshot row cannot be read, but reads a row's text only once: later
    // calls read only the rows written since (and every row again after
    // another connection wrote); while no snapshot row changed, nothing.
    Result<std::optional<std::string>> newest_snapshot_time();

    // --- Capture and history (snapshots.cpp, retention.cpp, integrity.cpp, games.cpp) ---

    // Takes a snapshot of the game's save folder: "automatic", "manual",
    // "panic" or "safety". None only for an automatic capture whose content
    // equals the game's previous snapshot.
    Result<std::optional<Snapshot>> capture(std::string_view game_id, std::string_view kind, std::string_view label);
    // Prunes the game's snapshots by its retention policy and removes the
    // blobs no snapshot refers to any more; gives the number deleted. The
    // clock gives the current time for the snapshots' ages.
    Result<std::uint64_t> apply_retention(std::string_view game_id);
    Result<std::uint64_t> apply_retention(std::string_view game_id, const std::function<Timestamp()>& clock);
    // Checks every stored blob against its recorded hash and size; reads only.
    Result<HealthReport> verify_library();
    // Checks and summarises a candidate save folder; `game_id`'s own folder
    // does not count as an overlap.
    Result<FolderInspection> inspect_folder(std::string_view path, std::optional<std::string_view> game_id);
    // Registers a game and takes its first snapshot.
    Result<Game> add_game(std::string_view name, std::string_view path, std::optional<std::string> steam_app_id);
    // Moves a game to another save folder and takes a first checkpoint there.
    Result<Game> change_save_folder(std::string_view game_id, std::string_view path);
    // Sets every game's "running" flag from the system's process list.
    Status refresh_processes();

    // --- Restore (restore.cpp) ---

    // What restoring the snapshot into its game's save folder would change,
    // with the game's running flag read anew. Writes only the games'
    // running flags.
    Result<RestorePreview> preview_restore(std::string_view snapshot_id);
    // The restore request: the preview's checks, a refusal while the game
    // runs, nothing at all when the snapshot equals the live folder, else
    // the staged restore of `restore::restore_snapshot`.
    Result<RestoreReport> restore_report(std::string_view snapshot_id);
    // Deals with every row of the restore journal; run by `open`.
    Status recover_interrupted_restores();

    // --- Archive exchange (archive.cpp) ---

    // Writes the game's whole history, or only `snapshot_id`, as an archive
    // file at `destination`, which must not exist yet.
    Status export_archive(std::string_view game_id, std::optional<std::string_view> snapshot_id,
                          const std::filesystem::path& destination);
    // Imports an archive file as a new, unmonitored game whose save folder
    // is `target`; returns the new game's id.
    Result<std::string> import_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

private:
    // `capture`, with its first scan of the save folder taken from
    // `first_scan` when given: a scan the caller made a moment before, with
    // the same settings, and nothing stored since (a new game's check scan).
    // The scan after storing still catches any change in between.
    Result<std::optional<Snapshot>> capture_scanned(std::string_view game_id, std::string_view kind,
                                                    std::string_view label,
                                                    std::optional<std::vector<SaveFile>> first_scan);

    Engine(std::filesystem::path data_dir, database::Connection db, os::File lock_file)
        : data_dir_(std::move(data_dir)), lock_file_(std::move(lock_file)), db_(std::move(db)) {}

    std::filesystem::path data_dir_;
    // Holds the exclusive lock; never written. Declared before the
    // connection so that the connection closes before the lock goes.
    os::File lock_file_;
    database::Connection db_;
    // The creation time of each snapshot row `newest_snapshot_time` has
    // read (kept_reads.cpp).
    database::KeptSnapshotRows<std::string> newest_rows_;
};

}  // namespace kestrove
