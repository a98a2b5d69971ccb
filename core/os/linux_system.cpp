// The Linux implementation of the operating-system door.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <string_view>

#include "core/os/system.hpp"

namespace kestrove::os {

namespace fs = std::filesystem;

namespace {

// Must be called straight after the failing call, since any library call in between may overwrite
// `errno`.
std::unexpected<std::error_code> last_error() { return errno_error(errno); }

// A mount point as /proc/self/mountinfo writes it: blank, tab, line feed and
// backslash as a backslash and three octal digits.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound makes sure that three characters follow the backslash; a shorter or non-octal
        // tail is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto octal = field.substr(i + 1, 3);
            if (std::ranges::all_of(octal, [](char c) { return c >= '0' && c <= '7'; })) {
                // For example `\040` gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The three digits are
                // then skipped here and the backslash by the loop's own step.
                out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Whether /proc/self/mountinfo lists `path` as a mount point.
Expected<bool> listed_as_mount_point(const fs::path& path) {
    // The comparison below is by text, so `path` has to be spelled as the kernel lists it:
    // absolute, without a trailing slash and with links resolved.
    std::ifstream mounts("/proc/self/mountinfo");
    if (!mounts) return errno_error(ENOENT);
    std::string line;
    while (std::getline(mounts, line)) {
        // "id parent major:minor root mount-point options ..."
        std::size_t start = 0;
        // Each round moves `start` just past the next blank, so four rounds end at the fifth
        // field. In "36 35 98:0 / /mnt rw" it goes 3, 6, 11, 13, where "/mnt" begins. A line with
        // too few fields leaves npos and is skipped.
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        const std::size_t end = line.find(' ', start);
        const std::string_view field = std::string_view(line).substr(start, end - start);
        // The field is decoded before comparing, because a mount point with a blank in its name
        // would otherwise never match.
        if (unescape_mount_field(field) == path.native()) return true;
    }
    return false;
}

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::file;
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

FileStatus status_of(const struct stat& st) {
    FileStatus out;
    out.type = type_of_mode(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    // Keeps the nine permission bits plus set-user-ID, set-group-ID and sticky, and drops the file
    // type: 0100644 becomes 0644.
    out.permissions = st.st_mode & 07777;
    out.modified_seconds = st.st_mtim.tv_sec;
    out.modified_nanoseconds = st.st_mtim.tv_nsec;
    return out;
}

// DT_UNKNOWN also ends up as `other`, so callers that need the real type have to check for it and
// ask for the status themselves.
EntryType type_of_dirent(unsigned char type) {
    switch (type) {
        case DT_REG: return EntryType::file;
        case DT_DIR: return EntryType::directory;
        case DT_LNK: return EntryType::symlink;
        default: return EntryType::other;
    }
}

// Holds no state of its own: descriptors belong to the caller, and a failed system call comes back
// as an error code built from `errno`.
class LinuxSystem final : public System {
public:
    Expected<int> open(const fs::path& path, int flags, mode_t mode) override {
        int fd;
        do {
            // O_CLOEXEC is added to whatever the caller asks for, so that a program started by
            // this process does not inherit the descriptor. `mode` matters only when the flags
            // create a file.
            fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return last_error();
        return fd;
    }

    Expected<std::size_t> read(int fd, std::span<std::byte> buffer) override {
        // One call makes one transfer: the count may be smaller than the buffer, and 0 for a
        // non-empty buffer means the end of the file.
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) return last_error();
        return static_cast<std::size_t>(n);
    }

    Expected<std::size_t> write(int fd, std::span<const std::byte> data) override {
        // May take fewer bytes than offered; the caller has to continue from the returned count.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) return last_error();
        return static_cast<std::size_t>(n);
    }

    Expected<void> sync(int fd) override {
        // fsync is Linux's full flush: data and metadata reach the device.
        if (::fsync(fd) != 0) return last_error();
        return {};
    }

    Expected<void> start_writeback(int fd) override {
        // Offset 0 with length 0 means the whole file. This only starts writing dirty pages and
        // neither waits for them nor writes metadata, so it cannot replace `sync` for durability.
        if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return last_error();
        return {};
    }

    Expected<void> syncfs(int fd) override {
        // Flushes the whole file system that holds `fd`, not just that one file.
        if (::syncfs(fd) != 0) return last_error();
        return {};
    }

    Expected<void> close(int fd) override {
        // Linux releases the descriptor even when close reports EINTR.
        if (::close(fd) != 0 && errno != EINTR) return last_error();
        return {};
    }

    Expected<void> rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
        return {};
    }

    Expected<void> rename_exclusive(const fs::path& from, const fs::path& to) override {
        // RENAME_NOREPLACE makes the kernel refuse with EEXIST when `to` exists. Check and move
        // are one step, so no other process can create the target in between, as it could after a
        // separate existence test.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            return last_error();
        }
        return {};
    }

    Expected<void> link(const fs::path& from, const fs::path& to) override {
        if (::link(from.c_str(), to.c_str()) != 0) return last_error();
        return {};
    }

    Expected<void> unlink(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) return last_error();
        return {};
    }

