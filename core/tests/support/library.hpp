#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/records.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::testing {

// An open library in a fresh temporary folder ("data" below it), with room
// beside it for save folders, and small helpers that put rows and blobs in
// place directly.
class TestLibrary {
public:
    TestLibrary();

    Engine& engine() { return *engine_; }
    // Drops the engine, releasing the library's lock (for a child process
    // that opens the library itself).
    void close() { engine_.reset(); }
    // Opens the library again, as the next start-up would; the engine stays
    // closed when that fails.
    Status reopen();
    const std::filesystem::path& data_dir() const { return engine_->data_dir(); }
    // The temporary folder holding the data folder; save folders go here.
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view child) const { return dir_ / child; }

    // Writes a game row with the given save folder and defaults otherwise.
    Game put_game(std::string name, const std::filesystem::path& folder, std::string retention = "100");
    // Writes a snapshot row as given.
    void put_snapshot(const Snapshot& snapshot);
    // Stores `content` as a blob and returns a SaveFile naming it.
    SaveFile put_blob(std::string path, std::string_view content);
    // Writes the settings row.
    void put_settings(const Settings& settings);
    // Sets the storage limit to `limit_gb` (0: none) and pads the blob store
    // with a sparse file of `filler_bytes`, so that it counts as that full.
    void fill_store(std::uint64_t filler_bytes, std::uint64_t limit_gb);

    // The snapshots of one game, newest first.
    std::vector<Snapshot> snapshots_of(std::string_view game_id);
    Game game(std::string_view id);

private:
    TempDir dir_;
    std::optional<Engine> engine_;
    int blobs_ = 0;
};

// Opens the library in `data_dir`; a failure throws, which fails the test.
Engine open_engine(const std::filesystem::path& data_dir);

// A snapshot record for tests: automatic, unlabelled, unprotected.
Snapshot make_snapshot(std::string game_id, std::string created_at, std::vector<SaveFile> files = {});

// Older snapshots until the game has `count` (for benchmarks of long
// histories): copies of `newest`, each with a new id, its time and kind set
// by `stamp` (given the snapshot's number), and a few files changed.
Status grow_history(Engine& engine, const Snapshot& newest, std::size_t count,
                    const std::function<void(Snapshot&, std::size_t)>& stamp);

}  // namespace kestrove::testing
