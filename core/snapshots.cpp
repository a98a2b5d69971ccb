#include "core/snapshots.hpp"

#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/database.hpp"
#include "core/durable.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/os/system.hpp"
#include "core/parallel.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove::snapshots {

namespace fs = std::filesystem;

namespace {

// 0: the default (see `parallelism`).
std::atomic<std::size_t> g_parallelism{0};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// The last component of a path when it is a plain name, else empty.
// Trailing separators and "." steps after the first component name nothing:
// the last component of "saves/a.tmp/." is "a.tmp".
std::string last_name(const fs::path& path) {
    std::string_view s = path.native();
    for (;;) {
        while (s.size() > 1 && s.ends_with('/')) {
            s.remove_suffix(1);
        }
        if (s.size() > 1 && s.ends_with("/.")) {
            s.remove_suffix(1);
            continue;
        }
        break;
    }
    auto cut = s.rfind('/');
    std::string_view name = cut == std::string_view::npos ? s : s.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") {
        return {};
    }
    return utf8::lossy(name);
}

// The text after the last ".", unless that "." is the name's first byte.
std::string_view extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot + 1);
}

}  // namespace

void set_parallelism(std::size_t threads) {
    g_parallelism.store(threads);
}

std::size_t parallelism() {
    // BLAKE3 detects the CPU's features on its first use and caches them in
    // a plain global; several threads hashing first at once race on it.
    // Every parallel run asks for its thread count here, on the calling
    // thread, before it starts workers, so the first hash happens here.
    static const bool hasher_ready = [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&hasher, out, sizeof out);
        return true;
    }();
    (void)hasher_ready;
    if (std::size_t fixed = g_parallelism.load(); fixed != 0) {
        return fixed;
    }
    if (&os::sys() != &os::linux_system()) {
        return 1;
    }
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

bool ignored(const fs::path& path, bool ignore_temporary) {
    std::string name = last_name(path);
    if (name == ".DS_Store" || name == "Thumbs.db") {
        return true;
    }
    if (!ignore_temporary || name.empty()) {
        return false;
    }
    if (name.starts_with(".~") || name.ends_with('~')) {
        return true;
    }
    std::string_view ext = extension(name);
    for (std::string_view temporary : {"tmp", "temp", "swp", "lock", "part"}) {
        if (ascii_iequals(ext, temporary)) {
            return true;
        }
    }
    return false;
}

Result<std::optional<std::string>> capture_path(const os::WalkEntry& entry, bool ignore_temporary) {
    if (ignored(entry.path, ignore_temporary)) {
        return std::nullopt;
    }
    if (entry.type != os::EntryType::file) {
        return fail("Special files cannot be backed up");
    }
    if (!utf8::valid(entry.relative)) {
        return fail("Save filenames must be valid UTF-8");
    }
    // The relative path is recorded as it is named. A name holding "\"
    // is refused here with the rest of what the store cannot keep: recorded
    // with "/" in its place it would name another file, whose content could
    // then never be stored or restored.
    if (auto safe = storage::safe_relative(entry.relative); !safe) {
        return std::unexpected(std::move(safe.error()));
    }
    return entry.relative;
}

bool same_content(const std::vector<SaveFile>& a, const std::vector<SaveFile>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].hash != b[i].hash || a[i].size != b[i].size) {
            return false;
        }
    }
    return true;
}

std::vector<FileChange> compare(const std::vector<SaveFile>& before, const std::vector<SaveFile>& after) {
    // std::string orders by unsigned bytes: UTF-8 order, shorter prefix first.
    // Later entries overwrite earlier ones, so a repeated path keeps its last.
    auto index = [](const std::vector<SaveFile>& files) {
        std::map<std::string_view, const SaveFile*> by_path;
        for (const auto& f : files) {
            by_path[f.path] = &f;
        }
        return by_path;
    };
    auto first = index(before);
    auto second = index(after);

    std::vector<FileChange> changes;
    for (const auto& [path, entry] : second) {
        auto it = first.find(path);
        if (it == first.end()) {
            changes.push_back({std::string(path), "added", std::nullopt, *entry});
        } else if (it->second->hash != entry->hash) {
            changes.push_back({std::string(path), "modified", *it->second, *entry});
        }
    }
    for (const auto& [path, entry] : first) {
        if (!second.contains(path)) {
            changes.push_back({std::string(path), "removed", *entry, std::nullopt});
        }
    }
    return changes;
}