    Expected<void> mkdir(const fs::path& path, mode_t mode) override {
        if (::mkdir(path.c_str(), mode) != 0) return last_error();
        return {};
    }

    Expected<void> rmdir(const fs::path& path) override {
        if (::rmdir(path.c_str()) != 0) return last_error();
        return {};
    }

    Expected<FileStatus> status(const fs::path& path, bool follow_links) override {
        struct stat st {};
        // With lstat a link is described itself, so a dangling link still has a status; stat
        // reports the target and fails when there is none.
        int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (rc != 0) return last_error();
        return status_of(st);
    }

    Expected<bool> is_mount_point(const fs::path& path) override {
        struct statx own {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &own) != 0) return last_error();
        // The mask says whether the kernel reports this attribute at all. Without the test, a bit
        // that was never filled in would read as "not a mount point".
        if ((own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
            return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        }
        // A kernel that does not tell: another device than the parent's,
        // else (a bind mount of a folder of the same file system) the
        // system's list of mounts.
        struct stat parent {};
        if (::stat((path / "..").c_str(), &parent) != 0) return last_error();
        // Equal devices prove nothing, since a bind mount can share its parent's device, and so
        // can the root folder, whose ".." is itself. Only a difference decides here.
        if (makedev(own.stx_dev_major, own.stx_dev_minor) != parent.st_dev) return true;
        return listed_as_mount_point(path);
    }

    Expected<fs::path> canonical(const fs::path& path) override {
        // Every part of the path must exist, or this fails. With a null buffer, realpath allocates
        // the result, which is why it is freed after the copy.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return last_error();
        fs::path out(resolved);
        ::free(resolved);
        return out;
    }

    Expected<void> lock(int fd) override {
        // LOCK_NB makes a lock held elsewhere an immediate error instead of a wait. The lock
        // belongs to the open file description and ends when its last descriptor is closed.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return last_error();
        return {};
    }

    Expected<void> random(std::span<std::byte> buffer) override {
        // getentropy hands out at most 256 bytes per call.
        while (!buffer.empty()) {
            // A request for 600 bytes is filled in steps of 256, 256 and 88.
            std::size_t n = buffer.size() < 256 ? buffer.size() : 256;
            if (::getentropy(buffer.data(), n) != 0) return last_error();
            buffer = buffer.subspan(n);
        }
        return {};
    }

    Expected<void> chmod(const fs::path& path, mode_t mode) override {
        if (::chmod(path.c_str(), mode) != 0) return last_error();
        return {};
    }

    Expected<void> set_modified(int fd, std::int64_t seconds, std::int64_t nanoseconds) override {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // The first entry is the access time, which UTIME_OMIT leaves as it is; only the second,
        // the modification time, is set.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(seconds);
        times[1].tv_nsec = static_cast<long>(nanoseconds);
        if (::futimens(fd, times) != 0) return last_error();
        return {};
    }

