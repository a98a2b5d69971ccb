#include "core/restore.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/durable.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/os/system.hpp"
#include "core/parallel.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmptySnapshot =
    "This checkpoint contains no save files and cannot restore progress. Fix the save folder and create a new "
    "checkpoint.";
constexpr const char* kForeignSnapshot =
    "This checkpoint belongs to a different save folder. Choose a checkpoint from the corrected folder.";
constexpr const char* kGameRunning =
    "Close the game before restoring. It is currently running and could overwrite restored progress.";

constexpr const char* kSaveUnavailable = "Save directory unavailable. Reconnect it before restoring.";
constexpr const char* kLocationChanged = "Save directory location changed; restore aborted";
constexpr const char* kInvalidSaveDirectory = "Invalid save directory";
constexpr const char* kCannotStage = "Cannot stage restore alongside save directory";
constexpr const char* kDuplicatePaths = "Snapshot has duplicate file paths";
constexpr const char* kStagedMismatch = "Staged file verification failed";
constexpr const char* kInvalidTimestamp = "Snapshot has an invalid file timestamp";
constexpr const char* kNoSafetySnapshot = "Safety snapshot was not created; restore aborted";
constexpr const char* kFolderChanged = "Save folder changed during restore";
constexpr const char* kStillWriting =
    "Game is still writing saves. Close it and try again. Current files have not been replaced.";
constexpr const char* kGameStarted =
    "The game started during restore. Close it and retry; current files have not been replaced.";
constexpr const char* kNotFinalized =
    "Restored files verified, but recovery metadata could not be finalized. The original directory and safety "
    "checkpoint are preserved.";

constexpr const char* kInvalidJournal = "Invalid interrupted-restore journal. Files were not changed.";
constexpr const char* kRolledBackAtStart =
    "An interrupted restore was rolled back to your original saves. Review your history and resume monitoring "
    "when ready.";

std::string review_text(const std::string& backup) {
    return "An interrupted restore needs review. Current files were left in place. Original files may be recovered "
           "from " +
           backup + " or the protected safety checkpoint.";
}

// The operating system's error text alone.
std::string os_text(const std::error_code& code) { return os::to_error(code).message(); }

// The save folder cannot be moved aside, for `error`.
std::string cannot_move_text(const std::error_code& error) {
    return "Cannot move current save folder: " + os_text(error) +
           ". Close the game and retry; current saves are untouched.";
}

// A path split for comparison: "/" first for an absolute path, then every
// component, with empty steps (repeated or trailing separators) and "."
// steps after the first component left out.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') {
        parts.emplace_back("/");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && !(part == "." && !parts.empty())) {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& whole) {
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// True when the last component names an entry (not the root, "." or "..").
bool ends_in_name(const std::vector<std::string>& parts) {
    return !parts.empty() && parts.back() != "/" && parts.back() != "." && parts.back() != "..";
}

// The parent's components; none for the root and the empty path.
std::optional<std::vector<std::string>> parent_of(const std::vector<std::string>& parts) {
    if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) {
        return std::nullopt;
    }
    return std::vector<std::string>(parts.begin(), parts.end() - 1);
}

fs::path join(const std::vector<std::string>& parts) {
    fs::path path;
    for (const auto& part : parts) {
        path /= part;
    }
    return path;
}

// Renames a folder within its parent without ever replacing what is at
// `to`. Folders cannot be hard-linked, so where the kernel lacks the
// exclusive rename the target is looked at first; rename(2) could then at
// worst replace an empty folder that appeared in between, never files.
os::Expected<void> rename_folder(const fs::path& from, const fs::path& to) {
    auto renamed = os::sys().rename_exclusive(from, to);
    if (renamed) {
        return {};
    }
    const std::error_code& ec = renamed.error();
    if (ec != std::errc::function_not_supported && ec != std::errc::not_supported &&
        ec != std::errc::invalid_argument) {
        return renamed;
    }
    auto there = os::sys().status(to, false);
    if (there) {
        return os::errno_error(EEXIST);
    }
    if (there.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(there.error());
    }
    return os::sys().rename(from, to);
}

bool is_folder(const fs::path& path) {
    auto status = os::sys().status(path, true);
    return status && status->type == os::EntryType::directory;
}

