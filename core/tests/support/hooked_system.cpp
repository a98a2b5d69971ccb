#include "core/tests/support/hooked_system.hpp"

namespace kestrove::testing {

namespace fs = std::filesystem;

void HookedSystem::after_open(std::string path_suffix, std::function<void()> action, int times) {
    std::lock_guard lock(mutex_);
    suffix_ = std::move(path_suffix);
    action_ = std::move(action);
    remaining_ = times;
}

int HookedSystem::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

os::Expected<int> HookedSystem::open(const fs::path& path, int flags, mode_t mode) {
    auto fd = base_.open(path, flags, mode);
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        if (fd && !suffix_.empty() && path.native().ends_with(suffix_)) {
            ++opened_;
            if (remaining_ > 0) {
                --remaining_;
                action = action_;
            }
        }
    }
    if (action) {
        action();
    }
    return fd;
}

os::Expected<std::size_t> HookedSystem::read(int fd, std::span<std::byte> buffer) { return base_.read(fd, buffer); }
os::Expected<std::size_t> HookedSystem::write(int fd, std::span<const std::byte> data) {
    return base_.write(fd, data);
}
os::Expected<void> HookedSystem::sync(int fd) { return base_.sync(fd); }
os::Expected<void> HookedSystem::start_writeback(int fd) { return base_.start_writeback(fd); }
os::Expected<void> HookedSystem::syncfs(int fd) { return base_.syncfs(fd); }
os::Expected<void> HookedSystem::close(int fd) { return base_.close(fd); }
os::Expected<void> HookedSystem::rename(const fs::path& from, const fs::path& to) { return base_.rename(from, to); }
os::Expected<void> HookedSystem::rename_exclusive(const fs::path& from, const fs::path& to) {
    return base_.rename_exclusive(from, to);
}
os::Expected<void> HookedSystem::link(const fs::path& from, const fs::path& to) { return base_.link(from, to); }
os::Expected<void> HookedSystem::unlink(const fs::path& path) { return base_.unlink(path); }
os::Expected<void> HookedSystem::mkdir(const fs::path& path, mode_t mode) { return base_.mkdir(path, mode); }
os::Expected<void> HookedSystem::rmdir(const fs::path& path) { return base_.rmdir(path); }
os::Expected<os::FileStatus> HookedSystem::status(const fs::path& path, bool follow_links) {
    return base_.status(path, follow_links);
}
os::Expected<fs::path> HookedSystem::canonical(const fs::path& path) { return base_.canonical(path); }
os::Expected<void> HookedSystem::lock(int fd) { return base_.lock(fd); }
os::Expected<void> HookedSystem::random(std::span<std::byte> buffer) { return base_.random(buffer); }
os::Expected<void> HookedSystem::chmod(const fs::path& path, mode_t mode) { return base_.chmod(path, mode); }
os::Expected<void> HookedSystem::set_modified(int fd, std::int64_t seconds, std::int64_t nanoseconds) {
    return base_.set_modified(fd, seconds, nanoseconds);
}
os::Expected<void> HookedSystem::copy_file(const fs::path& from, const fs::path& to) {
    return base_.copy_file(from, to);
}
os::Expected<std::vector<os::DirEntry>> HookedSystem::list_dir(const fs::path& path) {
    return base_.list_dir(path);
}

os::Expected<bool> HookedSystem::is_mount_point(const fs::path& path) { return base_.is_mount_point(path); }

}  // namespace kestrove::testing
