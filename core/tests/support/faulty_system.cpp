/*
 * Wraps another system implementation and decides before each forwarded call whether to inject an
 * error. The overrides pass their operation and path to one shared check, which records the call,
 * counts it against the armed faults and returns an error if one is due. Descriptor calls have no
 * path of their own, so opening stores it under the descriptor number and closing drops it. One
 * mutex guards this bookkeeping; it is released before the wrapped system is called, so a blocking
 * call there does not hold up other threads' checks.
 */
#include "core/tests/support/faulty_system.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/os/hooks.hpp"

namespace kestrove::os {

namespace fs = std::filesystem;

// Faults are kept in the order they were added, and `check` tries them in that order.
void FaultySystem::fail(Op op, int nth, int error, std::string path_contains) {
    std::lock_guard lock(mutex_);
    armed_.push_back(Armed{op, Fault{nth, error, std::move(path_contains), false}, 0});
}

void FaultySystem::fail_exact(Op op, int nth, int error, std::string path) {
    std::lock_guard lock(mutex_);
    armed_.push_back(Armed{op, Fault{nth, error, std::move(path), true}, 0});
}

// Paths of open descriptors are kept, so later calls on them still match by path. Pretended mount
// points and the crash setting stay as well; the crash count restarts because it is taken from the
// history's length.
void FaultySystem::clear() {
    std::lock_guard lock(mutex_);
    armed_.clear();
    calls_.clear();
    history_.clear();
}

// Zero or a negative number turns the crash off. The number counts calls of every operation
// together, including those already in the history.
void FaultySystem::crash_before_call(int call) {
    std::lock_guard lock(mutex_);
    crash_before_ = call;
}

void FaultySystem::pretend_mount_point(std::string path) {
    std::lock_guard lock(mutex_);
    mount_points_.push_back(std::move(path));
}

int FaultySystem::calls(Op op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    // A lookup rather than indexing, as this const method must not insert an entry for an
    // operation that was not called.
    return it == calls_.end() ? 0 : it->second;
}

std::vector<FaultySystem::Call> FaultySystem::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

// Returns nothing when the call should go ahead. A returned 0 is still a hit, which `read` and
// `write` turn into a zero-byte success, so callers must test the optional and not its value.
std::optional<int> FaultySystem::check(Op op, const std::string& path_a, const std::string& path_b) {
    std::lock_guard lock(mutex_);
    // Tested before the call is recorded: with a setting of 3, two calls are in the history when
    // the third one ends the process.
    if (crash_before_ > 0 && history_.size() + 1 == static_cast<std::size_t>(crash_before_)) {
        ::_exit(kCrashExitCode);
    }
    ++calls_[op];
    history_.push_back(Call{op, path_b.empty() ? path_a : path_b});
    for (auto& armed : armed_) {
        if (armed.op != op) continue;
        const std::string& part = armed.fault.path_contains;
        // An exact fault needs one of the two paths to be equal. Otherwise an empty text matches
        // every call, and a non-empty one is skipped only if neither path contains it.
        if (armed.fault.exact ? (path_a != part && path_b != part)
                              : (!part.empty() && path_a.find(part) == std::string::npos &&
                                 path_b.find(part) == std::string::npos)) {
            continue;
        }
        ++armed.seen;
        if (armed.fault.nth == 0 || armed.seen == armed.fault.nth) {
            // Returning here leaves later faults uncounted for this call. With two faults armed
            // for the 1st rename, the first fails one rename and the second fails the next.
            return armed.fault.error;
        }
    }
    return std::nullopt;
}

// Takes the mutex itself, so it must not be called while the mutex is held; the overrides call it
// before `check` locks. An unknown descriptor gives an empty path, which faults with a path text
// do not match.
std::string FaultySystem::path_of(int fd) {
    std::lock_guard lock(mutex_);
    auto it = fd_paths_.find(fd);
    return it == fd_paths_.end() ? std::string() : it->second;
}

Expected<int> FaultySystem::open(const fs::path& path, int flags, mode_t mode) {
    if (auto e = check(Op::open, path.string())) return errno_error(*e);
    auto fd = base_.open(path, flags, mode);
    // Only a successful open has a descriptor to remember. A reused number overwrites whatever
    // path was stored for it.
    if (fd) {
        std::lock_guard lock(mutex_);
        fd_paths_[*fd] = path.string();
    }
    return fd;
}

Expected<std::size_t> FaultySystem::read(int fd, std::span<std::byte> buffer) {
    if (auto e = check(Op::read, path_of(fd))) {
        if (*e == 0) return std::size_t{0};
        return errno_error(*e);
    }
    return base_.read(fd, buffer);
}

Expected<std::size_t> FaultySystem::write(int fd, std::span<const std::byte> data) {
    if (auto e = check(Op::write, path_of(fd))) {
        if (*e == 0) return std::size_t{0};
        return errno_error(*e);
    }
    return base_.write(fd, data);
}

Expected<void> FaultySystem::sync(int fd) {
    if (auto e = check(Op::sync, path_of(fd))) return errno_error(*e);
    return base_.sync(fd);
}

Expected<void> FaultySystem::syncfs(int fd) {
    if (auto e = check(Op::syncfs, path_of(fd))) return errno_error(*e);
    return base_.syncfs(fd);
}

Expected<void> FaultySystem::start_writeback(int fd) {
    if (auto e = check(Op::start_writeback, path_of(fd))) return errno_error(*e);
    return base_.start_writeback(fd);
}

Expected<void> FaultySystem::close(int fd) {
    // The path must be looked up before the entry is erased, or faults limited to a path would
    // miss this close.
    auto e = check(Op::close, path_of(fd));
    {
        std::lock_guard lock(mutex_);
        // Erased before the real close: once the number is free, another thread may open a file
        // under it, and a later erase would drop that file's path.
        fd_paths_.erase(fd);
    }
    // The descriptor is released either way, as close(2) does on Linux.
    auto closed = base_.close(fd);
    if (e) return errno_error(*e);
    return closed;
}

Expected<void> FaultySystem::rename(const fs::path& from, const fs::path& to) {
    // Both paths go to the check, so a fault can name either the source or the destination. An
    // injected error returns before the wrapped system is called, so nothing is renamed.
    if (auto e = check(Op::rename, from.string(), to.string())) return errno_error(*e);
    return base_.rename(from, to);
}

Expected<void> FaultySystem::rename_exclusive(const fs::path& from, const fs::path& to) {
    if (auto e = check(Op::rename_exclusive, from.string(), to.string())) return errno_error(*e);
    return base_.rename_exclusive(from, to);
}

Expected<void> FaultySystem::link(const fs::path& from, const fs::path& to) {
    if (auto e = check(Op::link, from.string(), to.string())) return errno_error(*e);
    return base_.link(from, to);
}

Expected<void> FaultySystem::unlink(const fs::path& path) {
    if (auto e = check(Op::unlink, path.string())) return errno_error(*e);
    return base_.unlink(path);
}

Expected<void> FaultySystem::mkdir(const fs::path& path, mode_t mode) {
    if (auto e = check(Op::mkdir, path.string())) return errno_error(*e);
    return base_.mkdir(path, mode);
}

Expected<void> FaultySystem::rmdir(const fs::path& path) {
    if (auto e = check(Op::rmdir, path.string())) return errno_error(*e);
    return base_.rmdir(path);
}

Expected<FileStatus> FaultySystem::status(const fs::path& path, bool follow_links) {
    if (auto e = check(Op::status, path.string())) return errno_error(*e);
    return base_.status(path, follow_links);
}

Expected<fs::path> FaultySystem::canonical(const fs::path& path) {
    if (auto e = check(Op::canonical, path.string())) return errno_error(*e);
    return base_.canonical(path);
}

Expected<void> FaultySystem::lock(int fd) {
    if (auto e = check(Op::lock, path_of(fd))) return errno_error(*e);
    return base_.lock(fd);
}

Expected<void> FaultySystem::random(std::span<std::byte> buffer) {
    // There is no path here, so only faults without a path text can match.
    if (auto e = check(Op::random, {})) return errno_error(*e);
    return base_.random(buffer);
}

Expected<void> FaultySystem::chmod(const fs::path& path, mode_t mode) {
    if (auto e = check(Op::chmod, path.string())) return errno_error(*e);
    return base_.chmod(path, mode);
}

Expected<void> FaultySystem::set_modified(int fd, std::int64_t seconds, std::int64_t nanoseconds) {
    if (auto e = check(Op::set_modified, path_of(fd))) return errno_error(*e);
    return base_.set_modified(fd, seconds, nanoseconds);
}

Expected<void> FaultySystem::copy_file(const fs::path& from, const fs::path& to) {
    if (auto e = check(Op::copy_file, from.string(), to.string())) return errno_error(*e);
    return base_.copy_file(from, to);
}

Expected<std::vector<DirEntry>> FaultySystem::list_dir(const fs::path& path) {
    if (auto e = check(Op::list_dir, path.string())) return errno_error(*e);
    return base_.list_dir(path);
}

Expected<void> FaultySystem::list_dir_status(const fs::path& path,
                                             const std::function<void(const DirEntryStatus&)>& visit) {
    // Counts as the same operation as `list_dir`, so one fault covers both ways of listing.
    if (auto e = check(Op::list_dir, path.string())) return errno_error(*e);
    // Each entry's status query, as if it had been asked by its path.
    return base_.list_dir_status(path, [&](const DirEntryStatus& entry) {
        // An injected error replaces only this entry's status; name and type are kept and the
        // listing goes on. A folder of 3 entries thus records one listing and three status calls.
        // Locking in here works because the mutex is not held during the listing.
        if (auto e = check(Op::status, (path / entry.name).string())) {
            visit(DirEntryStatus{entry.name, entry.type, errno_error(*e)});
        } else {
            visit(entry);
        }
    });
}

Expected<bool> FaultySystem::is_mount_point(const fs::path& path) {
    if (auto e = check(Op::mount_point, path.string())) return errno_error(*e);
    {
        std::lock_guard lock(mutex_);
        // Compared as text, so "/a/b/" does not match "/a/b". An injected error has already
        // returned above and wins over a pretended mount point.
        if (std::ranges::find(mount_points_, path.string()) != mount_points_.end()) return true;
    }
    return base_.is_mount_point(path);
}

}  // namespace kestrove::os