// Removes the staging folder when the restore ends without having moved
// it into place. Errors of the removal are ignored.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    ~StagingFolder() {
        if (!placed_) {
            (void)os::remove_tree(path_);
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const fs::path& path() const { return path_; }
    // The folder now is the save folder: never remove it.
    void placed() { placed_ = true; }

private:
    fs::path path_;
    bool placed_ = false;
};

// A staged file, written and closed, whose full flush is still to come.
struct Unflushed {
    fs::path path;
    std::uint64_t size = 0;

    const fs::path& flushed_path() const { return path; }
};

// Rebuilds one file of the snapshot below `staging` and checks it;
// `repeated` tells whether an earlier file of the snapshot has the same path,
// `refused` is the list form's refusal of the file, if any, which comes
// after the file's blob check. Gives the file
// closed: its write-back is started, its full flush is the caller's.
Result<Unflushed> stage_file(const fs::path& data_dir, const fs::path& staging, const SaveFile& file,
                             bool repeated, const std::optional<Error>& refused) {
    auto relative = storage::safe_relative(file.path);
    if (!relative) {
        return fail(relative.error());
    }
    if (repeated) {
        return fail(kDuplicatePaths);
    }
    auto blob = storage::blob_path(data_dir, file.hash);
    if (!blob) {
        return fail(blob.error());
    }
    // A missing blob is reported before anything is made for the file.
    auto source = os::open_file(*blob, O_RDONLY);
    if (!source) {
        return fail(os::to_error(source.error(), *blob));
    }
    if (refused) {
        // The blob's own check comes first; nothing is made for the file.
        auto discard = [](std::span<const std::byte>) -> Status { return {}; };
        if (auto checked = storage::expand(*source, file.hash, file.size, discard); !checked) {
            return fail(checked.error());
        }
        return fail(*refused);
    }

    const fs::path target = staging / *relative;
    if (auto made = os::make_directories(target.parent_path()); !made) {
        return fail(os::to_error(made.error(), target.parent_path()));
    }
    auto out = os::open_file(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) {
        return fail(os::to_error(out.error(), target));
    }
    // The blob is checked in the same pass that writes it out: the staged
    // file counts for nothing until the whole blob proved to be exactly the
    // recorded content, and a blob that does not fails the file here.
    auto write_out = [&](std::span<const std::byte> piece) { return os::write_all(out->fd(), piece, target); };
    if (auto written = storage::expand(*source, file.hash, file.size, write_out); !written) {
        return fail(written.error());
    }
    // The staged file holds exactly the recorded content, as far as this
    // process wrote it; the read-back below checks what the file gives back.

    // The time is set before the one flush so that it reaches the disk with
    // the content; a bad time text is reported after the content check.
    auto modified = parse_time(file.modified);
    if (modified) {
        if (auto stamped = os::sys().set_modified(out->fd(), modified->seconds, modified->nanoseconds); !stamped) {
            return fail(os::to_error(stamped.error(), target));
        }
    }
    // The write-back runs while the file is read back and checked and while
    // other files are staged; the full flush comes later and finds little
    // left to write.
    if (auto started = os::sys().start_writeback(out->fd()); !started) {
        return fail(os::to_error(started.error(), target));
    }
    auto hash = storage::hash_file(target);
    if (!hash) {
        return fail(hash.error());
    }
    if (*hash != file.hash) {
        return fail(kStagedMismatch);
    }
    if (!modified) {
        return fail(Error(kInvalidTimestamp, modified.error()));
    }
    // Its flush opens it again: a batch of many staged files holds no open
    // files.
    if (auto closed = out->close(); !closed) {
        return fail(os::to_error(closed.error(), target));
    }
    return Unflushed{target, file.size};
}

// The order in which the files are staged: the first file of each folder,
// then the second of each, and so on, so that the threads create their
// files in different folders rather than queueing on one folder's lock.
std::vector<std::size_t> staging_order(const std::vector<SaveFile>& files) {
    std::map<std::string_view, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string_view path = files[i].path;
        auto cut = path.rfind('/');
        by_folder[cut == std::string_view::npos ? std::string_view() : path.substr(0, cut)].push_back(i);
    }
    std::vector<std::size_t> order;
    order.reserve(files.size());
    for (std::size_t round = 0; order.size() < files.size(); ++round) {
        for (const auto& [folder, indices] : by_folder) {
            if (round < indices.size()) {
                order.push_back(indices[round]);
            }
        }
    }
    return order;
}

