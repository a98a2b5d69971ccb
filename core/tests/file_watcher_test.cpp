#include "core/os/file_watcher.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/support/mailbox.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Generous: only a broken watcher ever waits this long.
constexpr auto kPatience = 20s;

// Whether `item` is an event that names `path`.
bool names(const FsItem& item, const fs::path& path) {
    const auto* event = std::get_if<FsEvent>(&item);
    return event && std::ranges::find(event->paths, path) != event->paths.end();
}

// Collects what a real inotify watcher reports.
class Recorder {
public:
    FsHandler handler() { return box_.sink(); }

    // Waits for an event naming `path`; gives everything seen before it
    // (that event included) and forgets it.
    std::vector<FsEvent> until(const fs::path& path) {
        std::vector<FsEvent> seen;
        const auto named = [&](const std::vector<FsItem>& items) {
            return std::ranges::any_of(items, [&](const FsItem& item) { return names(item, path); });
        };
        box_.wait(kPatience, named, [&](std::vector<FsItem>& items, bool found) {
            EXPECT_TRUE(found) << "no event for " << path;
            while (!items.empty()) {
                FsItem item = std::move(items.front());
                items.erase(items.begin());
                if (auto* event = std::get_if<FsEvent>(&item)) {
                    seen.push_back(*event);
                    if (std::ranges::find(event->paths, path) != event->paths.end()) break;
                } else {
                    ADD_FAILURE() << "watcher error: " << std::get<FsWatchError>(item).text;
                }
            }
        });
        return seen;
    }

    // Waits until every one of `paths` was named by an event, in any order,
    // then forgets everything seen.
    bool all_of(const std::vector<fs::path>& paths) {
        const auto named = [](const std::vector<FsItem>& items, const fs::path& path) {
            return std::ranges::any_of(items, [&](const FsItem& item) { return names(item, path); });
        };
        const auto all_named = [&](const std::vector<FsItem>& items) {
            return std::ranges::all_of(paths, [&](const fs::path& path) { return named(items, path); });
        };
        return box_.wait(kPatience, all_named, [&](std::vector<FsItem>& items, bool) {
            for (const auto& path : paths) EXPECT_TRUE(named(items, path)) << "no event for " << path;
            items.clear();
        });
    }

private:
    testing::Mailbox<FsItem> box_;
};

bool mentions(const std::vector<FsEvent>& events, const fs::path& path) {
    return std::ranges::any_of(events, [&](const FsEvent& e) {
        return std::ranges::find(e.paths, path) != e.paths.end();
    });
}

TEST(InotifyWatcher, ErrorTexts) {
    TempDir dir;
    Recorder recorder;
    auto watcher = make_inotify_watcher(recorder.handler());
    const fs::path missing = dir / "missing";

    auto watched = watcher->watch(missing, WatchMode::Recursive);
    ASSERT_FALSE(watched.has_value());
    EXPECT_EQ(watched.error().user_text(), "No path was found. about [\"" + missing.string() + "\"]");

    auto unwatched = watcher->unwatch(dir.path());
    ASSERT_FALSE(unwatched.has_value());
    EXPECT_TRUE(unwatched.error().user_text().starts_with("No watch was found."));

    struct Case {
        int errnum;
        std::vector<fs::path> paths;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ENOENT, {"/a"}, "No path was found. about [\"/a\"]"},
        {ENOENT, {"/a", "/b \"q\""}, "No path was found. about [\"/a\", \"/b \\\"q\\\"\"]"},
        {ENOENT, {"/bad\xff"}, "No path was found. about [\"/bad\xEF\xBF\xBD\"]"},
        {ENOSPC, {"/a"}, "OS file watch limit reached."},
        {EACCES, {"/a"}, "Permission denied about [\"/a\"]"},
        {EIO, {}, "Input/output error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watch_error_text(c.errnum, c.paths), c.text);
    }
}

// For its lifetime, this thread (and the threads it starts) reads folders
// by their permission bits even as root, as a player's session does.
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutReadOverride() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