    // Copies contents and permission bits, but neither owner nor times, and does not sync: a
    // caller that needs the copy to survive a power cut has to do that itself.
    Expected<void> copy_file(const fs::path& from, const fs::path& to) override {
        auto in = open(from, O_RDONLY, 0);
        if (!in) return std::unexpected(in.error());
        File source(*in);
        struct stat st {};
        if (::fstat(source.fd(), &st) != 0) return last_error();
        // O_EXCL makes an existing target an error, so this never overwrites a file.
        auto out = open(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
        if (!out) return std::unexpected(out.error());
        File target(*out);
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(source.fd(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            if (n == 0) break;
            ssize_t done = 0;
            // A write may take only part of the block: if 40000 of 65536 bytes go out, the next
            // round writes the remaining 25536 from offset 40000.
            while (done < n) {
                ssize_t w = ::write(target.fd(), buffer + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return last_error();
                }
                done += w;
            }
        }
        // The mode given at creation was reduced by the umask: with 022, a source of 0664 gives
        // 0644. This sets the full bits, and comes after the writes because writing can clear the
        // set-user-ID and set-group-ID bits.
        if (::fchmod(target.fd(), st.st_mode & 07777) != 0) return last_error();
        // Closing explicitly lets an error that only shows up at close reach the caller.
        return target.close();
    }

    Expected<std::vector<DirEntry>> list_dir(const fs::path& path) override {
        std::vector<DirEntry> entries;
        auto listed = read_dir(path, [&](int dir_fd, const struct dirent& d) {
            DirEntry entry;
            entry.name = d.d_name;
            entry.type = type_of_dirent(d.d_type);
            // Some file systems do not fill in the type, so the entry is examined without
            // following links. If that fails too, for instance because the entry has just been
            // removed, it stays listed as `other`.
            if (d.d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    entry.type = type_of_mode(st.st_mode);
                }
            }
            entries.push_back(std::move(entry));
        });
        if (!listed) return std::unexpected(listed.error());
        return entries;
    }

    Expected<void> list_dir_status(const fs::path& path,
                                   const std::function<void(const DirEntryStatus&)>& visit) override {
        return read_dir(path, [&](int dir_fd, const struct dirent& d) {
            // EIO is only a placeholder: both branches below replace it, with the status or with
            // the actual error. An entry whose status fails is still visited.
            DirEntryStatus entry{d.d_name, type_of_dirent(d.d_type), errno_error(EIO)};
            struct stat st {};
            if (::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.status = status_of(st);
                if (d.d_type == DT_UNKNOWN) entry.type = entry.status->type;
            } else {
                entry.status = last_error();
            }
            visit(entry);
        });
    }

private:
    // Hands `each` every entry of the folder but "." and "..", with the
    // open folder's descriptor.
    Expected<void> read_dir(const fs::path& path, const std::function<void(int, const struct dirent&)>& each) {
        auto fd = open(path, O_RDONLY | O_DIRECTORY, 0);
        if (!fd) return std::unexpected(fd.error());
        // On success the stream takes over the descriptor and closedir closes it; only the failure
        // branch has to close it by hand, saving `errno` first because close may change it.
        DIR* dir = ::fdopendir(*fd);
        if (dir == nullptr) {
            int err = errno;
            ::close(*fd);
            return errno_error(err);
        }
        for (;;) {
            // readdir returns null both at the end and on failure, and only a non-zero `errno`
            // tells them apart. It is reset each round because `each` may have left a value there.
            errno = 0;
            struct dirent* d = ::readdir(dir);
            if (d == nullptr) {
                int err = errno;
                ::closedir(dir);
                if (err != 0) return errno_error(err);
                return {};
            }
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            // The entry is valid only until the next readdir, so `each` must copy what it keeps.
            // The descriptor lets it look names up relative to the open folder, even if that
            // folder is renamed meanwhile.
            each(::dirfd(dir), *d);
        }
    }
};

}  // namespace

System& linux_system() {
    // Built on the first call, which the language makes thread-safe, and shared by all callers.
    static LinuxSystem instance;
    return instance;
}

}  // namespace kestrove::os
