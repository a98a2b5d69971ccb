#include "app/actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/tests/fake_shell.hpp"
#include "core/database.hpp"

namespace kestrove {
namespace {

using testing::AppFixture;
using testing::write_file;

std::string add_game(AppFixture& f, const std::string& name) {
    write_file(f.dir.path() / name / "save.dat", "progress");
    auto engine = f.app.state->engine->lock();
    auto game = (*engine)->add_game(name, (f.dir.path() / name).string(), std::nullopt);
    EXPECT_TRUE(game.has_value());
    return game ? game->id : "";
}

// Switches snapshot notifications on or off in the stored settings.
void set_notifications(AppFixture& f, bool on) {
    auto engine = f.app.state->engine->lock();
    Settings s;
    s.notifications = on;
    ASSERT_TRUE((*engine)->save_settings(s));
}

// The id of the newest snapshot in the library.
std::string newest_snapshot(AppFixture& f) {
    auto engine = f.app.state->engine->lock();
    auto snapshots = (*engine)->snapshots();
    EXPECT_TRUE(snapshots && !snapshots->empty());
    return snapshots && !snapshots->empty() ? snapshots->front().id : "";
}

TEST(QuickAction, ReportsFailuresThenAlwaysRefreshesAndAnnounces) {
    struct Case {
        const char* name;
        bool with_game;
        bool poisoned;
        Request request;
        std::vector<std::string> events;
        int windows;
        std::vector<std::string> calls;
        const char* stderr_text;
    };
    const Case cases[] = {
        {"panic save", true, false, request::Capture{std::nullopt, "panic", ""}, {"library-changed|null"}, 0,
         {"notify", "refresh", "library-changed"}, ""},  // panic notifications are on by default
        {"checkpoint without games", false, false, request::Capture{std::nullopt, "manual", ""},
         {"engine-error|\"Add a monitored game first\"", "library-changed|null"}, 1,
         {"engine-error", "show", "refresh", "library-changed"}, "Kestrove: Add a monitored game first\n"},
        {"poisoned lock", true, true, request::ToggleMonitoring{},
         {"engine-error|\"Snapshot engine lock failed\"", "library-changed|null"}, 1,
         {"engine-error", "show", "refresh", "library-changed"}, "Kestrove: Snapshot engine lock failed\n"},
    };
    for (const auto& c : cases) {
        AppFixture f;
        if (c.with_game) add_game(f, "Hades");
        if (c.poisoned) {
            auto guard = f.app.state->engine->lock();
            guard->poison();
        }
        ::testing::internal::CaptureStderr();
        quick_action_worker(f.app, c.request);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
        EXPECT_EQ(f.shell->events, c.events) << c.name;
        EXPECT_EQ(f.shell->windows_shown, c.windows) << c.name;
        EXPECT_EQ(f.shell->tray_refreshes, 1) << c.name;
        // Failure report first, then the refresh, then "library-changed".
        EXPECT_EQ(f.shell->calls, c.calls) << c.name;
        // Notifying, reporting and refreshing happen with the engine lock
        // released.
        ASSERT_EQ(f.shell->engine_was_free.size(), 1u) << c.name;
        EXPECT_EQ(f.shell->engine_was_free[0], !c.poisoned) << c.name;
        const auto notified = static_cast<std::size_t>(std::count(c.calls.begin(), c.calls.end(), "notify"));
        EXPECT_EQ(f.shell->engine_free_at_notify, std::vector<bool>(notified, true)) << c.name;
    }
}

TEST(QuickAction, RunsOnItsOwnThreadAndReturnsAtOnce) {
    AppFixture f;
    add_game(f, "Hades");
    {
        // The engine is busy: starting the action must not wait for it.
        auto held = f.app.state->engine->lock();
        ASSERT_TRUE(held);
        run_quick_action(f.app, request::Capture{std::nullopt, "manual", ""});
        std::lock_guard lock(f.shell->mutex);
        EXPECT_TRUE(f.shell->events.empty());
    }
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard lock(f.shell->mutex);
            if (!f.shell->events.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(f.shell->mutex);
    EXPECT_EQ(f.shell->events, std::vector<std::string>{"library-changed|null"});
    EXPECT_EQ(f.shell->windows_shown, 0);
}

TEST(Notifications, BodiesByKind) {
    const std::pair<const char*, const char*> cases[] = {
        {"manual", "Checkpoint created for Hollow Knight."},
        {"automatic", "Checkpoint created for Hollow Knight."},
        {"safety", "Checkpoint created for Hollow Knight."},
        {"panic", "Panic snapshot created for Hollow Knight."},
    };
    for (const auto& [kind, body] : cases) EXPECT_EQ(capture_notification(kind, "Hollow Knight"), body) << kind;
    EXPECT_EQ(snapshot_notification("Hollow Knight"), "Snapshot created for Hollow Knight.");
}

TEST(QuickAction, ToggleMonitoringPausesEveryGame) {
    AppFixture f;
    const std::string id = add_game(f, "Hades");
    quick_action_worker(f.app, request::ToggleMonitoring{});
    auto engine = f.app.state->engine->lock();
    EXPECT_FALSE((*engine)->game(id)->watching);
}

TEST(WatchMessages, ErrorsAreAnnouncedAndMarkTheTray) {
    AppFixture f;
    on_watch_message(f.app, watcher::WatchMessage::error("Cannot monitor /x: gone"));
    EXPECT_EQ(f.shell->events, std::vector<std::string>{"engine-error|\"Cannot monitor /x: gone\""});
    EXPECT_EQ(f.shell->tooltips, std::vector<std::string>{"Kestrove · Needs attention"});
    EXPECT_EQ(f.shell->tray_refreshes, 1);
    EXPECT_TRUE(f.shell->notifications.empty());
    EXPECT_EQ(f.shell->calls, (std::vector<std::string>{"engine-error", "tooltip", "refresh"}));
}

TEST(WatchMessages, ErrorTextGoesToStandardErrorWithoutPrefix) {
    AppFixture f;
    ::testing::internal::CaptureStderr();
    on_watch_message(f.app, watcher::WatchMessage::error("Filesystem watcher: queue overflow"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Filesystem watcher: queue overflow\n");
}

TEST(WatchMessages, NewSnapshotsNotifyOnlyWhenNotificationsAreOn) {
    for (bool on : {false, true}) {
        AppFixture f;
        const std::string id = add_game(f, "Hades");
        set_notifications(f, on);
        const std::string snapshot_id = newest_snapshot(f);
        on_watch_message(f.app, watcher::WatchMessage::captured(snapshot_id));
        if (on) {
            EXPECT_EQ(f.shell->notifications, std::vector<std::string>{"Kestrove|Snapshot created for Hades."});
            // Sent after the engine lock was released.
            EXPECT_EQ(f.shell->engine_free_at_notify, std::vector<bool>{true});
        } else {
            EXPECT_TRUE(f.shell->notifications.empty());
        }
        EXPECT_EQ(f.shell->events, std::vector<std::string>{"library-changed|null"});
        EXPECT_EQ(f.shell->tray_refreshes, 1);
        ASSERT_EQ(f.shell->engine_was_free.size(), 1u);
        EXPECT_TRUE(f.shell->engine_was_free[0]);
        // "library-changed" comes before the refresh on this road.
        const std::vector<std::string> calls =
            on ? std::vector<std::string>{"notify", "library-changed", "refresh"}
               : std::vector<std::string>{"library-changed", "refresh"};
        EXPECT_EQ(f.shell->calls, calls);
    }
}

TEST(WatchMessages, NotificationFailureIsOnlyALineOnStandardError) {
    AppFixture f;
    const std::string id = add_game(f, "Hades");
    set_notifications(f, true);
    const std::string snapshot_id = newest_snapshot(f);
    f.shell->notify_error = "no notification service";
    ::testing::internal::CaptureStderr();
    on_watch_message(f.app, watcher::WatchMessage::captured(snapshot_id));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Notification failed: no notification service\n");
    EXPECT_EQ(f.shell->events, std::vector<std::string>{"library-changed|null"});
    EXPECT_EQ(f.shell->tray_refreshes, 1);
}

TEST(WatchMessages, PoisonedEngineSkipsTheNotificationButNotTheEvent) {
    AppFixture f;
    {
        auto guard = f.app.state->engine->lock();
        guard->poison();
    }
    ::testing::internal::CaptureStderr();
    on_watch_message(f.app, watcher::WatchMessage::captured("any"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(f.shell->notifications.empty());
    EXPECT_EQ(f.shell->calls, (std::vector<std::string>{"library-changed", "refresh"}));
}

TEST(WatchMessages, UnknownSnapshotSkipsTheNotificationSilently) {
    AppFixture f;
    set_notifications(f, true);
    ::testing::internal::CaptureStderr();
    on_watch_message(f.app, watcher::WatchMessage::captured("missing"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(f.shell->notifications.empty());
    EXPECT_EQ(f.shell->events, std::vector<std::string>{"library-changed|null"});
}

}  // namespace
}  // namespace kestrove