namespace {

// The scan's walk and hashing: `found(count)` learns how many files the
// walk kept, then every kept file, hashed and stamped, goes to
// `hashed(i, file)`, i being its place in walk order, from up to
// `parallelism()` threads at once. The refusals are those `scan` makes, the
// first in walk order winning; `hashed` may have been handed files before
// a refusal is returned.
Status walk_and_hash(const fs::path& save_folder, bool ignore_temporary,
                     const std::function<void(std::size_t count)>& found,
                     const std::function<void(std::size_t i, SaveFile file)>& hashed) {
    auto folder = os::sys().status(save_folder, true);
    if (!folder || folder->type != os::EntryType::directory) {
        return fail("Save directory unavailable: " + utf8::path_text(save_folder));
    }

    // The walk decides everything that needs no file content; hashing runs
    // afterwards, in parallel. `refusal` is the first refusal of the walk:
    // it stands after every file collected before it. Only the relative
    // paths are kept: the walk names every entry `save_folder / relative`,
    // and a path object held for each of 100,000 files would keep its
    // split components too.
    std::vector<std::string> pending;
    std::optional<Error> refusal;

    auto visit = [&](const os::WalkEntry& entry) -> bool {
        switch (entry.type) {
            case os::EntryType::directory:
                return true;
            case os::EntryType::symlink:
                refusal = Error("Symbolic links in save folders are not supported: " + utf8::path_text(entry.path));
                return false;
            default:
                break;
        }
        auto relative = capture_path(entry, ignore_temporary);
        if (!relative) {
            refusal = std::move(relative.error());
            return false;
        }
        if (*relative) {
            pending.push_back(std::move(**relative));
        }
        return true;
    };
    auto on_error = [&](const fs::path& path, const std::error_code& code) -> bool {
        refusal = os::to_error(code, path).context("Could not enumerate save files");
        return false;
    };
    if (auto walked = os::walk(save_folder, visit, on_error); !walked && !refusal) {
        refusal = os::to_error(walked.error(), save_folder).context("Could not enumerate save files");
    }

    found(pending.size());
    auto hash_one = [&](std::size_t i) -> Status {
        const fs::path full = save_folder / pending[i];
        auto first = os::sys().status(full, false);
        if (!first) {
            return fail(os::to_error(first.error(), full));
        }
        auto hash = storage::hash_file(full);
        if (!hash) {
            return fail(std::move(hash.error()));
        }
        auto second = os::sys().status(full, true);
        if (!second) {
            return fail(os::to_error(second.error(), full));
        }
        if (first->size != second->size || first->modified_seconds != second->modified_seconds ||
            first->modified_nanoseconds != second->modified_nanoseconds) {
            return fail("Save files are still changing; waiting for writes to finish");
        }
        hashed(i, SaveFile{std::move(pending[i]), std::move(*hash), first->size,
                           format_time(Timestamp{first->modified_seconds,
                                                 static_cast<std::uint32_t>(first->modified_nanoseconds)})});
        return {};
    };
    if (auto failure = parallel::run_in_order(pending.size(), parallelism(), hash_one)) {
        return fail(std::move(failure->error));
    }
    if (refusal) {
        return fail(std::move(*refusal));
    }
    return {};
}

bool in_path_order(const std::vector<SaveFile>& files) {
    return std::adjacent_find(files.begin(), files.end(), [](const SaveFile& a, const SaveFile& b) {
               return !(a.path < b.path);
           }) == files.end();
}

// The number of entries `compare(before, after)` gives, counted while the
// entries of `before` are handed in one at a time, in list order, so that
// `before` need not be held: one walk through both lists. It takes both in
// path order, each path once; `total` is none when either is not.
class ChangeCount {
public:
    explicit ChangeCount(const std::vector<SaveFile>& after) : after_(after), in_order_(in_path_order(after)) {}

