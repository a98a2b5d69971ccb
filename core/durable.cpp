#include "core/durable.hpp"

#include <fcntl.h>

#include <atomic>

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
    // In reverse path order a folder comes after everything below it.
    while (!folders_.empty()) {
        auto last = std::prev(folders_.end());
        const fs::path folder = *last;
        if (auto synced = os::sync_dir(folder); !synced) {
            return fail(os::to_error(synced.error(), folder));
        }
        folders_.erase(last);
        std::lock_guard known(unflushed_mutex());
        unflushed().erase(folder);
    }
    return {};
}

}  // namespace kestrove::durable