// Rebuilds every file of the snapshot, several at once and spread over
// their folders; the error reported is the one a loop over the files in
// their order would meet first.
Status stage_files(const fs::path& data_dir, const fs::path& staging, const std::vector<SaveFile>& files) {
    std::map<std::string_view, std::size_t> first_index;
    for (std::size_t i = 0; i < files.size(); ++i) {
        first_index.try_emplace(files[i].path, i);
    }
    // The first file the list form refuses; no file after it is staged, so
    // the files staged never clash (none is a folder of another).
    std::size_t first_refused = files.size();
    std::optional<Error> refused;
    restore::ListForm form;
    for (std::size_t i = 0; i < files.size() && !refused; ++i) {
        if (auto formed = form.next(files[i]); !formed) {
            first_refused = i;
            refused = std::move(formed.error());
        }
    }
    // No file after the refused one is staged.
    std::vector<std::size_t> order = staging_order(files);
    std::erase_if(order, [&](std::size_t i) { return i > first_refused; });
    const std::optional<Error> none;
    // Staged files wait in batches for their flush and keep the names they
    // were written under; every staged file is flushed before this returns.
    return durable::write_flush_name<Unflushed>(
        files.size(), snapshots::parallelism(),
        [&](std::size_t i) -> Result<std::optional<Unflushed>> {
            auto staged = stage_file(data_dir, staging, files[i], first_index.at(files[i].path) != i,
                                     i == first_refused ? refused : none);
            if (!staged) {
                return fail(staged.error());
            }
            return std::optional<Unflushed>(std::move(*staged));
        },
        {}, order);
}

// Copies the live folder's ignored files into the staging folder, unless
// the snapshot holds a file of the same path; gives the copies, which are
// the caller's to flush.
Result<std::vector<fs::path>> carry_ignored(Engine& engine, const fs::path& save, const fs::path& staging) {
    std::vector<fs::path> copies;
    std::optional<Error> failure;
    // The setting is read once, at the first file.
    std::optional<bool> ignore_temporary;
    auto walked = os::walk(save, [&](const os::WalkEntry& entry) {
        if (entry.type == os::EntryType::symlink) {
            failure = Error(kFolderChanged);
            return false;
        }
        if (entry.type != os::EntryType::file) {
            return true;
        }
        if (!ignore_temporary) {
            auto settings = database::settings(engine.db());
            if (!settings) {
                failure = settings.error();
                return false;
            }
            ignore_temporary = settings->ignore_temporary;
        }
        if (!snapshots::ignored(entry.relative, *ignore_temporary)) {
            return true;
        }
        const fs::path target = staging / entry.relative;
        if (os::sys().status(target, false)) {
            return true;
        }
        if (auto made = os::make_directories(target.parent_path()); !made) {
            failure = os::to_error(made.error(), target.parent_path());
            return false;
        }
        if (auto copied = os::sys().copy_file(entry.path, target); !copied) {
            failure = os::to_error(copied.error(), entry.path);
            return false;
        }
        copies.push_back(target);
        return true;
    });
    if (failure) {
        return fail(*failure);
    }
    if (!walked) {
        return fail(os::to_error(walked.error(), save));
    }
    return copies;
}

// Puts the recovery folder back after a failed swap or verification and
// clears the journal row, which is only cleared once the rename is on the
// storage device: a row that stays makes the next start-up look again.
Status settle_rolled_back(Engine& engine, const fs::path& parent, const std::string& game_id) {
    if (!os::sync_dir(parent)) {
        return {};
    }
    return database::delete_journal_row(engine.db(), game_id);
}

}  // namespace

