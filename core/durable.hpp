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
// Every new name takes this road: `write_flush_name` with `FolderSyncs` for
// the lists of a capture, a restore or an import, `publish` for a file that
// stands alone (a blob stored by itself, an exported archive).
//
// A crash before 5 leaves at worst unnamed temporary files or named,
// complete files no record uses yet; never a record naming what is not on
// the device. Only our own files and folders are flushed, never the whole
// file system, so an operation never waits for what other programs are
// writing beside it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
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
    // Flushes every folder added, a folder's sub-folders before it: the
    // deepest first, the folders of one depth `kFlushThreads` at once. A
    // failure ends it after that depth, with the operating system's error
    // naming the failed folder last in path order; folders flushed so far
    // are done, the rest stay added.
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

// Writes the files of a list, up to `threads` at once, lets them wait in
// `FlushBatches` for their flush, then gives each its name: steps 1 to 3
// for a whole list, with the outcome a loop over the list in its order
// would give. The failure reported is that of the first item, in list
// order, whose write, flush or naming failed; every item before it was
// written, flushed and named. Items after a known failure are not started.
//
// `write(i)` writes item i's file (step 1) and gives it, or nothing when
// the item needs no new file. `name(file)` runs for each flushed file of an
// item up to the first failure (step 3); without it the files keep the
// names they were written under. A failed flush counts in the place of its
// batch's first item. The files of items not named are dropped with their
// holders. `order`, when not empty, is the order in which the item indices
// are worked on (each index of the list at most once); the outcome is
// still that of list order. `Written` gives `flushed_path()` and its
// `size` in bytes, which bounds the batches.
template <class Written>
Status write_flush_name(std::size_t count, std::size_t threads,
                        const std::function<Result<std::optional<Written>>(std::size_t)>& write,
                        const std::function<Status(Written&)>& name, const std::vector<std::size_t>& order = {}) {
    if (count == 0) {
        return {};
    }
    // The failures by item index: few, so kept apart rather than one slot
    // per item of a list of many.
    std::map<std::size_t, Error> errors;
    // The lowest failed index so far; items above it need not run, every
    // item below it still does.
    std::atomic<std::size_t> lowest{count};
    std::mutex errors_mutex;
    auto failed_at = [&](std::size_t i, Error error) {
        {
            std::lock_guard lock(errors_mutex);
            if (!errors.try_emplace(i, std::move(error)).second) {
                return;
            }
        }
        std::size_t seen = lowest.load();
        while (i < seen && !lowest.compare_exchange_weak(seen, i)) {
        }
    };
    struct Waiting {
        std::size_t index;
        Written file;

        const std::filesystem::path& flushed_path() const { return file.flushed_path(); }
    };
    FlushBatches<Waiting> batches(
        [&](std::vector<Waiting>& batch) {
            if (!name) {
                return;
            }
            for (Waiting& waiting : batch) {
                if (waiting.index > lowest.load()) {
                    continue;
                }
                if (auto named = name(waiting.file); !named) {
                    failed_at(waiting.index, std::move(named.error()));
                }
            }
        },
        [&](std::vector<Waiting>& batch, const Error& error) {
            auto first = std::min_element(batch.begin(), batch.end(),
                                          [](const Waiting& a, const Waiting& b) { return a.index < b.index; });
            failed_at(first->index, error);
        });
    const std::size_t tasks = order.empty() ? count : order.size();
    auto index_of = [&](std::size_t k) { return order.empty() ? k : order[k]; };
    // The tasks report their failures through `failed_at`; what comes back
    // from the runner is only ever an exception a task threw.
    auto thrown = parallel::run_in_order(tasks, threads, [&](std::size_t k) -> Status {
        const std::size_t i = index_of(k);
        if (i > lowest.load()) {
            return {};
        }
        auto written = write(i);
        if (!written) {
            failed_at(i, std::move(written.error()));
            return {};
        }
        if (*written) {
            const std::uint64_t bytes = (*written)->size;
            batches.add(Waiting{i, std::move(**written)}, bytes);
        }
        return {};
    });
    if (thrown) {
        failed_at(index_of(thrown->index), std::move(thrown->error));
    }
    batches.finish();
    if (const std::size_t failed = lowest.load(); failed < count) {
        return fail(std::move(errors.at(failed)));
    }
    return {};
}

// Steps 1 to 4 for one file: `write_flush_name` for a list of one, then
// the flush of the folders in `names`, to which `write` and `name` add the
// folders that received names (or were made). Whatever stops it, the name
// is either not given or names the whole file, on the device once the
// folder's flush succeeded; a failure of that flush is reported after the
// name was given. A blob's caller must not commit a record over it then
// (a retry adopts the folder and flushes it again); an export, whose
// outcome is the named file itself, counts it done.
template <class Written>
Status publish(const std::function<Result<std::optional<Written>>()>& write,
               const std::function<Status(Written&)>& name, FolderSyncs& names) {
    if (auto named = write_flush_name<Written>(1, 1, [&](std::size_t) { return write(); }, name); !named) {
        return named;
    }
    return names.flush();
}

}  // namespace kestrove::durable
