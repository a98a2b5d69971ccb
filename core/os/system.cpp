#include "core/os/system.hpp"

#include "core/utf8.hpp"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kestrove::os {

namespace fs = std::filesystem;

Error to_error(const std::error_code& code) {
    return Error(code.message());
}

Error to_error(const std::error_code& code, const fs::path& path) {
    return Error(code.message() + ": " + utf8::path_text(path));
}

const char* op_name(Op op) {
    switch (op) {
        case Op::open: return "open";
        case Op::read: return "read";
        case Op::write: return "write";
        case Op::sync: return "sync";
        case Op::close: return "close";
        case Op::rename: return "rename";
        case Op::rename_exclusive: return "rename_exclusive";
        case Op::link: return "link";
        case Op::unlink: return "unlink";
        case Op::mkdir: return "mkdir";
        case Op::rmdir: return "rmdir";
        case Op::status: return "status";
        case Op::canonical: return "canonical";
        case Op::lock: return "lock";
        case Op::random: return "random";
        case Op::chmod: return "chmod";
        case Op::set_modified: return "set_modified";
        case Op::copy_file: return "copy_file";
        case Op::list_dir: return "list_dir";
        case Op::start_writeback: return "start_writeback";
        case Op::syncfs: return "syncfs";
        case Op::mount_point: return "mount_point";
    }
    return "unknown";
}

Expected<void> System::list_dir_status(const fs::path& path,
                                       const std::function<void(const DirEntryStatus&)>& visit) {
    auto entries = list_dir(path);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (const auto& entry : *entries) {
        visit(DirEntryStatus{entry.name, entry.type, this->status(path / entry.name, /*follow_links=*/false)});
    }
    return {};
}

namespace {
std::atomic<System*> current_system{nullptr};
// The kernel's exclusive rename turned out missing or unsupported.
std::atomic<bool> exclusive_rename_unavailable{false};
}  // namespace

System& sys() {
    System* s = current_system.load(std::memory_order_acquire);
    return s != nullptr ? *s : linux_system();
}

ScopedSystem::ScopedSystem(System& replacement) : previous_(current_system.exchange(&replacement)) {}

ScopedSystem::~ScopedSystem() { current_system.store(previous_); }

void File::reset(int fd) {
    if (fd_ >= 0) {
        (void)sys().close(fd_);
    }
    fd_ = fd;
}

Expected<void> File::close() {
    if (fd_ < 0) {
        return {};
    }
    int fd = release();
    return sys().close(fd);
}

Expected<File> open_file(const fs::path& path, int flags, mode_t mode) {
    auto fd = sys().open(path, flags, mode);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return File(*fd);
}

Expected<std::size_t> read_full(int fd, std::span<std::byte> buffer, bool retry_interrupted) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        auto n = sys().read(fd, buffer.subspan(total));
        if (!n) {
            if (retry_interrupted && n.error() == std::errc::interrupted) {
                continue;
            }
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        total += *n;
    }
    return total;
}

Status write_all(int fd, std::span<const std::byte> data, const fs::path& path) {
    while (!data.empty()) {
        auto n = sys().write(fd, data);
        if (!n) {
            if (n.error() == std::errc::interrupted) {
                continue;
            }
            return fail(path.empty() ? to_error(n.error()) : to_error(n.error(), path));
        }
        if (*n == 0) {
            return fail("writer will not accept any more data");
        }
        data = data.subspan(*n);
    }
    return {};
}

Expected<void> make_directories(const fs::path& path, mode_t mode) {
    if (path.empty()) {
        return errno_error(ENOENT);
    }
    auto st = sys().status(path, true);
    if (st) {
        if (st->type == EntryType::directory) {
            return {};
        }
        return errno_error(EEXIST);
    }
    if (st.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(st.error());
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto made = make_directories(parent, mode); !made) {
            return made;
        }
    }
    auto made = sys().mkdir(path, mode);
    if (!made && made.error() == std::errc::file_exists) {
        // Someone made it meanwhile; fine when it is a folder.
        auto again = sys().status(path, true);
        if (again && again->type == EntryType::directory) {
            return {};
        }
    }
    return made;
}

