#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace kestrove::os {
struct WalkEntry;
}

namespace kestrove::snapshots {

// True when the file is never part of a game's saves: ".DS_Store" and
// "Thumbs.db" always, and with `ignore_temporary` the usual temporary and
// lock files. Only the path's last component is looked at.
bool ignored(const std::filesystem::path& path, bool ignore_temporary);

// The path, "/" separated, under which a walked entry that is neither a
// folder nor a link would be captured; none when it is `ignored`. Refuses
// special files, names that are not UTF-8 and unsafe paths.
Result<std::optional<std::string>> capture_path(const os::WalkEntry& entry, bool ignore_temporary);

// The files below `save_folder`, hashed and stamped, sorted by path bytes.
// Refuses the whole folder (no partial list) when anything in it cannot be
// captured faithfully: links, special files, names that are not UTF-8,
// unsafe paths, unreadable files, files changing while they are read.
Result<std::vector<SaveFile>> scan(const std::filesystem::path& save_folder, bool ignore_temporary);

// Same length and, position by position, equal path, hash and size.
bool same_content(const std::vector<SaveFile>& a, const std::vector<SaveFile>& b);

// `same_content(files, scan(save_folder, ignore_temporary))`, or the scan's
// refusal, without holding the second list: each file the scan hashes is
// matched with its entry in `files` at once.
Result<bool> scan_matches(const std::filesystem::path& save_folder, bool ignore_temporary,
                          const std::vector<SaveFile>& files);

// What leads from `before` to `after`: additions and modifications in path
// order, then removals in path order. Inputs need not be sorted; a path
// listed twice counts with its last entry.
std::vector<FileChange> compare(const std::vector<SaveFile>& before, const std::vector<SaveFile>& after);

// The number of entries `compare(before, after)` gives, without making
// them.
std::size_t count_changes(const std::vector<SaveFile>& before, const std::vector<SaveFile>& after);

// How many threads hash, store and verify files at once. The results and
// the error reported do not depend on it. By default: the processor count
// (at most 8) with the Linux file layer, and 1 while a test has put another
// `os::System` in place, so that "fail the N-th call" faults stay
// deterministic. `set_parallelism(n)` fixes the count; 0 returns to the
// default. Callers ask for it on their own thread before starting workers:
// its first call also makes the hasher's first use, which is not
// thread-safe.
void set_parallelism(std::size_t threads);
std::size_t parallelism();

}  // namespace kestrove::snapshots