// A folder that cannot be watched is named by the error, whether it is met
// by the watch itself or made later below a watched folder.
TEST(InotifyWatcher, FoldersThatCannotBeWatchedAreNamed) {
    TempDir dir;
    const fs::path root = dir / "Saves";
    const fs::path locked = root / "Open" / "Locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    {
        WithoutReadOverride as_a_player;
        testing::Mailbox<FsItem> box;
        auto watcher = make_inotify_watcher(box.sink());
        auto watched = watcher->watch(root, WatchMode::Recursive);
        ASSERT_FALSE(watched);
        EXPECT_EQ(watched.error().user_text(), "Permission denied about [\"" + locked.string() + "\"]");

        fs::permissions(locked, fs::perms::owner_all);
        ASSERT_TRUE(watcher->watch(root, WatchMode::Recursive).has_value());
        const fs::path made = root / "Open" / "New";
        ASSERT_EQ(::mkdir(made.c_str(), 0), 0);
        const std::string expected = "Permission denied about [\"" + made.string() + "\"]";
        const auto reported = [&](const std::vector<FsItem>& items) {
            return std::ranges::any_of(items, [&](const FsItem& item) {
                const auto* error = std::get_if<FsWatchError>(&item);
                return error != nullptr && error->text == expected;
            });
        };
        EXPECT_TRUE(box.wait(kPatience, reported, [](std::vector<FsItem>&, bool) {})) << expected;
        watcher.reset();
        fs::permissions(made, fs::perms::owner_all);
    }
}

TEST(InotifyWatcher, RecursiveWatchFollowsFoldersCreatedOrMovedInLater) {
    TempDir dir;
    const fs::path root = dir / "Saves";
    fs::create_directories(root / "existing");
    Recorder recorder;
    auto watcher = make_inotify_watcher(recorder.handler());
    ASSERT_TRUE(watcher->watch(root, WatchMode::Recursive).has_value());

    write_file(root / "existing" / "slot1.sav", "one");
    recorder.until(root / "existing" / "slot1.sav");

    fs::create_directories(root / "new" / "deeper");
    recorder.until(root / "new");
    // The nested folder may come into being before its parent's watch; wait
    // for the write itself, in a folder made after the watch was set up.
    fs::create_directories(root / "new" / "deeper" / "later");
    recorder.until(root / "new" / "deeper" / "later");
    write_file(root / "new" / "deeper" / "later" / "slot2.sav", "two");
    const auto events = recorder.until(root / "new" / "deeper" / "later" / "slot2.sav");
    EXPECT_TRUE(std::ranges::all_of(events, [](const FsEvent& e) { return e.kind != FsEventKind::Access; }));

    fs::create_directories(dir / "outside" / "inner");
    fs::rename(dir / "outside", root / "moved");
    recorder.until(root / "moved");
    write_file(root / "moved" / "inner" / "slot3.sav", "three");
    recorder.until(root / "moved" / "inner" / "slot3.sav");

    // A folder moved away is no longer reported under its old path.
    fs::rename(root / "moved", dir / "gone");
    recorder.until(root / "moved");
    write_file(dir / "gone" / "inner" / "slot4.sav", "four");
    write_file(root / "marker", "marker");
    const auto after_move = recorder.until(root / "marker");
    EXPECT_FALSE(mentions(after_move, root / "moved" / "inner" / "slot4.sav"));
}

// A game that makes a folder tree and writes into it at once outruns the
// watches added for each new folder: whatever is already in a folder when its
// watch is added is reported as created, so no file goes unheard.
TEST(InotifyWatcher, FilesWrittenAtOnceIntoNewFoldersAreReported) {
    TempDir dir;
    const fs::path root = dir / "Saves";
    fs::create_directories(root);
    Recorder recorder;
    auto watcher = make_inotify_watcher(recorder.handler());
    ASSERT_TRUE(watcher->watch(root, WatchMode::Recursive).has_value());

    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const fs::path world = root / ("world" + std::to_string(round));
        fs::path folder = world;
        std::vector<fs::path> files;
        for (int depth = 0; depth < 4; ++depth) {
            folder /= "region" + std::to_string(depth);
            fs::create_directory(folder.parent_path());
            fs::create_directory(folder);
            files.push_back(folder / "chunk.dat");
            write_file(files.back(), std::string(100, 'x'));
        }
        ASSERT_TRUE(recorder.all_of(files));
    }
}

