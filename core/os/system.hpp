#pragma once

// The one door to the operating system: every file, folder, flush, rename,
// lock and random call of the core goes through `System`. The Linux
// implementation lives in linux_system.cpp; tests swap in another one
// (see core/tests/support/faulty_system.hpp) with `ScopedSystem`.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace kestrove::os {

// Results of the raw calls carry the operating system's error code, so that
// callers can tell EINTR, EEXIST or ENOTSUP apart before they word an Error.
template <class T>
using Expected = std::expected<T, std::error_code>;

inline std::unexpected<std::error_code> errno_error(int code) {
    return std::unexpected(std::error_code(code, std::generic_category()));
}

// The operating system's error as an Error: its message text alone.
Error to_error(const std::error_code& code);
// The same, naming the path it concerns: "{message}: {path}".
Error to_error(const std::error_code& code, const std::filesystem::path& path);

enum class EntryType { file, directory, symlink, other };

struct FileStatus {
    EntryType type = EntryType::other;
    std::uint64_t size = 0;
    // Permission bits (the low 12 bits of st_mode).
    mode_t permissions = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

struct DirEntry {
    std::string name;
    // The entry's own type: symbolic links are not followed.
    EntryType type = EntryType::other;
};

// An entry of a folder with its own status (symbolic links not followed),
// or the error of that status query. The name is valid only while the
// entry is being visited.
struct DirEntryStatus {
    std::string_view name;
    // As `DirEntry::type`.
    EntryType type = EntryType::other;
    Expected<FileStatus> status;
};

// Every call a `System` offers, for fault injection and call counting.
enum class Op {
    open,
    read,
    write,
    sync,
    close,
    rename,
    rename_exclusive,
    link,
    unlink,
    mkdir,
    rmdir,
    status,
    canonical,
    lock,
    random,
    chmod,
    set_modified,
    copy_file,
    list_dir,
    start_writeback,
    syncfs,
    mount_point,
};

const char* op_name(Op op);

class System {
public:
    virtual ~System() = default;

    // open(2); O_CLOEXEC is always added.
    virtual Expected<int> open(const std::filesystem::path& path, int flags, mode_t mode) = 0;
    // One read(2) / write(2); EINTR is returned, not retried.
    virtual Expected<std::size_t> read(int fd, std::span<std::byte> buffer) = 0;
    virtual Expected<std::size_t> write(int fd, std::span<const std::byte> data) = 0;
    // A full flush of the file's data and metadata to the storage device.
    virtual Expected<void> sync(int fd) = 0;
    // Asks the kernel to start writing the file's dirty pages to the device
    // without waiting for them (sync_file_range with SYNC_FILE_RANGE_WRITE),
    // so that a later `sync` finds little left to do. Guarantees nothing by
    // itself: only `sync` makes data durable.
    virtual Expected<void> start_writeback(int fd) {
        (void)fd;
        return {};
    }
    // syncfs(2): a full flush of every file of the file system that holds
    // `fd`. It reports a write-back error of any file of that file system
    // that happened since `fd` was opened (or since the last `syncfs` on
    // it), so `fd` must be opened before the files it vouches for are
    // written.
    virtual Expected<void> syncfs(int fd) = 0;
    virtual Expected<void> close(int fd) = 0;

    // rename(2): replaces `to` when it exists.
    virtual Expected<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The kernel's exclusive rename (fails with EEXIST when `to` exists);
    // ENOSYS, ENOTSUP or EINVAL when the kernel or file system lacks it.
    // Use `rename_noreplace` below, which adds the fallback.
    virtual Expected<void> rename_exclusive(const std::filesystem::path& from,
                                            const std::filesystem::path& to) = 0;
    virtual Expected<void> link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual Expected<void> unlink(const std::filesystem::path& path) = 0;
    virtual Expected<void> mkdir(const std::filesystem::path& path, mode_t mode) = 0;
    virtual Expected<void> rmdir(const std::filesystem::path& path) = 0;

    // stat(2) when `follow_links`, else lstat(2).
    virtual Expected<FileStatus> status(const std::filesystem::path& path, bool follow_links) = 0;
    // realpath(3): absolute, symbolic links and "." / ".." resolved.
    virtual Expected<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;
    // An exclusive advisory lock on the whole file, without waiting.
    virtual Expected<void> lock(int fd) = 0;
    // Bytes from the operating system's random source.
    virtual Expected<void> random(std::span<std::byte> buffer) = 0;
    virtual Expected<void> chmod(const std::filesystem::path& path, mode_t mode) = 0;
    // Sets the file's modification time; the access time is left alone.
    virtual Expected<void> set_modified(int fd, std::int64_t seconds, std::int64_t nanoseconds) = 0;
    // Copies a regular file's content and permission bits to `to`, which
    // must not exist.
    virtual Expected<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // The entries of a folder, without "." and "..", in the order the
    // operating system gives them.
    virtual Expected<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) = 0;
    // Hands `visit` the entries of a folder as `list_dir` gives them, each
    // with what `status(path / name, false)` would give. A failure to list
    // the folder fails the call (counted as `Op::list_dir`), possibly after
    // some entries were visited; each entry's status query counts as
    // `Op::status`. The Linux implementation asks relative to the open
    // folder, so no path is looked up again for each entry, and keeps no
    // list of the entries.
    virtual Expected<void> list_dir_status(const std::filesystem::path& path,
                                           const std::function<void(const DirEntryStatus&)>& visit);
    // Whether the folder at `path` (absolute, no symbolic links) is the root
    // of a mount, bind mounts included: such a folder cannot be renamed.
    virtual Expected<bool> is_mount_point(const std::filesystem::path& path) = 0;
};