namespace restore {

namespace {

// The folder holding a save folder, compared and joined by components;
// none for the root and the empty path.
std::optional<fs::path> parent_folder(std::string_view save_path) {
    auto parent = parent_of(components(save_path));
    if (!parent) {
        return std::nullopt;
    }
    return join(*parent);
}

// The folders beside which a restore journal row may still need what is
// there: the parents of the save folders of games with a row. None when
// the journal cannot be read, so that nothing is removed.
std::optional<std::set<fs::path>> journaled_parents(Engine& engine) {
    auto rows = database::journal(engine.db());
    auto games = engine.games();
    if (!rows || !games) {
        return std::nullopt;
    }
    std::set<fs::path> parents;
    for (const auto& row : *rows) {
        for (const Game& game : *games) {
            if (game.id == row.game_id) {
                if (auto parent = parent_folder(game.path)) parents.insert(*parent);
            }
        }
        if (auto parent = parent_folder(row.backup)) parents.insert(*parent);
    }
    return parents;
}

}  // namespace

std::optional<storage::KeptFolders> kept_folders(Engine& engine, const std::vector<fs::path>& more) {
    auto games = engine.games();
    if (!games) {
        return std::nullopt;
    }
    std::vector<fs::path> folders = more;
    for (const Game& game : *games) {
        folders.emplace_back(game.path);
    }
    return storage::KeptFolders(folders);
}

Result<std::vector<fs::path>> journal_folders(Engine& engine) {
    auto rows = engine.db().query("SELECT ifnull(CAST(backup AS TEXT),'') FROM restores");
    if (!rows) {
        return fail(rows.error());
    }
    std::vector<fs::path> folders;
    for (const auto& row : *rows) {
        folders.emplace_back(row.front());
    }
    return folders;
}

void remove_stale_staging(Engine& engine, const Game& game) {
    auto parent = parent_folder(game.path);
    auto journaled = journaled_parents(engine);
    auto kept = kept_folders(engine, {});
    if (parent && journaled && kept && !journaled->contains(*parent)) {
        storage::remove_temp_dirs(*parent, kStagingPrefix, *kept);
    }
}

void remove_stale_staging(Engine& engine, const storage::KeptFolders& kept) {
    auto games = engine.games();
    auto journaled = journaled_parents(engine);
    if (!games || !journaled) {
        return;
    }
    std::set<fs::path> done;
    for (const Game& game : *games) {
        auto parent = parent_folder(game.path);
        if (parent && !journaled->contains(*parent) && done.insert(*parent).second) {
            storage::remove_temp_dirs(*parent, kStagingPrefix, kept);
        }
    }
}

Status ListForm::next(const SaveFile& file) {
    const std::string_view path = file.path;
    // safe_relative takes "a//b", "a/./b" and "a/" for "a/b" and "a"; a
    // scan never records them, so the restored folder would never verify
    // against them.
    if (path.ends_with('/') || path.find("//") != std::string_view::npos || path.starts_with("./") ||
        path.ends_with("/.") || path.find("/./") != std::string_view::npos) {
        return fail("Snapshot file path is not in the form a scan records: " + file.path);
    }
    const bool in_order = !previous_ || *previous_ <= path;
    previous_ = file.path;
    if (!in_order) {
        return fail("Snapshot files are not in path order: " + file.path);
    }
    // A file cannot also be a folder holding another file. In a list in
    // path order every folder of a path comes before it.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (paths_.contains(path.substr(0, slash))) {
            return fail("Snapshot holds a file inside another file: " + file.path);
        }
    }
    paths_.insert(file.path);
    return {};
}

Status check_files(const std::vector<SaveFile>& files) {
    std::set<std::string_view> seen;
    ListForm form;
    for (const SaveFile& file : files) {
        if (auto safe = storage::safe_relative(file.path); !safe) {
            return fail(safe.error());
        }
        if (!seen.insert(file.path).second) {
            return fail(kDuplicatePaths);
        }
        if (auto formed = form.next(file); !formed) {
            return formed;
        }
    }
    return {};
}

bool same_files(const std::vector<SaveFile>& files, const std::vector<SaveFile>& scanned) {
    return snapshots::same_content(files, scanned);
}

