#pragma once

// A `System` for tests: forwards every call to another implementation
// (the Linux one by default) and fails chosen calls on demand, e.g. the
// second rename or every sync of files under a given folder.
//
//     os::FaultySystem faults;
//     faults.fail(os::Op::rename, 2, EXDEV);   // the 2nd rename fails
//     os::ScopedSystem use(faults);

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/os/system.hpp"

namespace kestrove::os {

struct Fault {
    // Fails the nth matching call (1-based, counted from when the fault
    // was added); 0 fails every matching call.
    int nth = 1;
    // The errno the call fails with. For reads and writes, 0 makes the call
    // succeed with 0 bytes instead (end of file / writer accepts nothing).
    int error = EIO;
    // When not empty, only calls whose path (for reads, writes, syncs and
    // closes: the path the descriptor was opened with; for two-path calls:
    // either path) contains this text match.
    std::string path_contains;
    // With `path_contains`: the path must equal it rather than contain it.
    bool exact = false;
};

class FaultySystem final : public System {
public:
    explicit FaultySystem(System& base = linux_system()) : base_(base) {}

    // Arms a fault; see `Fault` for the meaning of the arguments.
    void fail(Op op, int nth, int error, std::string path_contains = {});
    // The same for calls whose path is exactly `path`.
    void fail_exact(Op op, int nth, int error, std::string path);
    void clear();
    // Ends the process at once with `kCrashExitCode` (hooks.hpp), without
    // unwinding or flushing, when the `call`th call since construction (or
    // `clear`) is about to be made: as if it had been killed right after
    // the call before. For a forked child.
    void crash_before_call(int call);
    // Makes `is_mount_point` answer yes for exactly `path`, as if a file
    // system were mounted there.
    void pretend_mount_point(std::string path);
    // Calls made of `op` since construction (or `clear`), failed ones too.
    int calls(Op op) const;
    // Every call since construction (or `clear`) in order, with its path
    // (for descriptor calls: the path the descriptor was opened with; for
    // two-path calls: the destination).
    struct Call {
        Op op;
        std::string path;
    };
    std::vector<Call> history() const;

    Expected<int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
    Expected<std::size_t> read(int fd, std::span<std::byte> buffer) override;
    Expected<std::size_t> write(int fd, std::span<const std::byte> data) override;
    Expected<void> sync(int fd) override;
    Expected<void> start_writeback(int fd) override;
    Expected<void> syncfs(int fd) override;
    Expected<void> close(int fd) override;
    Expected<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Expected<void> rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Expected<void> link(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Expected<void> unlink(const std::filesystem::path& path) override;
    Expected<void> mkdir(const std::filesystem::path& path, mode_t mode) override;
    Expected<void> rmdir(const std::filesystem::path& path) override;
    Expected<FileStatus> status(const std::filesystem::path& path, bool follow_links) override;
    Expected<std::filesystem::path> canonical(const std::filesystem::path& path) override;
    Expected<void> lock(int fd) override;
    Expected<void> random(std::span<std::byte> buffer) override;
    Expected<void> chmod(const std::filesystem::path& path, mode_t mode) override;
    Expected<void> set_modified(int fd, std::int64_t seconds, std::int64_t nanoseconds) override;
    Expected<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Expected<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) override;
    Expected<void> list_dir_status(const std::filesystem::path& path,
                                   const std::function<void(const DirEntryStatus&)>& visit) override;
    Expected<bool> is_mount_point(const std::filesystem::path& path) override;

private:
    struct Armed {
        Op op;
        Fault fault;
        int seen = 0;
    };

    // The fault to inject for this call, if any: 0 = none, else the armed
    // entry's errno (or -1 for "succeed with 0 bytes").
    std::optional<int> check(Op op, const std::string& path_a, const std::string& path_b = {});
    std::string path_of(int fd);

    System& base_;
    mutable std::mutex mutex_;
    std::vector<Armed> armed_;
    std::map<Op, int> calls_;
    std::vector<Call> history_;
    std::map<int, std::string> fd_paths_;
    std::vector<std::string> mount_points_;
    int crash_before_ = 0;
};

}  // namespace kestrove::os