TEST(InotifyWatcher, ReportsChangesButNeverReadsAndNothingBelowAFlatWatch) {
    TempDir dir;
    const fs::path flat = dir / "flat";
    const fs::path rec = dir / "rec";
    fs::create_directories(flat / "sub");
    fs::create_directories(rec);
    write_file(rec / "read-me.sav", "content");
    Recorder recorder;
    auto watcher = make_inotify_watcher(recorder.handler());
    ASSERT_TRUE(watcher->watch(flat, WatchMode::NonRecursive).has_value());
    ASSERT_TRUE(watcher->watch(rec, WatchMode::Recursive).has_value());

    // Reading a watched file, as a capture does, is silent.
    {
        const int fd = ::open((rec / "read-me.sav").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char buffer[16];
        EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
        ::close(fd);
        for (const auto& entry : fs::recursive_directory_iterator(rec)) (void)entry;
    }
    write_file(flat / "sub" / "deep.sav", "below a flat watch");
    write_file(flat / "direct.sav", "marker");
    auto events = recorder.until(flat / "direct.sav");
    EXPECT_FALSE(mentions(events, rec / "read-me.sav"));
    EXPECT_FALSE(mentions(events, flat / "sub" / "deep.sav"));

    // The changes themselves: write, attribute change, rename, removal.
    struct Case {
        const char* what;
        std::function<void()> change;
        fs::path reported;
        FsEventKind kind;
    };
    const Case cases[] = {
        {"write", [&] { write_file(rec / "read-me.sav", "new content"); }, rec / "read-me.sav", FsEventKind::Modify},
        {"chmod", [&] { fs::permissions(rec / "read-me.sav", fs::perms::owner_read, fs::perm_options::replace); },
         rec / "read-me.sav", FsEventKind::Modify},
        {"rename", [&] { fs::rename(rec / "read-me.sav", rec / "renamed.sav"); }, rec / "renamed.sav",
         FsEventKind::Create},
        {"remove", [&] { fs::remove(rec / "renamed.sav"); }, rec / "renamed.sav", FsEventKind::Remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        events = recorder.until(c.reported);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, c.kind);
    }
}

TEST(InotifyWatcher, UnwatchedPathsFallSilentWhileOthersGoOn) {
    TempDir dir;
    const fs::path parent = dir / "Saves";
    const fs::path game = parent / "Game";
    fs::create_directories(game / "slots");
    Recorder recorder;
    auto watcher = make_inotify_watcher(recorder.handler());
    // A flat watch on the parent and a recursive one on its child share a folder.
    ASSERT_TRUE(watcher->watch(parent, WatchMode::NonRecursive).has_value());
    ASSERT_TRUE(watcher->watch(game, WatchMode::Recursive).has_value());

    ASSERT_TRUE(watcher->unwatch(game).has_value());
    write_file(game / "slots" / "a.sav", "silent");
    write_file(parent / "marker", "heard");
    const auto events = recorder.until(parent / "marker");
    EXPECT_FALSE(mentions(events, game / "slots" / "a.sav"));

    // Watching again works, and an unwatched path cannot be unwatched twice.
    ASSERT_TRUE(watcher->watch(game, WatchMode::Recursive).has_value());
    write_file(game / "slots" / "b.sav", "heard again");
    recorder.until(game / "slots" / "b.sav");
    ASSERT_TRUE(watcher->unwatch(parent).has_value());
    EXPECT_FALSE(watcher->unwatch(parent).has_value());
}

}  // namespace
}  // namespace kestrove::os