namespace {

// The save folder a restore replaces and the folder that holds it, where
// the staging, recovery and failed folders go.
struct SaveFolder {
    fs::path parent;
    fs::path save;
};

// Checks the recorded save folder: a real folder reached through no symbolic
// link, outside the data folder, with a parent.
Result<SaveFolder> locate_save_folder(Engine& engine, const std::string& recorded) {
    if (!is_folder(recorded)) {
        return fail(kSaveUnavailable);
    }
    auto canonical = os::sys().canonical(recorded);
    if (!canonical) {
        return fail(os::to_error(canonical.error(), recorded));
    }
    const auto save_parts = components(recorded);
    const auto canonical_parts = components(canonical->native());
    const auto data_parts = components(engine.data_dir().native());
    if (save_parts != canonical_parts || is_prefix(canonical_parts, data_parts) ||
        is_prefix(data_parts, canonical_parts)) {
        return fail(kLocationChanged);
    }
    auto parent_parts = parent_of(save_parts);
    if (!parent_parts || !ends_in_name(save_parts)) {
        return fail(kInvalidSaveDirectory);
    }
    const fs::path parent = join(*parent_parts);
    return SaveFolder{parent, parent / save_parts.back()};
}

// A folder that is a mount point cannot be moved aside: found out before
// anything is staged or captured, rather than at the swap.
Status refuse_mount_point(const fs::path& save) {
    if (auto mounted = os::sys().is_mount_point(save); mounted && *mounted) {
        return fail(cannot_move_text(std::make_error_code(std::errc::device_or_resource_busy)));
    }
    return {};
}

Result<Snapshot> take_safety_snapshot(Engine& engine, const std::string& game_id) {
    auto captured = engine.capture(game_id, "safety", kSafetyLabel);
    if (!captured) {
        return fail(captured.error());
    }
    if (!*captured) {
        return fail(kNoSafetySnapshot);
    }
    os::hook("restore.safety-taken");
    return std::move(**captured);
}

// The staging folder and every folder below it that holds a staged file or
// a copy: the folders whose entries the swap relies on.
std::set<fs::path> staged_folders(const fs::path& staging, const std::vector<SaveFile>& files,
                                  const std::vector<fs::path>& copies) {
    const fs::path root = staging.lexically_normal();
    std::set<fs::path> folders{root};
    auto add_parents = [&](const fs::path& file) {
        for (fs::path folder = file.lexically_normal().parent_path(); folder != root && folder.has_relative_path();
             folder = folder.parent_path()) {
            if (!folders.insert(folder).second) {
                break;  // its parents are in already
            }
        }
    };
    for (const SaveFile& file : files) {
        add_parents(staging / file.path);
    }
    for (const fs::path& copy : copies) {
        add_parents(copy);
    }
    return folders;
}

// Copies the live folder's ignored files into the staging folder, then
// makes the copies and the entries of every staged folder durable: each
// copy flushed, then each folder, our own files only.
Status complete_staging(Engine& engine, const fs::path& save, const fs::path& staging,
                        const std::vector<SaveFile>& files) {
    auto carried = carry_ignored(engine, save, staging);
    if (!carried) {
        return fail(carried.error());
    }
    if (auto flushed = durable::flush_files(*carried); !flushed) {
        return fail(flushed.error());
    }
    durable::FolderSyncs folders;
    for (const fs::path& folder : staged_folders(staging, files, *carried)) {
        folders.add(folder);
    }
    if (auto flushed = folders.flush(); !flushed) {
        return fail(flushed.error());
    }
    // Every file and folder of the staging folder is on the storage device.
    os::hook("restore.ignored-copied");
    return {};
}

// Refuses to go on when the save folder no longer holds what the safety
// snapshot captured, or when the game has started.
Status check_game_idle(Engine& engine, const fs::path& save, const Snapshot& safety, const std::string& game_id) {
    auto settings = database::settings(engine.db());
    if (!settings) {
        return fail(settings.error());
    }
    auto live = snapshots::scan(save, settings->ignore_temporary);
    if (!live) {
        return fail(live.error());
    }
    if (!snapshots::same_content(*live, safety.files)) {
        return fail(kStillWriting);
    }
    os::hook("restore.before-process-check");

    if (auto refreshed = engine.refresh_processes(); !refreshed) {
        return fail(refreshed.error());
    }
    auto fresh = engine.game(game_id);
    if (!fresh) {
        return fail(fresh.error());
    }
    if (fresh->running) {
        return fail(kGameStarted);
    }
    return {};
}

// Names the recovery folder (nothing is created yet) and gives the staging
// folder the save folder's permission bits.
Result<fs::path> prepare_swap(const SaveFolder& folder, const fs::path& staging) {
    auto recovery_id = new_id();
    if (!recovery_id) {
        return fail(recovery_id.error());
    }
    const fs::path recovery = folder.parent / (std::string(kRecoveryPrefix) + *recovery_id);

    auto save_status = os::sys().status(folder.save, true);
    if (!save_status) {
        return fail(os::to_error(save_status.error(), folder.save));
    }
    if (auto moded = os::sys().chmod(staging, save_status->permissions); !moded) {
        return fail(os::to_error(moded.error(), staging));
    }
    os::hook("restore.checked");
    return recovery;
}

// Writes the journal row, moves the save folder aside to `recovery` and the
// staging folder into its place; a failed swap puts the save folder back.
Status swap_in(Engine& engine, const SaveFolder& folder, StagingFolder& staging, const fs::path& recovery,
               const std::string& game_id) {
    const std::string recovery_text = utf8::path_text(recovery);
    if (auto journaled = database::add_journal_row(engine.db(), game_id, recovery_text); !journaled) {
        return fail(journaled.error());
    }
    // From here until the row is deleted, the next start-up finds the row if
    // this process stops.
    os::hook("restore.journal-written");

    if (auto aside = rename_folder(folder.save, recovery); !aside) {
        if (auto cleared = database::delete_journal_row(engine.db(), game_id); !cleared) {
            return fail(cleared.error());
        }
        return fail(cannot_move_text(aside.error()));
    }
    // A flush that fails here is covered by the journal row, which stays
    // until a later flush of the parent succeeds.
    (void)os::sync_dir(folder.parent);
    // The pre-restore folder is whole at `recovery`; nothing is at `save`.
    os::hook("restore.moved-aside");

    if (auto swapped = rename_folder(staging.path(), folder.save); !swapped) {
        const std::string error = os_text(swapped.error());
        if (auto back = rename_folder(recovery, folder.save); !back) {
            return fail("Restore failed (" + error + "); rollback failed (" + os_text(back.error()) +
                        "). Your original saves are preserved at " + recovery_text);
        }
        os::hook("restore.swap-rolled-back");
        if (auto settled = settle_rolled_back(engine, folder.parent, game_id); !settled) {
            return fail(settled.error());
        }
        return fail("Restore failed and was rolled back: " + error);
    }
    staging.placed();
    (void)os::sync_dir(folder.parent);
    // The staged folder is the save folder; the journal row still names the
    // recovery folder.
    os::hook("restore.swapped");
    return {};
}

// Scans the restored folder against the snapshot; when they differ, moves
// the restored folder aside to a failed folder and the recovery folder back.
Status verify_or_roll_back(Engine& engine, const SaveFolder& folder, const std::vector<SaveFile>& files,
                           const fs::path& recovery, const std::string& game_id) {
    auto final_settings = database::settings(engine.db());
    if (!final_settings) {
        return fail(final_settings.error());
    }
    auto restored = snapshots::scan(folder.save, final_settings->ignore_temporary);
    if (restored && restore::same_files(files, *restored)) {
        os::hook("restore.verified");
        return {};
    }
    const std::string recovery_text = utf8::path_text(recovery);
    auto failed_id = new_id();
    if (!failed_id) {
        return fail(failed_id.error());
    }
    const fs::path failed = folder.parent / (std::string(kFailedPrefix) + *failed_id);
    if (auto aside = rename_folder(folder.save, failed); !aside) {
        return fail(Error("Verification failed. Original saves are preserved at " + recovery_text,
                          os::to_error(aside.error())));
    }
    (void)os::sync_dir(folder.parent);
    os::hook("restore.failed-moved-aside");
    if (auto back = rename_folder(recovery, folder.save); !back) {
        return fail(Error("Rollback failed. Original saves are preserved at " + recovery_text,
                          os::to_error(back.error())));
    }
    os::hook("restore.verify-rolled-back");
    if (auto settled = settle_rolled_back(engine, folder.parent, game_id); !settled) {
        return fail(settled.error());
    }
    return fail("Restored files did not verify. Original saves were restored; attempted restore is preserved at " +
                utf8::path_text(failed));
}

// Writes the safety snapshot with its notes and clears the journal row, in
// one transaction, once both renames are on the storage device.
Status settle(Engine& engine, const fs::path& parent, const Snapshot& restored, Snapshot& safety,
              const std::string& recovery_text, const std::string& game_id) {
    if (auto flushed = os::sync_dir(parent); !flushed) {
        return fail(Error(kNotFinalized, os::to_error(flushed.error(), parent)));
    }
    auto transaction = database::Transaction::begin(engine.db());
    if (!transaction) {
        return fail(transaction.error());
    }
    safety.notes = "Created automatically before restoring " + restored.created_at +
                   ". Original files also remain at " + recovery_text +
                   ". Remove that recovery folder only after checking the restored game.";
    if (auto written = database::snapshot(engine.db(), safety); !written) {
        return fail(written.error());
    }
    if (auto cleared = database::delete_journal_row(engine.db(), game_id); !cleared) {
        return fail(cleared.error());
    }
    if (auto committed = transaction->commit(); !committed) {
        return fail(Error(kNotFinalized, committed.error()));
    }
    os::hook("restore.committed");
    return {};
}

}  // namespace