    void add(const SaveFile& before) {
        if (in_order_ && started_ && !(last_ < before.path)) {
            in_order_ = false;
        }
        if (!in_order_) {
            return;
        }
        started_ = true;
        last_ = before.path;
        // The entries of `after` before this path were added, an equal path
        // is modified when its hash differs, and a path not in `after` was
        // removed.
        while (next_ < after_.size() && after_[next_].path < before.path) {
            ++changes_;
            ++next_;
        }
        if (next_ < after_.size() && after_[next_].path == before.path) {
            changes_ += after_[next_].hash != before.hash ? 1 : 0;
            ++next_;
        } else {
            ++changes_;
        }
    }

    std::optional<std::size_t> total() const {
        if (!in_order_) {
            return std::nullopt;
        }
        return changes_ + (after_.size() - next_);
    }

private:
    const std::vector<SaveFile>& after_;
    bool in_order_;
    bool started_ = false;
    std::string last_;       // the path of the entry added before
    std::size_t next_ = 0;   // first entry of `after` not yet met
    std::size_t changes_ = 0;
};

}  // namespace

std::size_t count_changes(const std::vector<SaveFile>& before, const std::vector<SaveFile>& after) {
    ChangeCount count(after);
    for (const SaveFile& f : before) {
        count.add(f);
    }
    if (auto total = count.total()) {
        return *total;
    }
    // Lists with repeated paths or out of order count as `compare`
    // indexes them: a path once, with its last entry.
    auto index = [](const std::vector<SaveFile>& files) {
        std::map<std::string_view, const SaveFile*> by_path;
        for (const auto& f : files) {
            by_path[f.path] = &f;
        }
        return by_path;
    };
    const auto first = index(before);
    const auto second = index(after);
    std::size_t changes = 0;
    for (const auto& [path, entry] : second) {
        auto it = first.find(path);
        changes += it == first.end() || it->second->hash != entry->hash ? 1 : 0;
    }
    for (const auto& [path, entry] : first) {
        changes += second.contains(path) ? 0 : 1;
    }
    return changes;
}

Result<std::vector<SaveFile>> scan(const fs::path& save_folder, bool ignore_temporary) {
    std::vector<SaveFile> files;
    auto scanned = walk_and_hash(
        save_folder, ignore_temporary, [&](std::size_t count) { files.resize(count); },
        [&](std::size_t i, SaveFile file) { files[i] = std::move(file); });
    if (!scanned) {
        return fail(std::move(scanned.error()));
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const SaveFile& a, const SaveFile& b) { return a.path < b.path; });
    return files;
}

Result<bool> scan_matches(const fs::path& save_folder, bool ignore_temporary, const std::vector<SaveFile>& files) {
    if (!in_path_order(files)) {
        // Not a list `scan` gave: no scan can equal it position by
        // position unless it is compared as a whole.
        auto again = scan(save_folder, ignore_temporary);
        if (!again) {
            return fail(std::move(again.error()));
        }
        return same_content(files, *again);
    }
    // `files` holds each path once, in path order, and so does a scan: the
    // two are the same content when the scan finds as many files and each
    // one under its path in `files`, with its hash and size. The files are
    // still all hashed when a difference is known, so that a refusal of
    // the scan is reported as `scan` would report it.
    std::atomic<bool> differs{false};
    auto scanned = walk_and_hash(
        save_folder, ignore_temporary,
        [&](std::size_t count) {
            if (count != files.size()) {
                differs = true;
            }
        },
        [&](std::size_t, SaveFile file) {
            auto at = std::lower_bound(files.begin(), files.end(), file.path,
                                       [](const SaveFile& f, const std::string& path) { return f.path < path; });
            if (at == files.end() || at->path != file.path || at->hash != file.hash || at->size != file.size) {
                differs = true;
            }
        });
    if (!scanned) {
        return fail(std::move(scanned.error()));
    }
    return !differs.load();
}

}  // namespace kestrove::snapshots

// ---------------------------------------------------------------------------
// Capture

