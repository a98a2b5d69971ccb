#include "app/actions.hpp"

#include <gtest/gtest.h>

#include "app/tests/fake_shell.hpp"
#include "core/database.hpp"

namespace kestrove {
namespace {

using testing::AppFixture;
using testing::write_file;

std::string add_game(AppFixture& f, const std::string& name) {
    write_file(f.dir.path() / name / "save.dat", "progress");
    auto engine = f.app.engine->lock();
    auto game = (*engine)->add_game(name, (f.dir.path() / name).string(), std::nullopt);
    EXPECT_TRUE(game.has_value());
    return game ? game->id : "";
}

TEST(QuickAction, ReportsFailuresThenAlwaysRefreshesAndAnnounces) {
    struct Case {
        const char* name;
        bool with_game;
        bool poisoned;
        Request request;
        std::vector<std::string> events;
        int windows;
    };
    const Case cases[] = {
        {"panic save", true, false, request::Capture{std::nullopt, "panic", ""}, {"library-changed|null"}, 0},
        {"checkpoint without games", false, false, request::Capture{std::nullopt, "manual", ""},
         {"engine-error|\"Add a monitored game first\"", "library-changed|null"}, 1},
        {"poisoned lock", true, true, request::ToggleMonitoring{},
         {"engine-error|\"Snapshot engine lock failed\"", "library-changed|null"}, 1},
    };
    for (const auto& c : cases) {
        AppFixture f;
        if (c.with_game) add_game(f, "Hades");
        if (c.poisoned) {
            auto guard = f.app.engine->lock();
            guard->poison();
        }
        run_quick_action(c.request, f.app);
        EXPECT_EQ(f.shell->events, c.events) << c.name;
        EXPECT_EQ(f.shell->windows_shown, c.windows) << c.name;
        EXPECT_EQ(f.shell->tray_refreshes, 1) << c.name;
    }
}

TEST(QuickAction, ToggleMonitoringPausesEveryGame) {
    AppFixture f;
    const std::string id = add_game(f, "Hades");
    run_quick_action(request::ToggleMonitoring{}, f.app);
    auto engine = f.app.engine->lock();
    EXPECT_FALSE((*engine)->game(id)->watching);
}

TEST(WatchMessages, ErrorsAreAnnouncedAndMarkTheTray) {
    AppFixture f;
    on_watch_message(f.app, watcher::WatchMessage::error("Cannot monitor /x: gone"));
    EXPECT_EQ(f.shell->events, std::vector<std::string>{"engine-error|\"Cannot monitor /x: gone\""});
    EXPECT_EQ(f.shell->tooltips, std::vector<std::string>{"Kestrove · Needs attention"});
    EXPECT_EQ(f.shell->tray_refreshes, 1);
    EXPECT_TRUE(f.shell->notifications.empty());
}

TEST(WatchMessages, NewSnapshotsNotifyOnlyWhenNotificationsAreOn) {
    for (bool on : {false, true}) {
        AppFixture f;
        const std::string id = add_game(f, "Hades");
        std::string snapshot_id;
        {
            auto engine = f.app.engine->lock();
            Settings s;
            s.notifications = on;
            ASSERT_TRUE((*engine)->save_settings(s));
            snapshot_id = (*engine)->snapshots()->front().id;
        }
        on_watch_message(f.app, watcher::WatchMessage::captured(snapshot_id));
        if (on) {
            EXPECT_EQ(f.shell->notifications, std::vector<std::string>{"Kestrove|Snapshot created for Hades."});
        } else {
            EXPECT_TRUE(f.shell->notifications.empty());
        }
        EXPECT_EQ(f.shell->events, std::vector<std::string>{"library-changed|null"});
        EXPECT_EQ(f.shell->tray_refreshes, 1);
        ASSERT_EQ(f.shell->engine_was_free.size(), 1u);
        EXPECT_TRUE(f.shell->engine_was_free[0]);
    }
}

TEST(WatchMessages, UnknownSnapshotSkipsTheNotificationSilently) {
    AppFixture f;
    {
        auto engine = f.app.engine->lock();
        Settings s;
        s.notifications = true;
        ASSERT_TRUE((*engine)->save_settings(s));
    }
    on_watch_message(f.app, watcher::WatchMessage::captured("missing"));
    EXPECT_TRUE(f.shell->notifications.empty());
    EXPECT_EQ(f.shell->events, std::vector<std::string>{"library-changed|null"});
}

}  // namespace
}  // namespace kestrove