// Stage -> safety snapshot -> swap -> verify or roll back -> settle.
Result<Restored> restore_snapshot(Engine& engine, std::string_view snapshot_id) {
    auto snapshot = engine.snapshot(snapshot_id);
    if (!snapshot) {
        return fail(snapshot.error());
    }
    auto game = engine.game(snapshot->game_id);
    if (!game) {
        return fail(game.error());
    }
    const std::string game_id = game->id;
    auto folder = locate_save_folder(engine, game->path);
    if (!folder) {
        return fail(folder.error());
    }
    if (auto movable = refuse_mount_point(folder->save); !movable) {
        return fail(movable.error());
    }

    // Staging folders an earlier restore left there when it was stopped.
    remove_stale_staging(engine, *game);
    auto created = storage::create_temp_dir(folder->parent, kStagingPrefix);
    if (!created) {
        return fail(Error(kCannotStage, created.error()));
    }
    StagingFolder staging(std::move(*created));
    os::hook("restore.staging-created");
    if (auto staged = stage_files(engine.data_dir(), staging.path(), snapshot->files); !staged) {
        return fail(staged.error());
    }
    // The staging folder holds every file of the snapshot, each flushed and
    // checked against its recorded hash, carrying its recorded time.
    os::hook("restore.staged");

    auto safety = take_safety_snapshot(engine, game_id);
    if (!safety) {
        return fail(safety.error());
    }
    if (auto completed = complete_staging(engine, folder->save, staging.path(), snapshot->files); !completed) {
        return fail(completed.error());
    }
    if (auto idle = check_game_idle(engine, folder->save, *safety, game_id); !idle) {
        return fail(idle.error());
    }
    auto recovery = prepare_swap(*folder, staging.path());
    if (!recovery) {
        return fail(recovery.error());
    }
    if (auto swapped = swap_in(engine, *folder, staging, *recovery, game_id); !swapped) {
        return fail(swapped.error());
    }
    if (auto verified = verify_or_roll_back(engine, *folder, snapshot->files, *recovery, game_id); !verified) {
        return fail(verified.error());
    }
    const std::string recovery_text = utf8::path_text(*recovery);
    if (auto settled = settle(engine, folder->parent, *snapshot, *safety, recovery_text, game_id); !settled) {
        return fail(settled.error());
    }
    return Restored{snapshot->id, safety->id, recovery_text};
}

}  // namespace restore