namespace kestrove {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBytesPerLimitUnit = std::uint64_t{1} << 30;
// From this many units on the limit cannot be exceeded (the product would
// not fit in 64 bits).
constexpr std::uint64_t kUnlimitedUnits = std::uint64_t{1} << 34;

// Stores each distinct content of `files` once, in list order as far as the
// outcome goes: the failure reported is that of the first file whose store
// fails, and every file before it is stored. New blobs are written several
// at once and wait in batches for their flush, then take their names. The
// folders that received names go to `names`.
Status store_all(const fs::path& data_dir, const fs::path& folder, const std::vector<SaveFile>& files, int level,
                 durable::FolderSyncs& names) {
    std::vector<const SaveFile*> distinct;
    {
        std::unordered_set<std::string_view> seen;
        seen.reserve(files.size());
        for (const auto& f : files) {
            if (seen.insert(f.hash).second) {
                distinct.push_back(&f);
            }
        }
    }
    return durable::write_flush_name<storage::PendingBlob>(
        distinct.size(), snapshots::parallelism(),
        [&](std::size_t i) {
            const SaveFile& f = *distinct[i];
            return storage::write_blob(data_dir, f.hash, f.size, storage::compressed_file(folder / f.path, level),
                                       names);
        },
        [&](storage::PendingBlob& blob) { return storage::name_blob(data_dir, blob, names); });
}

// What capture needs of the game's previous snapshot.
struct Previous {
    // `same_content` of its files and the new list.
    bool same_content = true;
    // The number of changes from its files to the new list; none when its
    // files are not in path order, each path once (no capture writes such
    // a list), and must be counted from the whole list.
    std::optional<std::size_t> changed;
};

// The game's previous snapshot (its newest row) against `files`, a scan's
// list: its row is read file by file, each file compared as it is read, so
// that its list is never held beside the new one. None when the game has
// no snapshot; the reading's failure as `Engine::snapshots` words it.
Result<std::optional<Previous>> previous_against(database::Connection& db, std::string_view game_id,
                                                 const std::vector<SaveFile>& files) {
    std::optional<Previous> previous;
    auto done = database::each_game_snapshot_text(db, game_id, [&](std::string_view text) -> Result<bool> {
        Previous found;
        std::size_t k = 0;  // position in the previous list
        snapshots::ChangeCount count(files);
        auto read = snapshot_from_text_file_by_file(text, [&](SaveFile f) {
            if (k >= files.size() || files[k].path != f.path || files[k].hash != f.hash || files[k].size != f.size) {
                found.same_content = false;
            }
            ++k;
            count.add(f);
        });
        if (!read) {
            return fail(std::move(read.error()));
        }
        if (k != files.size()) {
            found.same_content = false;
        }
        found.changed = count.total();
        previous = found;
        return false;
    });
    if (!done) {
        return fail(std::move(done.error()));
    }
    return previous;
}

// The first scan of the save folder (or the one the caller made), refused
// when it finds nothing unless the capture is a safety snapshot.
Result<std::vector<SaveFile>> first_scan_of(const Game& game, const Settings& settings,
                                            std::string_view kind, std::optional<std::vector<SaveFile>> first_scan) {
    auto files = first_scan ? Result<std::vector<SaveFile>>(std::move(*first_scan))
                            : snapshots::scan(game.path, settings.ignore_temporary);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    if (kind != "safety" && files->empty()) {
        return fail("No save files found in " + game.path +
                    ". Select the game's existing save folder, not an empty folder for backups. No checkpoint "
                    "was created.");
    }
    return files;
}

// The number of changes from the game's previous snapshot to `files`: all
// of them without one.
Result<std::uint64_t> changes_since(Engine& engine, const Game& game, const std::optional<Previous>& previous,
                                    const std::vector<SaveFile>& files) {
    if (!previous) {
        return files.size();
    }
    if (previous->changed) {
        return *previous->changed;
    }
    auto latest = engine.latest_snapshot(game.id);
    if (!latest) {
        return std::unexpected(std::move(latest.error()));
    }
    return latest->has_value() ? snapshots::count_changes((*latest)->files, files) : files.size();
}

// After the blobs are stored: the second scan, compared file by file as it
// is hashed, must find the folder unchanged, and the store must be within
// its limit.
Status check_after_store(const fs::path& data_dir, const fs::path& folder, const Settings& settings,
                         const std::vector<SaveFile>& files) {
    auto unchanged = snapshots::scan_matches(folder, settings.ignore_temporary, files);
    if (!unchanged) {
        return std::unexpected(std::move(unchanged.error()));
    }
    if (!*unchanged) {
        return fail("Save files changed during capture. No incomplete snapshot was committed; retry after writes stop.");
    }
    if (settings.storage_limit_gb != 0) {
        std::uint64_t usage = storage::usage(data_dir, snapshots::parallelism());
        if (settings.storage_limit_gb < kUnlimitedUnits && settings.storage_limit_gb * kBytesPerLimitUnit < usage) {
            return fail("Storage limit reached. Increase the limit or prune history; existing saves are safe.");
        }
    }
    return {};
}

// The new snapshot's record: its id, the time, and what the kind decides.
Result<Snapshot> new_snapshot(const Game& game, std::string_view kind, std::string_view label,
                              std::vector<SaveFile> files, std::uint64_t changed) {
    auto id = new_id();
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    std::uint64_t size = 0;
    for (const auto& f : files) {
        size += f.size;
    }
    Snapshot snapshot;
    snapshot.id = std::move(*id);
    snapshot.game_id = game.id;
    snapshot.created_at = format_time(now());
    snapshot.kind = std::string(kind);
    snapshot.label = kind == "panic" ? std::string("PANIC SAVE") : std::string(label);
    snapshot.is_protected = kind == "panic" || kind == "safety";
    snapshot.files = std::move(files);
    snapshot.size = size;
    snapshot.changed = changed;
    snapshot.source_path = game.path;
    return snapshot;
}

// Writes the snapshot's row and the game's new activity in one transaction.
Status commit_snapshot(database::Connection& db, const Snapshot& snapshot, Game& game) {
    // The row's text of a folder of many files is megabytes long, and
    // SQLite makes its record from it: what the scans and the stores freed
    // goes back first rather than stay beside them.
    os::release_free_memory();
    auto transaction = database::Transaction::begin(db);
    if (!transaction) {
        return std::unexpected(std::move(transaction.error()));
    }
    if (auto written = database::snapshot(db, snapshot); !written) {
        return std::unexpected(std::move(written.error()));
    }
    game.last_activity = snapshot.created_at;
    game.error.reset();
    if (auto written = database::game(db, game); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return transaction->commit();
}

}  // namespace

Result<std::optional<Snapshot>> Engine::capture(std::string_view game_id, std::string_view kind,
                                                std::string_view label) {
    return capture_scanned(game_id, kind, label, std::nullopt);
}

Result<std::optional<Snapshot>> Engine::capture_scanned(std::string_view game_id, std::string_view kind,
                                                        std::string_view label,
                                                        std::optional<std::vector<SaveFile>> first_scan) {
    if (!is_snapshot_kind(kind)) {
        return fail("Invalid snapshot type");
    }
    auto game = this->game(game_id);
    if (!game) {
        return std::unexpected(std::move(game.error()));
    }
    auto settings = database::settings(db());
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    auto files = first_scan_of(*game, *settings, kind, std::move(first_scan));
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }

