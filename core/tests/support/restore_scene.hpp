#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/records.hpp"
#include "core/tests/support/library.hpp"

namespace kestrove::testing {

// Everything below a folder: files by relative path with their content,
// folders by relative path with a trailing "/" and empty content, symbolic
// links with "-> " and their target.
using Tree = std::map<std::string, std::string>;
Tree read_tree(const std::filesystem::path& folder);

// A game whose save folder held `old_tree` when `target` was taken and
// holds `live_tree` now: one file changed, one added, one removed, plus an
// ignored ".DS_Store" that a restore keeps. "slot1.sav" of the snapshot
// carries a modification time with nanoseconds; the save folder has mode
// 0750.
struct RestoreScene {
    RestoreScene();

    TestLibrary lib;
    std::filesystem::path folder;
    Game game;
    Snapshot target;
    Tree old_tree;
    Tree live_tree;
    // What a restore of `target` leaves in the save folder.
    Tree restored_tree;

    // Names of the entries beside the save folder other than the data
    // folder and the save folder itself, sorted.
    std::vector<std::string> beside() const;
    // The first entry beside the save folder whose name starts with
    // `prefix`, or an empty path.
    std::filesystem::path beside_with(std::string_view prefix) const;
    std::vector<database::JournalRow> journal();
    std::vector<Snapshot> snapshots() { return lib.snapshots_of(game.id); }
    Game current_game() { return lib.game(game.id); }
    // Makes the game count as running: its executable names hold this
    // process's name.
    void make_running();
};

}  // namespace kestrove::testing