Result<RestorePreview> Engine::preview_restore(std::string_view snapshot_id) {
    auto snapshot = this->snapshot(snapshot_id);
    if (!snapshot) {
        return fail(snapshot.error());
    }
    if (snapshot->files.empty()) {
        return fail(kEmptySnapshot);
    }
    auto game = this->game(snapshot->game_id);
    if (!game) {
        return fail(game.error());
    }
    if (snapshot->source_path && *snapshot->source_path != game->path) {
        return fail(kForeignSnapshot);
    }
    auto settings = database::settings(db_);
    if (!settings) {
        return fail(settings.error());
    }
    auto live = snapshots::scan(game->path, settings->ignore_temporary);
    if (!live) {
        return fail(live.error());
    }
    if (auto refreshed = refresh_processes(); !refreshed) {
        return fail(refreshed.error());
    }
    auto changes = snapshots::compare(*live, snapshot->files);
    auto fresh = this->game(snapshot->game_id);
    if (!fresh) {
        return fail(fresh.error());
    }

    RestorePreview preview;
    preview.snapshot_id = std::string(snapshot_id);
    preview.save_path = game->path;
    preview.file_count = snapshot->files.size();
    preview.current_file_count = live->size();
    preview.identical = changes.empty();
    preview.changes = std::move(changes);
    preview.game_running = fresh->running;
    return preview;
}

