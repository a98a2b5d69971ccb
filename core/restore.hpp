#pragma once

// Restoring a snapshot into its game's save folder, and the start-up
// handling of restores that did not finish. The Engine methods
// `preview_restore`, `restore_report` and `recover_interrupted_restores`
// are defined in restore.cpp beside the functions here.
//
// A restore never writes into the live save folder. It rebuilds the
// snapshot in a staging folder beside it, verifies it, takes a safety
// snapshot, then swaps whole folders with two renames in the same parent:
//
//     save folder    -> .kestrove-recovery-<uuid>   (kept for the user)
//     staging folder -> save folder
//
// From just before the first rename until the folder is settled again, the
// restore journal holds a row naming the recovery folder; a row found at
// start-up means the previous run stopped inside that window.
//
// Crash points (see core/os/hooks.hpp), in the order a restore passes them:
// "restore.staging-created", "restore.staged", "restore.safety-taken",
// "restore.ignored-copied", "restore.before-process-check",
// "restore.checked", "restore.journal-written", "restore.moved-aside",
// "restore.swapped", "restore.verified", "restore.committed"; on the way
// back after a failed swap "restore.swap-rolled-back"; after a failed final
// verification "restore.failed-moved-aside" and
// "restore.verify-rolled-back"; at start-up "recover.moved-back".

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace kestrove {
class Engine;
}

namespace kestrove::storage {
class KeptFolders;
}

namespace kestrove::restore {

inline constexpr std::string_view kStagingPrefix = ".kestrove-stage-";
inline constexpr std::string_view kRecoveryPrefix = ".kestrove-recovery-";
inline constexpr std::string_view kFailedPrefix = ".kestrove-failed-";

inline constexpr std::string_view kSafetyLabel = "Before restore \u2014 automatic safety copy";

// What a successful restore gives back.
struct Restored {
    std::string snapshot_id;
    std::string safety_snapshot_id;
    // The recovery folder's full path as text.
    std::string recovery_path;
};

// Puts the snapshot's content in place of its game's save folder. The
// caller has run the preview's checks (files present, same save folder,
// game not running) and holds the engine for the whole call. Every error's
// message says what state the save folder was left in.
Result<Restored> restore_snapshot(Engine& engine, std::string_view snapshot_id);

// The folders that no clean-up of leftovers removes, nor a folder holding
// one: every game's save folder, and `more`. None when the games cannot be
// read, so that nothing is removed.
std::optional<storage::KeptFolders> kept_folders(Engine& engine, const std::vector<std::filesystem::path>& more);

// The folders the restore journal names, read as text whatever the
// columns hold.
Result<std::vector<std::filesystem::path>> journal_folders(Engine& engine);

// Removes the staging folders that restores stopped by a crash left beside
// the save folder of `game` (or of every game): folders named exactly as a
// restore names them (".kestrove-stage-" and six letters or digits),
// nothing else, never recovery or failed-restore folders, and never a
// folder that `kept_folders` keeps (a player's folder named like ours). A
// folder beside a save folder that a restore journal row still names is
// left alone until that row is dealt with. Failures to remove are ignored.
void remove_stale_staging(Engine& engine, const Game& game);
void remove_stale_staging(Engine& engine, const storage::KeptFolders& kept);

// What a restore needs of a file list beyond safe paths and each path once,
// which it checks itself file by file: every path in the form a scan
// records ("/" separated, without empty or "." steps), the list ascending by
// path compared byte by byte, and no path inside another file's path (the
// restored folder could never verify against anything else). Fed the files
// in list order, it gives each file's refusal, which names the path. A
// restore asks it for every file after the file's path and blob checks; an
// import asks it for every snapshot, so that it never takes what restore
// refuses.
class ListForm {
public:
    Status next(const SaveFile& file);

private:
    std::set<std::string, std::less<>> paths_;
    std::optional<std::string> previous_;
};

// The whole list by a restore's checks, in the order it makes them file
// after file: a safe path ("Unsafe file path: {path}"), a path not seen
// before ("Snapshot has duplicate file paths"), then `ListForm`. Gives the
// first refusal.
Status check_files(const std::vector<SaveFile>& files);

// The final verification's test: same length and, position by position,
// equal path, hash and size (modification times are not compared).
bool same_files(const std::vector<SaveFile>& files, const std::vector<SaveFile>& scanned);

}  // namespace kestrove::restore
