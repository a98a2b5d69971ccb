#include "core/games.hpp"

#include <algorithm>

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/system.hpp"
#include "core/scanner.hpp"  // game definitions
#include "core/snapshots.hpp"
#include "core/utf8.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListedFiles = 8;

// The non-empty components of a path ("/" separated).
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            std::string_view part = path.substr(start, end - start);
            if (part != ".") {
                out.push_back(part);
            }
        }
        start = end + 1;
    }
    return out;
}

// True when `inner` equals `outer` or lies inside it, comparing whole
// components: "/a/bc" is not inside "/a/b".
bool within(std::string_view inner, std::string_view outer) {
    auto in = components(inner);
    auto out = components(outer);
    return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

bool overlapping(std::string_view a, std::string_view b) { return within(a, b) || within(b, a); }

Error full_text_error(std::string prefix, const Error& error) { return Error(prefix + error.user_text()); }

}  // namespace

namespace games {

bool any_running(const std::vector<std::string>& executables, const std::vector<std::string>& names) {
    for (const auto& exe : executables) {
        for (const auto& name : names) {
            if (os::same_process_name(name, exe)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// The path as the user meant it: not blank, and a leading "~" component
// taken as the home folder. Otherwise the path is used exactly as entered.
Result<fs::path> entered_path(std::string_view path, const os::Platform& platform) {
    if (utf8::trim_white_space(path).empty()) {
        return fail("Choose a save folder first");
    }
    // The system would read the path only up to a NUL and act on another
    // folder; it is refused as the system refuses a name it cannot take.
    if (path.find('\0') != std::string_view::npos) {
        return fail(Error("Save folder cannot be found or accessed",
                          os::to_error(std::make_error_code(std::errc::invalid_argument))));
    }
    if (path != "~" && !path.starts_with("~/")) {
        return fs::path{std::string(path)};
    }
    auto home = platform.home_dir();
    if (!home) {
        return fail("Could not find your home directory");
    }
    // The components after "~": "~//saves" names home/saves, not /saves.
    std::string_view rest = path.substr(1);
    while (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    return rest.empty() ? *home : *home / std::string(rest);
}

// The canonical path, which must name a folder other than the root.
Result<fs::path> canonical_folder(const fs::path& chosen) {
    auto canonical = os::sys().canonical(chosen);
    if (!canonical) {
        return fail(Error("Save folder cannot be found or accessed", os::to_error(canonical.error())));
    }
    auto kind = os::sys().status(*canonical, true);
    if (!kind || kind->type != os::EntryType::directory || canonical->native() == "/" ||
        !canonical->has_relative_path()) {
        return fail("Choose a game save folder, not a drive root");
    }
    return std::move(*canonical);
}

// The folder and the library's own data folder keep apart.
Status apart_from_storage(Engine& engine, const fs::path& folder) {
    if (overlapping(folder.native(), engine.data_dir().native())) {
        return fail(
            "Save and backup storage folders must not overlap. Choose the game's save folder; Kestrove manages "
            "backup storage separately.");
    }
    return {};
}

// Not a game's own folder in a Steam library (deeper folders pass).
Status not_steam_install(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    if (parent.filename() == "common" && parent.parent_path().filename() == "steamapps") {
        return fail("This is a Steam installation folder. Choose the folder containing the game's save files instead.");
    }
    return {};
}

// Apart from every other game's save folder, watched or not.
Status apart_from_other_games(Engine& engine, const fs::path& folder, std::optional<std::string_view> game_id) {
    auto games = engine.games();
    if (!games) {
        return std::unexpected(std::move(games.error()));
    }
    for (const auto& other : *games) {
        if (game_id && other.id == *game_id) {
            continue;
        }
        if (overlapping(other.path, folder.native())) {
            return fail("This folder overlaps another monitored game");
        }
    }
    return {};
}

// Walks the folder without following links and counts the files a
// snapshot would hold, listing the first eight in walk order.
Result<FolderInspection> summarise_folder(const fs::path& folder, bool ignore_temporary) {
    FolderInspection inspection;
    inspection.path = utf8::path_text(folder);
    std::optional<Error> refusal;
    auto visit = [&](const os::WalkEntry& entry) -> bool {
        if (entry.type == os::EntryType::directory) {
            return true;
        }
        if (entry.type == os::EntryType::symlink) {
            refusal = Error("Save folders containing symbolic links are not supported");
            return false;
        }
        auto relative = snapshots::capture_path(entry, ignore_temporary);
        if (!relative) {
            refusal = std::move(relative.error());
            return false;
        }
        if (!*relative) {
            return true;
        }
        auto status = os::sys().status(entry.path, false);
        if (!status) {
            refusal = os::to_error(status.error(), entry.path);
            return false;
        }
        if (inspection.total_bytes > UINT64_MAX - status->size) {
            refusal = Error("Save folder is too large");
            return false;
        }
        ++inspection.file_count;
        inspection.total_bytes += status->size;
        if (inspection.files.size() < kListedFiles) {
            inspection.files.push_back({std::move(**relative), status->size});
        }
        return true;
    };
    auto on_error = [&](const fs::path& where, const std::error_code& code) {
        refusal = os::to_error(code, where).context("Cannot read the selected folder");
        return false;
    };
    // Each folder's entries as the file system lists them: the first eight
    // files are shown in that order, unsorted.
    if (auto walked = os::walk(folder, visit, on_error, os::WalkOrder::as_listed); !walked && !refusal) {
        refusal = os::to_error(walked.error(), folder).context("Cannot read the selected folder");
    }
    if (refusal) {
        return fail(std::move(*refusal));
    }
    return inspection;
}

}  // namespace

// The checks in their order; the first that fails ends the inspection.
Result<FolderInspection> inspect_folder(Engine& engine, std::string_view path, std::optional<std::string_view> game_id,
                                        const os::Platform& platform) {
    auto chosen = entered_path(path, platform);
    if (!chosen) {
        return std::unexpected(std::move(chosen.error()));
    }
    auto folder = canonical_folder(*chosen);
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    if (Status apart = apart_from_storage(engine, *folder); !apart) {
        return std::unexpected(std::move(apart.error()));
    }
    if (Status steam = not_steam_install(*folder); !steam) {
        return std::unexpected(std::move(steam.error()));
    }
    if (Status others = apart_from_other_games(engine, *folder, game_id); !others) {
        return std::unexpected(std::move(others.error()));
    }
    // The ignore rule follows the settings.
    auto settings = database::settings(engine.db());
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    return summarise_folder(*folder, settings->ignore_temporary);
}

Status refresh_processes(Engine& engine, const os::ProcessList& processes) {
    const std::vector<std::string> names = processes.names();
    auto games = engine.games();
    if (!games) {
        return std::unexpected(std::move(games.error()));
    }
    // Every row is written, changed or not, in library order (which keeps
    // the order); the first failing write ends the call.
    for (auto& game : *games) {
        game.running = any_running(game.executables, names);
        if (auto written = database::game(engine.db(), game); !written) {
            return written;
        }
    }
    return {};
}

}  // namespace games

Result<FolderInspection> Engine::inspect_folder(std::string_view path, std::optional<std::string_view> game_id) {
    return games::inspect_folder(*this, path, game_id, os::Platform::current());
}

Status Engine::refresh_processes() { return games::refresh_processes(*this, os::SystemProcessList()); }

Result<Game> Engine::add_game(std::string_view name, std::string_view path, std::optional<std::string> steam_app_id) {
    std::string trimmed(utf8::trim_white_space(name));
    if (trimmed.empty()) {
        return fail("Give your game a name");
    }
    auto inspection = inspect_folder(path, std::nullopt);
    if (!inspection) {
        return std::unexpected(std::move(inspection.error()));
    }
    if (inspection->file_count == 0) {
        return fail(
            "No save files found. Choose the folder where the game already saves your progress, not an empty folder "
            "for backups.");
    }
    auto definitions = scanner::load_definitions(data_dir() / scanner::kUserDefinitionsFile);
    if (!definitions) {
        return std::unexpected(std::move(definitions.error()));
    }
    auto settings = database::settings(db());
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    auto id = new_id();
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    Game game;
    game.id = std::move(*id);
    game.name = trimmed;
    game.path = inspection->path;
    game.steam_app_id = std::move(steam_app_id);
    game.watching = true;
    game.retention = settings->default_retention;
    game.running = false;
    if (const auto* definition = scanner::find_definition(*definitions, trimmed)) {
        game.executables = definition->executables;
    }

    // A full scan before anything is stored: a folder that cannot be
    // captured is refused without leaving a game behind.
    auto files = snapshots::scan(game.path, settings->ignore_temporary);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    if (auto written = database::game(db(), game); !written) {
        return std::unexpected(std::move(written.error()));
    }
    // The game exists from here on, whatever its first snapshot does. The
    // scan above is the first snapshot's own first scan, so the folder is
    // read once less; the capture's scan after storing still catches a
    // change made since.
    if (auto first = capture_scanned(game.id, "automatic", "", std::move(*files)); !first) {
        record_error(game.id, full_text_error("Initial snapshot failed: ", first.error()).message());
    }
    return this->game(game.id);
}

Result<Game> Engine::change_save_folder(std::string_view game_id, std::string_view path) {
    auto inspection = inspect_folder(path, game_id);
    if (!inspection) {
        return std::unexpected(std::move(inspection.error()));
    }
    if (inspection->file_count == 0) {
        return fail("No save files found. Choose the folder containing your existing game saves.");
    }
    auto game = this->game(game_id);
    if (!game) {
        return game;
    }
    if (inspection->path == game->path) {
        return game;
    }

    {
        auto transaction = database::Transaction::begin(db());
        if (!transaction) {
            return std::unexpected(std::move(transaction.error()));
        }
        // Older snapshots stay marked as copies of the old folder. Only
        // this game's rows are read; those to mark are gathered first and
        // written after the reading has ended.
        std::vector<Snapshot> unmarked;
        auto read = database::each_game_snapshot_text(db(), game->id, [&](std::string_view text) -> Result<bool> {
            auto snapshot = snapshot_from_text(text);
            if (!snapshot) {
                return fail(snapshot.error());
            }
            if (snapshot->game_id == game->id && !snapshot->source_path) {
                unmarked.push_back(std::move(*snapshot));
            }
            return true;
        });
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        for (auto& snapshot : unmarked) {
            snapshot.source_path = game->path;
            if (auto written = database::snapshot(db(), snapshot); !written) {
                return std::unexpected(std::move(written.error()));
            }
        }
        game->path = inspection->path;
        auto definitions = scanner::load_definitions(data_dir() / scanner::kUserDefinitionsFile);
        if (!definitions) {
            return std::unexpected(std::move(definitions.error()));
        }
        if (const auto* definition = scanner::find_definition(*definitions, game->name)) {
            game->executables = definition->executables;
        }
        game->last_activity.reset();
        game->error.reset();
        if (auto written = database::game(db(), *game); !written) {
            return std::unexpected(std::move(written.error()));
        }
        if (auto committed = transaction->commit(); !committed) {
            return std::unexpected(std::move(committed.error()));
        }
    }

    auto checkpoint = capture(game->id, "manual", "First checkpoint in corrected save folder");
    if (!checkpoint) {
        record_error(game->id,
                     full_text_error("Save folder updated, but the first checkpoint failed: ", checkpoint.error())
                         .message());
        return fail(Error("Save folder updated; no live files were changed. Retry creating a checkpoint",
                          std::move(checkpoint.error())));
    }
    return this->game(game->id);
}

}  // namespace kestrove