Result<RestoreReport> Engine::restore_report(std::string_view snapshot_id) {
    auto preview = preview_restore(snapshot_id);
    if (!preview) {
        return fail(preview.error());
    }
    if (preview->game_running) {
        return fail(kGameRunning);
    }

    RestoreReport report;
    report.restored_at = format_time(now());
    report.snapshot_id = std::string(snapshot_id);
    report.save_path = preview->save_path;
    report.file_count = preview->file_count;
    report.changed_files = preview->changes.size();
    if (preview->identical) {
        report.status = "unchanged";
        return report;
    }
    auto restored = restore::restore_snapshot(*this, snapshot_id);
    if (!restored) {
        return fail(restored.error());
    }
    report.status = "restored";
    report.safety_snapshot_id = std::move(restored->safety_snapshot_id);
    report.recovery_path = std::move(restored->recovery_path);
    return report;
}

// Journal rows are read with their column types, so that one unreadable row
// cannot keep the library closed: a row tied to no known game is kept as
// found for inspection, and a malformed row of a known game pauses that game
// with a message and is cleared. Files are never touched for either.
Status Engine::recover_interrupted_restores() {
    auto rows = db_.query(
        "SELECT ifnull(CAST(game_id AS TEXT),''),ifnull(CAST(backup AS TEXT),''),typeof(game_id),typeof(backup) "
        "FROM restores");
    if (!rows) {
        return fail(rows.error());
    }
    for (const auto& row : *rows) {
        const std::string& game_id = row[0];
        const std::string& backup_text = row[1];
        if (row[2] != "text") {
            continue;
        }
        auto all = games();
        if (!all) {
            return fail(all.error());
        }
        auto found = std::find_if(all->begin(), all->end(), [&](const Game& g) { return g.id == game_id; });
        if (found == all->end()) {
            continue;
        }
        Game game = std::move(*found);

        const auto save_parts = components(game.path);
        const auto backup_parts = components(backup_text);
        const auto save_parent = parent_of(save_parts);
        const auto backup_parent = parent_of(backup_parts);
        const bool same_parent = save_parent == backup_parent;
        const bool recovery_name = ends_in_name(backup_parts) &&
                                   utf8::lossy(backup_parts.back()).starts_with(restore::kRecoveryPrefix);
        if (row[3] != "text" || !same_parent || !recovery_name) {
            game.watching = false;
            game.error = kInvalidJournal;
            if (auto written = database::game(db_, game); !written) {
                return fail(written.error());
            }
            if (auto cleared = database::delete_journal_row(db_, game_id); !cleared) {
                return fail(cleared.error());
            }
            continue;
        }

        const fs::path save = game.path;
        const fs::path backup = backup_text;
        const std::string backup_shown = utf8::path_text(backup);
        bool moved_back = false;
        std::string text;
        if (os::sys().status(save, true)) {
            text = review_text(backup_shown);
        } else if (is_folder(backup)) {
            if (auto back = rename_folder(backup, save); back) {
                moved_back = true;
                text = kRolledBackAtStart;
            } else {
                text = "Interrupted restore needs recovery: " + os_text(back.error()) + ". Original files remain at " +
                       backup_shown;
            }
        } else {
            text = review_text(backup_shown);
        }
        // A move back counts only once it is on the storage device; until
        // then the row stays and the next start-up looks again.
        bool settled = true;
        if (moved_back) {
            settled = save_parent && os::sync_dir(join(*save_parent)).has_value();
            os::hook("recover.moved-back");
        }

        game.watching = false;
        game.error = std::move(text);
        if (auto written = database::game(db_, game); !written) {
            return fail(written.error());
        }
        if (settled && is_folder(save)) {
            if (auto cleared = database::delete_journal_row(db_, game_id); !cleared) {
                return fail(cleared.error());
            }
        }
    }
    return {};
}

}  // namespace kestrove