Expected<void> sync_dir(const fs::path& path) {
    auto dir = open_file(path, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    if (auto synced = sys().sync(dir->fd()); !synced) {
        return synced;
    }
    return dir->close();
}

namespace {

// The last way, for a file system with neither exclusive rename nor hard
// links: the final name is checked to be free (its own status, a link
// there not followed), then the file is renamed to it. Nothing else ever
// stands at the final name, so a process killed at any moment leaves there
// either nothing or the file whole. What this cannot rule out is a race:
// an entry that another process makes at the final name between the check
// and the rename is replaced by the rename.
Expected<void> rename_if_free(const fs::path& from, const fs::path& to) {
    auto taken = sys().status(to, /*follow_links=*/false);
    if (taken) {
        return errno_error(EEXIST);
    }
    if (taken.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(taken.error());
    }
    return sys().rename(from, to);
}

}  // namespace

void reset_rename_probe() { exclusive_rename_unavailable.store(false); }

Expected<void> rename_noreplace(const fs::path& from, const fs::path& to) {
    if (!exclusive_rename_unavailable.load()) {
        auto renamed = sys().rename_exclusive(from, to);
        if (renamed) {
            return {};
        }
        const std::error_code& ec = renamed.error();
        const bool missing = ec == std::errc::function_not_supported;  // ENOSYS
        const bool unsupported = ec == std::errc::not_supported;        // ENOTSUP
        const bool invalid = ec == std::errc::invalid_argument;         // EINVAL
        if (!missing && !unsupported && !invalid) {
            return renamed;
        }
        if (missing || unsupported) {
            exclusive_rename_unavailable.store(true);
        }
    }
    // A hard link never replaces an existing entry.
    auto linked = sys().link(from, to);
    if (linked) {
        (void)sys().unlink(from);
        return {};
    }
    const std::error_code& ec = linked.error();
    const bool no_links = ec == std::errc::operation_not_permitted  // EPERM: FAT, exFAT
                          || ec == std::errc::not_supported || ec == std::errc::function_not_supported;
    if (!no_links) {
        return linked;
    }
    return rename_if_free(from, to);
}

Expected<void> remove_tree(const fs::path& path) {
    auto st = sys().status(path, false);
    if (!st) {
        if (st.error() == std::errc::no_such_file_or_directory) {
            return {};
        }
        return std::unexpected(st.error());
    }
    if (st->type != EntryType::directory) {
        auto removed = sys().unlink(path);
        if (!removed && removed.error() == std::errc::no_such_file_or_directory) {
            return {};
        }
        return removed;
    }
    auto entries = sys().list_dir(path);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (const auto& entry : *entries) {
        if (auto removed = os::remove_tree(path / entry.name); !removed) {
            return removed;
        }
    }
    auto removed = sys().rmdir(path);
    if (!removed && removed.error() == std::errc::no_such_file_or_directory) {
        return {};
    }
    return removed;
}

Expected<void> random_bytes(std::span<std::byte> buffer) { return sys().random(buffer); }

void release_free_memory() { malloc_trim(0); }

void tune_allocator() {
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

namespace {

Expected<bool> walk_folder(const fs::path& folder, const std::string& prefix,
                           const std::function<bool(const WalkEntry&)>& visit,
                           const std::function<bool(const fs::path&, const std::error_code&)>& on_error,
                           WalkOrder order) {
    auto entries = sys().list_dir(folder);
    if (!entries) {
        if (on_error && on_error(folder, entries.error())) {
            return true;
        }
        return std::unexpected(entries.error());
    }
    if (order == WalkOrder::by_name) {
        std::sort(entries->begin(), entries->end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    }
    for (const auto& entry : *entries) {
        WalkEntry item;
        item.relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        item.path = folder / entry.name;
        item.type = entry.type;
        if (!visit(item)) {
            return false;
        }
        if (entry.type == EntryType::directory) {
            auto more = walk_folder(item.path, item.relative, visit, on_error, order);
            if (!more) {
                return more;
            }
            if (!*more) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

Expected<void> walk(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit,
                    const std::function<bool(const fs::path&, const std::error_code&)>& on_error, WalkOrder order) {
    auto done = walk_folder(root, "", visit, on_error, order);
    if (!done) {
        return std::unexpected(done.error());
    }
    return {};
}

}  // namespace kestrove::os
