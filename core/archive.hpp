#pragma once

// Archive exchange: a game's history, or one snapshot of it, written out as
// a portable tar file ("manifest.json" followed by the blobs the snapshots
// use), and such a file brought back in as a new, unmonitored game.
//
// The engine's `export_archive` and `import_archive` call the functions
// below with the default limits; tests may lower the limits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrove {
class Engine;
}

namespace kestrove::storage {
class KeptFolders;
}

namespace kestrove::archive {

// What an import accepts, and so what an export may write.
struct Limits {
    // Sum of the size fields of all entries.
    std::uint64_t max_total = std::uint64_t{100} << 30;
    // Size of "manifest.json".
    std::uint64_t max_manifest = std::uint64_t{64} << 20;
    // Entries of the stream, "manifest.json" included. Every accepted entry
    // becomes a file in the scratch folder, so this bounds how many an
    // archive of empty entries can create there.
    std::uint64_t max_entries = std::uint64_t{1} << 20;
    // Blob entries before "manifest.json". After it every blob entry must
    // be one the manifest lists; before it nothing bounds them but this.
    std::uint64_t max_entries_before_manifest = std::uint64_t{1} << 15;
};

inline constexpr std::string_view kManifestName = "manifest.json";

// Writes the archive of `game_id` (all its snapshots, or only
// `snapshot_id`) to `destination`, which must not exist yet.
Status export_archive(Engine& engine, std::string_view game_id, std::optional<std::string_view> snapshot_id,
                      const std::filesystem::path& destination, const Limits& limits = {});

// Imports the archive file at `archive` as a new game whose save folder is
// `target`; returns the new game's id.
Result<std::string> import_archive(Engine& engine, const std::filesystem::path& archive,
                                   const std::filesystem::path& target, const Limits& limits = {});

// Removes the scratch folders that imports stopped by a crash left in the
// data folder: folders named exactly as the import names them (".tmp" and
// six letters or digits), nothing else, and none that `kept` keeps. Runs
// when the library is opened, under its lock; failures to remove are
// ignored.
void remove_stale_scratch(const std::filesystem::path& data_dir, const storage::KeptFolders& kept);

// Follows the structure of a zstd stream without decompressing it, to tell
// whether it is exactly one zstd frame: no skippable frames, no second
// frame, nothing after the frame's end.
class FrameCheck {
public:
    void feed(std::span<const std::byte> bytes);
    // True when the bytes fed so far form exactly one complete frame.
    bool single_frame() const { return !bad_ && state_ == State::done; }

private:
    enum class State { header, descriptor, header_rest, block_header, block_body, checksum, done };
    bool take(std::span<const std::byte>& bytes);
    void on_bytes();
    void expect(State state, std::size_t bytes);
    void skip(State state, std::uint64_t bytes);
    void after_skip();

    State state_ = State::header;
    bool bad_ = false;
    bool checksum_ = false;
    bool last_block_ = false;
    unsigned char bytes_[8] = {};
    std::size_t have_ = 0;
    std::size_t want_ = 4;
    std::uint64_t skip_ = 0;
};

}  // namespace kestrove::archive