// The implementation in use: the Linux one unless a test swapped it.
System& sys();
// The Linux implementation itself.
System& linux_system();

// Puts `replacement` in place of the current implementation for its own
// lifetime. Tests only; not meant to be nested across threads.
class ScopedSystem {
public:
    explicit ScopedSystem(System& replacement);
    ~ScopedSystem();
    ScopedSystem(const ScopedSystem&) = delete;
    ScopedSystem& operator=(const ScopedSystem&) = delete;

private:
    System* previous_;
};

// An open file descriptor, closed when the holder lets it go.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File() { reset(); }
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports the close's error.
    Expected<void> close();

private:
    int fd_ = -1;
};

// open(2) wrapped in a `File`.
Expected<File> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads until `buffer` is full or the end of the file; EINTR is retried
// when `retry_interrupted`, else returned.
Expected<std::size_t> read_full(int fd, std::span<std::byte> buffer, bool retry_interrupted = true);
// Writes everything, retrying EINTR. A write that accepts no bytes fails
// with "writer will not accept any more data"; other failures carry the
// operating system's message, naming `path` (the file written) when given,
// so that a full disk says which disk.
Status write_all(int fd, std::span<const std::byte> data, const std::filesystem::path& path = {});

// Creates `path` and every missing parent with `mode` (reduced by the
// file-creation mask); an existing folder is fine.
Expected<void> make_directories(const std::filesystem::path& path, mode_t mode = 0777);
// Flushes a folder's entries to the storage device.
Expected<void> sync_dir(const std::filesystem::path& path);
// Renames without ever replacing an existing entry: the kernel's exclusive
// rename, else (call missing, ENOTSUP or EINVAL) a hard link at `to` and an
// unlink of `from` whose failure is ignored. Once the kernel call was
// missing or answered ENOTSUP, later calls go straight to the link step.
// Where the file system has no hard links either (EPERM, ENOTSUP or
// ENOSYS from the link), `to` is checked to be free (EEXIST when any entry,
// a link included, stands there) and `from` then renamed to it: `to` is
// never an empty or partial file, but an entry another process makes at
// `to` between the check and the rename would be replaced.
Expected<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Forgets what `rename_noreplace` learnt about the kernel call (tests).
void reset_rename_probe();
// Removes `path` and, for a folder, everything below it (links are removed,
// never followed). A missing path is fine.
Expected<void> remove_tree(const std::filesystem::path& path);
// Fills `buffer` from the operating system's random source.
Expected<void> random_bytes(std::span<std::byte> buffer);
// Gives the memory that the allocator holds free, in every arena, back to
// the operating system, so that a large allocation made next is not added
// on top of it.
void release_free_memory();
// Sets the allocator up for a long-running process whose worker threads
// handle large texts now and then: the threads share two malloc arenas
// instead of keeping one each with its freed compression and scan
// buffers, and every block of 4 MiB or more is mapped on its own and
// handed back when freed (without a fixed limit glibc raises it to the
// largest block freed, so a snapshot row of many megabytes, and SQLite's
// copy of it, stayed in the heap and added up).
void tune_allocator();

// One entry met by `walk`: its path relative to the root (components
// joined by "/"), its full path and its own type.
struct WalkEntry {
    std::string relative;
    std::filesystem::path path;
    EntryType type = EntryType::other;
};

// The order in which `walk` takes each folder's entries: ascending byte
// order of their names, or the order the file system lists them.
enum class WalkOrder { by_name, as_listed };

// Walks the folder `root` depth first, folders' entries in `order`, without
// following symbolic links. `visit` returns false to stop the walk. A
// folder that cannot be listed fails the walk with its error, unless
// `on_error` is given and returns true to go on.
Expected<void> walk(const std::filesystem::path& root,
                    const std::function<bool(const WalkEntry&)>& visit,
                    const std::function<bool(const std::filesystem::path&, const std::error_code&)>& on_error = {},
                    WalkOrder order = WalkOrder::by_name);

}  // namespace kestrove::os
