#pragma once

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kestrove::os {

// What happened to the paths of one file-system event.
enum class FsEventKind { Any, Access, Create, Modify, Remove, Other };

// One occurrence reported by a file watcher.
struct FsEvent {
    FsEventKind kind = FsEventKind::Any;
    // Absolute paths, each the watched path or a path under it.
    std::vector<std::filesystem::path> paths;
    // The system dropped events before this one (its own queue overflowed):
    // the listener can no longer trust that it saw every change.
    bool events_lost = false;

    bool operator==(const FsEvent&) const = default;
};

// An error the watcher meets on its own thread; `text` is complete.
struct FsWatchError {
    std::string text;

    bool operator==(const FsWatchError&) const = default;
};

using FsItem = std::variant<FsEvent, FsWatchError>;

// Called on the watcher's own thread once for every item; must not wait.
using FsHandler = std::function<void(FsItem)>;

enum class WatchMode { Recursive, NonRecursive };

// A file-system watcher. Recursive mode reports events for the path and
// everything under it, also in folders created after the watch; non-recursive
// mode for the path and its direct entries only. Only changes are reported
// (creation, writes, attribute changes, moves, removal), never opening or
// reading, so scanning a watched folder stays silent.
//
// Destroying the watcher stops its thread: the handler is not called after
// the destructor has returned.
class FileWatcher {
public:
    virtual ~FileWatcher() = default;
    virtual Status watch(const std::filesystem::path& path, WatchMode mode) = 0;
    virtual Status unwatch(const std::filesystem::path& path) = 0;
};

// Builds a file watcher with `handler`; it watches no path yet.
using FileWatcherFactory = std::function<std::unique_ptr<FileWatcher>(FsHandler handler)>;

// The watcher over Linux inotify. When the system refuses an inotify
// instance, the watcher still exists and every watch fails with the reason.
std::unique_ptr<FileWatcher> make_inotify_watcher(FsHandler handler);

// The watcher's text for an error of the system while watching `paths`:
// "No path was found." for a missing path, "OS file watch limit reached."
// for the watch limit, else the system's own text. Apart from the limit,
// which concerns no one folder, the paths are named after " about " as
// ["path", ...].
std::string watch_error_text(int errnum, const std::vector<std::filesystem::path>& paths);

// " about " followed by the paths in square brackets, each in double quotes,
// separated by ", "; empty for no paths.
std::string about_paths(const std::vector<std::filesystem::path>& paths);

// A wake-up signal between two threads over an eventfd: notify() never
// waits, wait_for() waits until notified or the timeout passes.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void notify() noexcept;
    // True when a notification arrived (and clears it), false on timeout.
    bool wait_for(std::chrono::milliseconds timeout) noexcept;
    // The file descriptor, readable while a notification is pending.
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace kestrove::os
