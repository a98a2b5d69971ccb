#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/os/system.hpp"

namespace kestrove::testing {

// A `System` that forwards every call to the Linux one and runs an action
// right after a file whose path ends with a chosen text has been opened:
// the way a test changes a save file while the core is reading it.
//
//     HookedSystem hooked;
//     hooked.after_open("save.dat", [&] { write_file(dir / "save.dat", "new"); });
//     os::ScopedSystem use(hooked);
class HookedSystem final : public os::System {
public:
    // `action` runs once per matching open, for up to `times` opens.
    void after_open(std::string path_suffix, std::function<void()> action, int times = 1);
    // Opens of matching files seen so far.
    int opened() const;

    os::Expected<int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
    os::Expected<std::size_t> read(int fd, std::span<std::byte> buffer) override;
    os::Expected<std::size_t> write(int fd, std::span<const std::byte> data) override;
    os::Expected<void> sync(int fd) override;
    os::Expected<void> start_writeback(int fd) override;
    os::Expected<void> syncfs(int fd) override;
    os::Expected<void> close(int fd) override;
    os::Expected<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    os::Expected<void> rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) override;
    os::Expected<void> link(const std::filesystem::path& from, const std::filesystem::path& to) override;
    os::Expected<void> unlink(const std::filesystem::path& path) override;
    os::Expected<void> mkdir(const std::filesystem::path& path, mode_t mode) override;
    os::Expected<void> rmdir(const std::filesystem::path& path) override;
    os::Expected<os::FileStatus> status(const std::filesystem::path& path, bool follow_links) override;
    os::Expected<std::filesystem::path> canonical(const std::filesystem::path& path) override;
    os::Expected<void> lock(int fd) override;
    os::Expected<void> random(std::span<std::byte> buffer) override;
    os::Expected<void> chmod(const std::filesystem::path& path, mode_t mode) override;
    os::Expected<void> set_modified(int fd, std::int64_t seconds, std::int64_t nanoseconds) override;
    os::Expected<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    os::Expected<std::vector<os::DirEntry>> list_dir(const std::filesystem::path& path) override;
    os::Expected<bool> is_mount_point(const std::filesystem::path& path) override;

private:
    os::System& base_ = os::linux_system();
    mutable std::mutex mutex_;
    std::string suffix_;
    std::function<void()> action_;
    int remaining_ = 0;
    int opened_ = 0;
};

}  // namespace kestrove::testing
