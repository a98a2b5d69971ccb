/*
 * Pushes files and folders to the storage device and remembers which folders still wait for that.
 * A folder passes into two sets: the one of its `FolderSyncs`, under that object's mutex, and a
 * process-wide one under its own mutex. A successful flush takes it out of both, so after a
 * failure a later operation can still find it through `adopt_unflushed`.
 */
#include "core/durable.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "core/os/system.hpp"

namespace kestrove::durable {

namespace fs = std::filesystem;

Status flush_file(const fs::path& path) {
    auto file = os::open_file(path, O_RDONLY);
    if (!file) {
        return fail(os::to_error(file.error(), path));
    }
    if (auto synced = os::sys().sync(file->fd()); !synced) {
        return fail(os::to_error(synced.error(), path));
    }
    return {};
}

Status flush_files(const std::vector<fs::path>& paths) {
    auto failed = parallel::run_in_order(paths.size(), kFlushThreads,
                                         [&](std::size_t i) { return flush_file(paths[i]); });
    if (failed) {
        return fail(std::move(failed->error));
    }
    return {};
}

namespace {

constexpr std::size_t kBatchFiles = 4096;
// Atomic because it may be set while other threads read it; a `FlushBatches` takes the value when
// it is constructed, so a change does not reach existing ones.
std::atomic<std::size_t> batch_files_setting{kBatchFiles};

// Folders that received names no flush has yet made durable, in this
// process.
std::mutex& unflushed_mutex() {
    static std::mutex m;
    return m;
}

std::set<fs::path>& unflushed() {
    static std::set<fs::path> folders;
    return folders;
}

}  // namespace

std::size_t batch_files() { return batch_files_setting.load(); }

void set_batch_files(std::size_t files) { batch_files_setting.store(files == 0 ? kBatchFiles : files); }

void FolderSyncs::add(const fs::path& folder) {
    {
        std::lock_guard lock(unflushed_mutex());
        unflushed().insert(folder);
    }
    std::lock_guard lock(mutex_);
    folders_.insert(folder);
}

void FolderSyncs::adopt_unflushed(std::initializer_list<fs::path> folders) {
    // Collected first and inserted after the process-wide lock is released: `flush` takes `mutex_`
    // and then that lock, so nesting them the other way round here could deadlock.
    std::vector<fs::path> adopted;
    {
        std::lock_guard lock(unflushed_mutex());
        for (const auto& folder : folders) {
            if (unflushed().contains(folder)) {
                adopted.push_back(folder);
            }
        }
    }
    std::lock_guard lock(mutex_);
    folders_.insert(adopted.begin(), adopted.end());
}

Status FolderSyncs::flush() {
    std::lock_guard lock(mutex_);
    // The deepest folders first, so a folder comes after everything below
    // it; the folders of one depth (the shard folders of a store, say) are
    // flushed together, as the files of a batch are: flushes issued at once
    // share the device's cache flushes.
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    while (!folders_.empty()) {
        // Depth counts path elements: "/a/b" has 3 and "/a/b/c" has 4, so "/a/b/c" is flushed in
        // an earlier round.
        std::ptrdiff_t deepest = 0;
        for (const auto& folder : folders_) {
            deepest = std::max(deepest, depth(folder));
        }
        std::vector<fs::path> level;
        // Walked backwards, so the first failure in list order is the last in path order.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            if (depth(*it) == deepest) {
                level.push_back(*it);
            }
        }
        // One char per folder, not `vector<bool>`, whose packed bits the threads could not write
        // at the same time without a race.
        std::vector<char> flushed(level.size(), 0);
        auto failed = parallel::run_in_order(level.size(), kFlushThreads, [&](std::size_t i) -> Status {
            if (auto synced = os::sync_dir(level[i]); !synced) {
                return fail(os::to_error(synced.error(), level[i]));
            }
            flushed[i] = 1;
            return {};
        });
        {
            std::lock_guard known(unflushed_mutex());
            // Runs before the failure is returned, so a retry repeats just the folders that were
            // not flushed.
            for (std::size_t i = 0; i < level.size(); ++i) {
                if (flushed[i] != 0) {
                    folders_.erase(level[i]);
                    unflushed().erase(level[i]);
                }
            }
        }
        if (failed) {
            return fail(std::move(failed->error));
        }
    }
    return {};
}

}  // namespace kestrove::durable
