#pragma once

// The durable-write rules every new file of ours follows: a blob, a staged
// file of a restore, an import's copy.
//
// The order that makes a crash at any moment harmless is
//
//   1. the file is completely written under a temporary name, its
//      write-back started at once (`os::System::start_writeback`);
//   2. the file is flushed (`flush_file`, data and metadata) -- in batches
//      of many files (`FlushBatches`), so the device's cache flushes are
//      shared and the write-back started in step 1 is mostly done;
//   3. only then does it take its name (a no-overwrite rename), so a name
//      never points at content that is not on the device;
//   4. every folder that received a name, or was made, is flushed
//      (`FolderSyncs`), once however many names it received;
//   5. only then is the record that relies on the names committed.
//
// A crash before 5 leaves at worst unnamed temporary files or named,
// complete files no record uses yet; never a record naming what is not on
// the device. Only our own files and folders are flushed, never the whole
// file system, so an operation never waits for what other programs are
// writing beside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/error.hpp"
#include "core/parallel.hpp"

namespace kestrove::durable {

// Flushes the file at `path` (data and metadata) to the storage device:
// the operating system's error naming the file when that fails.
Status flush_file(const std::filesystem::path& path);

// Flushes of one batch under way at once.
inline constexpr std::size_t kFlushThreads = 32;

// Flushes each file of `paths`, `kFlushThreads` at once; the failure of
// the first file in list order whose flush failed.
Status flush_files(const std::vector<std::filesystem::path>& paths);

// The most files a `FlushBatches` holds: 4096 unless a test set another
// number (0 restores the default).
std::size_t batch_files();
void set_batch_files(std::size_t files);

// Folders whose new entries must reach the storage device before the
// records that name them are committed (step 4): the shard folders that
// received blobs, the folders made for them, a restore's staged tree. Each
// folder is flushed once however many names it received. Safe to share
// between threads.
//
// A folder added here stays known, process-wide, as holding names not yet
// flushed until a `flush` succeeds for it; `adopt_unflushed` lets a later
// operation that relies on such a name (an existing blob left behind by a
// capture that failed before its flush) flush that folder too.
class FolderSyncs {
public:
    FolderSyncs() = default;
    FolderSyncs(const FolderSyncs&) = delete;
    FolderSyncs& operator=(const FolderSyncs&) = delete;

    void add(const std::filesystem::path& folder);
    // Adds each of `folders` that an earlier operation left unflushed.
    void adopt_unflushed(std::initializer_list<std::filesystem::path> folders);
    // Flushes every folder added, a folder's sub-folders before it. The
    // first failure ends it with the operating system's error naming the
    // folder; folders flushed so far are done, the rest stay added.
    Status flush();

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> folders_;
};

// Written files that wait, in batches, for their flush (step 2). `add`
// finishes the batch on the calling thread once it holds `max_files` files
// or `max_bytes` bytes, so the temporary files stay bounded; `finish`
// finishes the rest. Finishing a batch flushes each of its files
// (`Item::flushed_path()`, `kFlushThreads` at once) and then hands the
// batch to `flushed`, which may now name them (step 3). Once a flush
// failed, no later batch reaches `flushed` either: each is handed to
// `flush_failed` with that error, and its files are dropped. Batches are
// finished one at a time. Safe to share between threads.
//
// Batches of small files are large (4096 files or 64 MiB): the write-back
// of each file was started as it was written, so the flushes find little
// left to write and wait mostly for the device's cache flush, which
// flushes issued together share. The files of a batch wait closed, so it
// holds no descriptors.
template <class Item>
class FlushBatches {
public:
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

    FlushBatches(std::function<void(std::vector<Item>&)> flushed,
                 std::function<void(std::vector<Item>&, const Error&)> flush_failed,
                 std::size_t max_files = batch_files(), std::uint64_t max_bytes = kMaxBytes)
        : flushed_(std::move(flushed)),
          flush_failed_(std::move(flush_failed)),
          max_files_(max_files),
          max_bytes_(max_bytes) {}

    void add(Item item, std::uint64_t bytes) {
        std::vector<Item> due;
        {
            std::lock_guard lock(mutex_);
            batch_.push_back(std::move(item));
            bytes_ += bytes;
            if (batch_.size() < max_files_ && bytes_ < max_bytes_) {
                return;
            }
            due.swap(batch_);
            bytes_ = 0;
        }
        finish_batch(due);
    }

    void finish() {
        std::vector<Item> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(batch_);
            bytes_ = 0;
        }
        if (!due.empty()) {
            finish_batch(due);
        }
    }

private:
    void finish_batch(std::vector<Item>& due) {
        std::lock_guard lock(finish_mutex_);
        if (!failure_) {
            auto failed = parallel::run_in_order(due.size(), kFlushThreads, [&](std::size_t i) {
                return flush_file(due[i].flushed_path());
            });
            if (failed) {
                failure_ = std::move(failed->error);
            }
        }
        if (failure_) {
            flush_failed_(due, *failure_);
            due.clear();
            return;
        }
        flushed_(due);
    }

    std::function<void(std::vector<Item>&)> flushed_;
    std::function<void(std::vector<Item>&, const Error&)> flush_failed_;
    std::size_t max_files_;
    std::uint64_t max_bytes_;
    std::mutex mutex_;
    std::vector<Item> batch_;
    std::uint64_t bytes_ = 0;
    std::mutex finish_mutex_;
    std::optional<Error> failure_;
};

}  // namespace kestrove::durable
