// The file watcher over Linux inotify, and the eventfd wake-up signal.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/os/file_watcher.hpp"
#include "core/utf8.hpp"

namespace kestrove::os {

namespace fs = std::filesystem;

namespace {

// Changes only: never IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE, or reading a
// watched folder (as every capture does) would announce a change.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVE_SELF;

FsEventKind kind_of(std::uint32_t mask) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) return FsEventKind::Create;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return FsEventKind::Modify;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_UNMOUNT)) {
        return FsEventKind::Remove;
    }
    return FsEventKind::Other;
}

bool at_or_under(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

class InotifyWatcher final : public FileWatcher {
public:
    explicit InotifyWatcher(FsHandler handler) : handler_(std::move(handler)) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            init_errno_ = errno;
            return;
        }
        try {
            reader_ = std::thread([this] { read_loop(); });
        } catch (const std::system_error& e) {
            init_errno_ = e.code().value();
            ::close(fd_);
            fd_ = -1;
        }
    }

    ~InotifyWatcher() override {
        stop_.notify();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    Status watch(const fs::path& path, WatchMode mode) override {
        const fs::path root_path = absolute_path(path);
        if (fd_ < 0) {
            // An instance could not be had: EMFILE is the per-user limit.
            return fail(init_errno_ == EMFILE ? std::string("OS file watch limit reached.")
                                              : watch_error_text(init_errno_, {root_path}));
        }
        std::lock_guard lock(mutex_);
        if (roots_.contains(root_path)) release_root(root_path);
        Root& root = roots_[root_path];
        root.recursive = mode == WatchMode::Recursive;
        if (int err = add_one(root_path, root, root_path); err != 0) {
            release_root(root_path);
            return fail(watch_error_text(err, {root_path}));
        }
        std::error_code ec;
        if (root.recursive && fs::is_directory(root_path, ec)) {
            if (auto failed = add_subtree(root_path, root, root_path, true); failed.error != 0) {
                release_root(root_path);
                return fail(watch_error_text(failed.error, {failed.path}));
            }
        }
        return {};
    }

    Status unwatch(const fs::path& path) override {
        const fs::path root_path = absolute_path(path);
        std::lock_guard lock(mutex_);
        if (!roots_.contains(root_path)) {
            return fail(std::string("No watch was found.") + about_paths({root_path}));
        }
        release_root(root_path);
        return {};
    }

private:
    struct Root {
        bool recursive = false;
        std::set<int> wds;
    };
    struct Watch {
        fs::path path;
        // The watched paths (roots) this kernel watch serves.
        std::set<fs::path> owners;
    };

    static fs::path absolute_path(const fs::path& path) {
        std::error_code ec;
        fs::path abs = fs::absolute(path, ec);
        if (ec) abs = path;
        // "/a/b/" and "/a/b" name one watch.
        if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
        return abs;
    }

    // Adds the kernel watch for `dir` to `root`; 0 or the errno.
    int add_one(const fs::path& root_path, Root& root, const fs::path& dir) {
        const int wd = inotify_add_watch(fd_, dir.c_str(), kWatchMask);
        if (wd < 0) return errno;
        Watch& w = watches_[wd];
        if (w.owners.empty()) w.path = dir;
        w.owners.insert(root_path);
        root.wds.insert(wd);
        return 0;
    }

    // A failure below a watched folder: the errno and the folder it
    // concerns; error 0 for none.
    struct SubtreeFailure {
        int error = 0;
        fs::path path;
    };

    // Watches every folder below `dir` (symbolic links not followed). With
    // `strict`, the first failure other than a folder vanishing meanwhile
    // is returned with the folder it concerns; otherwise failures are
    // skipped. With `found`, every entry met below `dir` is added to it as
    // created.
    SubtreeFailure add_subtree(const fs::path& root_path, Root& root, const fs::path& dir, bool strict,
                               std::vector<FsItem>* found = nullptr) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
        const fs::recursive_directory_iterator end;
        // The folder being listed when the walk fails: the last folder
        // entered, or `dir` itself before any.
        fs::path listing = dir;
        for (; !ec && it != end; it.increment(ec)) {
            if (found != nullptr) found->emplace_back(FsEvent{FsEventKind::Create, {it->path()}, false});
            std::error_code type_ec;
            if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
            listing = it->path();
            const int err = add_one(root_path, root, it->path());
            if (err != 0 && strict && err != ENOENT && err != ENOTDIR) return {err, it->path()};
        }
        if (ec && strict && ec.value() != ENOENT && ec.value() != ENOTDIR) return {ec.value(), listing};
        return {};
    }

    void drop_watch_of(int wd, const fs::path& root_path) {
        auto w = watches_.find(wd);
        if (w == watches_.end()) return;
        w->second.owners.erase(root_path);
        if (w->second.owners.empty()) {
            inotify_rm_watch(fd_, wd);
            watches_.erase(w);
        }
    }

    void release_root(const fs::path& root_path) {
        auto r = roots_.find(root_path);
        if (r == roots_.end()) return;
        for (int wd : r->second.wds) drop_watch_of(wd, root_path);
        roots_.erase(r);
    }

    // Stops every kernel watch on `dir` and below: the folder was moved
    // away, so its watches would report under a path it no longer has.
    void forget_moved_tree(const fs::path& dir) {
        std::vector<int> gone;
        for (const auto& [wd, w] : watches_) {
            if (at_or_under(w.path, dir)) gone.push_back(wd);
        }
        for (int wd : gone) {
            for (const auto& owner : watches_[wd].owners) {
                if (auto r = roots_.find(owner); r != roots_.end()) r->second.wds.erase(wd);
            }
            inotify_rm_watch(fd_, wd);
            watches_.erase(wd);
        }
    }

    // Turns one kernel event into the items to hand out (under mutex_).
    void translate(const inotify_event& ev, std::string_view name, std::vector<FsItem>& items) {
        if (ev.mask & IN_Q_OVERFLOW) {
            items.emplace_back(FsEvent{FsEventKind::Other, {}, true});
            return;
        }
        auto w = watches_.find(ev.wd);
        if (w == watches_.end()) return;  // a watch already released
        if (ev.mask & IN_IGNORED) {
            for (const auto& owner : w->second.owners) {
                if (auto r = roots_.find(owner); r != roots_.end()) r->second.wds.erase(ev.wd);
            }
            watches_.erase(w);
            return;
        }
        const fs::path path = name.empty() ? w->second.path : w->second.path / fs::path(name);
        if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !name.empty()) {
            // A folder appeared: every recursive watch above it takes it in.
            // Whatever was made in it before its watch was added raised no
            // event of its own, so the walk reports each entry it meets.
            items.emplace_back(FsEvent{kind_of(ev.mask), {path}, false});
            const std::set<fs::path> owners = w->second.owners;
            bool reported = false;
            for (const auto& owner : owners) {
                auto r = roots_.find(owner);
                if (r == roots_.end() || !r->second.recursive) continue;
                SubtreeFailure failed{add_one(owner, r->second, path), path};
                if (failed.error == 0) {
                    failed = add_subtree(owner, r->second, path, true, reported ? nullptr : &items);
                    reported = true;
                }
                if (failed.error != 0 && failed.error != ENOENT && failed.error != ENOTDIR) {
                    items.emplace_back(FsWatchError{watch_error_text(failed.error, {failed.path})});
                }
            }
            return;
        }
        if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM) && !name.empty()) {
            forget_moved_tree(path);
        }
        items.emplace_back(FsEvent{kind_of(ev.mask), {path}, false});
    }

    void read_loop() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                deliver({FsWatchError{std::system_category().message(errno)}});
                return;
            }
            if (fds[1].revents != 0) return;
            std::vector<FsItem> items;
            for (;;) {
                const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN) {
                        items.emplace_back(FsWatchError{std::system_category().message(errno)});
                        deliver(std::move(items));
                        return;
                    }
                    break;
                }
                if (n == 0) break;
                std::lock_guard lock(mutex_);
                for (ssize_t off = 0; off < n;) {
                    inotify_event ev;
                    std::memcpy(&ev, buffer.data() + off, sizeof ev);
                    // The name follows the header, padded with NULs.
                    const char* name = buffer.data() + off + sizeof(inotify_event);
                    translate(ev, std::string_view(name, ::strnlen(name, ev.len)), items);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
                }
            }
            deliver(std::move(items));
        }
    }

    void deliver(std::vector<FsItem> items) {
        for (auto& item : items) handler_(std::move(item));
    }

    FsHandler handler_;
    int fd_ = -1;
    int init_errno_ = 0;
    Wakeup stop_;
    std::mutex mutex_;
    std::map<fs::path, Root> roots_;
    std::map<int, Watch> watches_;
    std::thread reader_;
};

}  // namespace

std::string about_paths(const std::vector<fs::path>& paths) {
    if (paths.empty()) return {};
    std::string text = " about [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"';
        for (char c : utf8::path_text(paths[i])) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    text += ']';
    return text;
}

std::string watch_error_text(int errnum, const std::vector<fs::path>& paths) {
    switch (errnum) {
        case ENOENT:
            return "No path was found." + about_paths(paths);
        case ENOSPC:
            return "OS file watch limit reached.";
        default:
            return std::system_category().message(errnum) + about_paths(paths);
    }
}

std::unique_ptr<FileWatcher> make_inotify_watcher(FsHandler handler) {
    return std::make_unique<InotifyWatcher>(std::move(handler));
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::notify() noexcept {
    const std::uint64_t one = 1;
    // Never waits: a full counter already means "notified".
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Wakeup::wait_for(std::chrono::milliseconds timeout) noexcept {
    pollfd pfd{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
    int ready;
    do {
        ready = ::poll(&pfd, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    return true;
}

}  // namespace kestrove::os