    // The newest snapshot of this game, read from its own row.
    auto previous = previous_against(db(), game->id, *files);
    if (!previous) {
        return std::unexpected(std::move(previous.error()));
    }
    if (kind == "automatic" && previous->has_value() && (*previous)->same_content) {
        // Nothing is stored; the game's error is cleared, and its row
        // written again moves it to the end of the games list.
        game->error.reset();
        if (auto written = database::game(db(), *game); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return std::optional<Snapshot>{};
    }
    auto changed = changes_since(*this, *game, *previous, *files);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }

    const fs::path folder = game->path;
    durable::FolderSyncs names;
    if (auto stored = store_all(data_dir(), folder, *files, settings->compression_level, names); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    // Every file of `files` now has a complete, verified blob, flushed to
    // the device; their names are made durable before the commit below.
    if (auto checked = check_after_store(data_dir(), folder, *settings, *files); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Every blob name the snapshot relies on reaches the device before the
    // row that names it: one flush per folder that received names.
    if (auto flushed = names.flush(); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }
    os::hook("capture.names-flushed");

    auto snapshot = new_snapshot(*game, kind, label, std::move(*files), *changed);
    if (!snapshot) {
        return std::unexpected(std::move(snapshot.error()));
    }
    if (auto committed = commit_snapshot(db(), *snapshot, *game); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return std::optional<Snapshot>(std::move(*snapshot));
}

}  // namespace kestrove
