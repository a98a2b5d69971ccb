/*
 * Opens the library and serves its basic reads and small updates, from single records to the
 * combined view for the interface. Opening must keep its order: folder, canonical path, lock,
 * database, recovery of interrupted restores, then clean-up. After that, reads parse stored record
 * text into games and snapshots, and the updates to a single game or snapshot load the record,
 * change some fields and write it back whole. The caller's hold on the engine mutex keeps such a
 * load and write from interleaving with another update.
 */
#include "core/engine.hpp"

#include <fcntl.h>

#include <algorithm>

#include "core/archive.hpp"
#include "core/restore.hpp"
#include "core/retention.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingFolder = kMissingFolderText;
constexpr const char* kNoFilesBackedUp =
    "No save files backed up. Choose the folder containing the game's existing save files. Empty "
    "checkpoints cannot restore progress.";

// Every row of a one-column query read as a record; the first row that
// cannot be read fails the whole list with its error.
template <class T>
Result<std::vector<T>> read_rows(database::Connection& db, std::string_view sql,
                                 Result<T> (*from_text)(std::string_view)) {
    auto rows = db.query(sql);
    if (!rows) {
        return fail(rows.error());
    }
    std::vector<T> records;
    records.reserve(rows->size());
    for (const auto& row : *rows) {
        auto record = from_text(row.front());
        if (!record) {
            return fail(record.error());
        }
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace

Result<Engine> Engine::open(const fs::path& requested) {
    if (auto made = os::make_directories(requested); !made) {
        return fail(Error("Cannot create snapshot storage directory", os::to_error(made.error())));
    }
    // Resolved after the folder exists and before the lock path is built, so that two spellings of
    // one folder lead to the same "engine.lock" and the second open is refused.
    auto data_dir = os::sys().canonical(requested);
    if (!data_dir) {
        return fail(os::to_error(data_dir.error(), requested));
    }
    const fs::path lock_path = *data_dir / "engine.lock";
    // Never truncated or written: the file only carries the lock.
    auto lock_file = os::open_file(lock_path, O_RDWR | O_CREAT, 0666);
    if (!lock_file) {
        return fail(os::to_error(lock_file.error(), lock_path));
    }
    // Any lock failure gets this message; the system's error is kept as its cause and tells a lock
    // held elsewhere from another failure.
    if (auto locked = os::sys().lock(lock_file->fd()); !locked) {
        return fail(Error("This snapshot library is already open in another Kestrove process",
                          os::to_error(locked.error())));
    }
    // From here on the lock is held; nothing of the library was read before.
    auto db = database::open(*data_dir / "library.sqlite3");
    if (!db) {
        return fail(db.error());
    }
    // The three locals are moved from here, so the later steps must go through `engine`.
    Engine engine(std::move(*data_dir), std::move(*db), std::move(*lock_file));
    // The folders the journal names, read before its rows are dealt with:
    // whatever becomes of a row, the clean-up below leaves its folder as
    // the row's handling says it is.
    auto named = restore::journal_folders(engine);
    // A failed recovery fails the whole open, so no caller receives an Engine whose journal was
    // not dealt with.
    if (auto recovered = engine.recover_interrupted_restores(); !recovered) {
        return fail(recovered.error());
    }
    // What imports and restores stopped by a crash left behind: only our
    // own scratch and staging folders, which hold copies, never the only
    // copy of anything, and never a folder that is or holds a save folder.
    if (auto kept = named ? restore::kept_folders(engine, *named) : std::nullopt) {
        // Reached only when both the journal's folders and the set to keep are known. Otherwise
        // nothing is removed, and the open still succeeds.
        archive::remove_stale_scratch(engine.data_dir(), *kept);
        restore::remove_stale_staging(engine, *kept);
    }
    return engine;
}

Result<std::vector<Game>> Engine::games() {
    // This order matters beyond display: panic_target falls back on it when activities tie.
    return read_rows<Game>(db_, "SELECT data FROM games ORDER BY rowid", game_from_text);
}

Result<std::vector<Snapshot>> Engine::snapshots() {
    std::vector<Snapshot> all;
    auto done = each_snapshot([&](Snapshot& snapshot) -> Status {
        // Moving out is fine because each_snapshot parses a fresh record for each row and does not
        // use it after the callback.
        all.push_back(std::move(snapshot));
        return {};
    });
    if (!done) {
        return fail(done.error());
    }
    return all;
}

Status Engine::each_snapshot(const std::function<Status(Snapshot&)>& each) {
    return database::each_snapshot_text(db_, [&](std::string_view text) -> Result<bool> {
        auto snapshot = snapshot_from_text(text);
        if (!snapshot) {
            return fail(snapshot.error());
        }
        if (auto handled = each(*snapshot); !handled) {
            return fail(handled.error());
        }
        // True asks for the next row; latest_snapshot returns false to stop.
        return true;
    });
}

Result<Game> Engine::game(std::string_view id) {
    // Parses the whole list, so an unreadable row of another game fails this lookup too, unlike
    // snapshot(), which reads one row.
    auto all = games();
    if (!all) {
        return fail(all.error());
    }
    for (auto& game : *all) {
        if (game.id == id) {
            // `game` is a reference into the list, so without the explicit move the record would
            // be copied.
            return std::move(game);
        }
    }
    return fail("Game not found");
}

Result<Snapshot> Engine::snapshot(std::string_view id) {
    auto text = database::snapshot_text(db_, id);
    if (!text) {
        return fail(text.error());
    }
    // Two layers: the outer result says whether the read worked, the inner optional whether the
    // row exists.
    if (!text->has_value()) {
        return fail("Snapshot not found");
    }
    return snapshot_from_text(**text);
}

Result<std::optional<Snapshot>> Engine::latest_snapshot(std::string_view game_id) {
    // Read from the row's text where SQLite holds it, not from a copy.
    std::optional<Snapshot> newest;
    auto done = database::each_game_snapshot_text(db_, game_id, [&](std::string_view text) -> Result<bool> {
        auto snapshot = snapshot_from_text(text);
        if (!snapshot) {
            return fail(snapshot.error());
        }
        newest.emplace(std::move(*snapshot));
        // Stops after the first row, the newest, so older rows are not parsed. With no rows the
        // callback never runs and `newest` stays empty, which is a success.
        return false;
    });
    if (!done) {
        return fail(done.error());
    }
    return newest;
}

Status Engine::save_settings(const Settings& settings) {
    if (auto checked = database::check_settings(settings); !checked) {
        return checked;
    }
    return database::write_settings(db_, settings);
}

Status Engine::patch_snapshot(std::string_view id, std::string label, std::string notes, bool favorite,
                              bool is_protected) {
    auto snapshot = this->snapshot(id);
    if (!snapshot) {
        return fail(snapshot.error());
    }
    snapshot->label = std::move(label);
    snapshot->notes = std::move(notes);
    snapshot->favorite = favorite;
    snapshot->is_protected = is_protected;
    return database::snapshot(db_, *snapshot);
}

Status Engine::set_retention(std::string_view game_id, std::string_view policy) {
    if (auto valid = retention::validate(policy); !valid) {
        return valid;
    }
    auto game = this->game(game_id);
    if (!game) {
        return fail(game.error());
    }
    game->retention = std::string(policy);
    // Writing the row also moves the game to the end of games(), which lists rows by their last
    // write.
    return database::game(db_, *game);
}

void Engine::record_error(std::string_view game_id, std::string_view message) {
    auto game = this->game(game_id);
    if (!game) {
        return;
    }
    game->error = std::string(message);
    (void)database::game(db_, *game);
}

BackupFacts backup_facts(const Snapshot& snapshot) {
    return BackupFacts{snapshot.game_id, !snapshot.files.empty(), snapshot.source_path};
}

namespace {

// Relies on change_save_folder filling in null source paths before it switches the game's path.
// When a game moves from /a/old to /a/new, its unmarked snapshots become "/a/old" and stop
// counting here, so the view reports no backup until a snapshot with files is taken from /a/new.
bool backs_up(const BackupFacts& facts, const Game& game) {
    return facts.game_id == game.id && facts.has_files &&
           (!facts.source_path.has_value() || *facts.source_path == game.path);
}

}  // namespace

void apply_view_errors(std::vector<Game>& games, std::span<const BackupFacts* const> backups) {
    for (auto& game : games) {
        auto status = os::sys().status(game.path, /*follow_links=*/true);
        // A status call that fails counts as a missing folder, and this case wins over the backup
        // check. Only the passed list changes, so the stored error shows again once neither case
        // applies.
        if (!status || status->type != os::EntryType::directory) {
            game.error = kMissingFolder;
        } else if (std::none_of(backups.begin(), backups.end(),
                                [&](const BackupFacts* facts) { return backs_up(*facts, game); })) {
            game.error = kNoFilesBackedUp;
        }
    }
}

Result<LibraryView> Engine::library() {
    auto games = this->games();
    if (!games) {
        return fail(games.error());
    }
    auto snapshots = this->snapshots();
    if (!snapshots) {
        return fail(snapshots.error());
    }
    std::vector<BackupFacts> facts;
    for (const auto& snapshot : *snapshots) {
        if (!snapshot.files.empty()) {
            facts.push_back(backup_facts(snapshot));
        }
    }
    // Pointers are taken only once `facts` is complete: a later push_back could reallocate it and
    // leave them dangling.
    std::vector<const BackupFacts*> backups;
    backups.reserve(facts.size());
    for (const auto& f : facts) {
        backups.push_back(&f);
    }
    apply_view_errors(*games, backups);
    auto settings = database::settings(db_);
    if (!settings) {
        return fail(settings.error());
    }
    LibraryView view;
    view.games = std::move(*games);
    view.snapshots = std::move(*snapshots);
    view.settings = std::move(*settings);
    view.storage_bytes = storage::usage(data_dir_, snapshots::parallelism());
    view.storage_path = utf8::path_text(data_dir_);
    return view;
}

Result<Game> Engine::panic_target() {
    auto settings = database::settings(db_);
    if (!settings) {
        return fail(settings.error());
    }
    // A chosen id that matches no game ends in "Game not found"; there is no fallback to the
    // watched games.
    if (settings->panic_game_id.has_value()) {
        // The chosen game, whether watched or running or not.
        return game(*settings->panic_game_id);
    }
    auto games = this->games();
    if (!games) {
        return fail(games.error());
    }
    std::vector<Game> candidates;
    for (auto& game : *games) {
        if (game.watching) {
            candidates.push_back(std::move(game));
        }
    }
    // Newest activity first, never-active last; ties keep the list order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Game& a, const Game& b) {
        if (a.last_activity.has_value() != b.last_activity.has_value()) {
            return a.last_activity.has_value();
        }
        // Two games without activity compare false both ways and so count as equal, which the sort
        // needs for a consistent order. Activities 5, none, 9 come out as 9, 5, none.
        return a.last_activity.has_value() && *a.last_activity > *b.last_activity;
    });
    if (candidates.empty()) {
        return fail("Add a monitored game first");
    }
    // A running game wins over a more recently active idle one: with idle X at 9 and running Y at
    // 5, Y is chosen. The flag is the stored one, not read anew here. If none runs, the front of
    // the sorted list is taken.
    for (auto& game : candidates) {
        if (game.running) {
            return std::move(game);
        }
    }
    return std::move(candidates.front());
}

}  // namespace kestrove
