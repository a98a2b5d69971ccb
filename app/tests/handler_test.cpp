#include "app/handler.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "app/reply.hpp"
#include "app/tests/fake_shell.hpp"
#include "core/database.hpp"

namespace kestrove {
namespace {

using testing::AppFixture;
using testing::write_file;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// Runs one request the way a dispatch job does (engine locked for the call)
// and gives its reply text or error text.
struct Handler : AppFixture {
    Result<std::string> run(std::string_view request_json) {
        auto request = deserialize_request(parse(request_json));
        if (!request) return fail(request.error());
        auto engine = app.state->engine->lock();
        if (!engine) return fail("poisoned");
        auto reply = handle_request(**engine, std::move(*request), app);
        if (!reply) return fail(reply.error().user_text());
        return reply_text(*reply);
    }

    // A game with one save file; gives its id.
    std::string add_game(const std::string& name, const std::string& content = "save") {
        const auto folder = dir.path() / ("saves-" + name);
        write_file(folder / "slot1.sav", content);
        auto engine = app.state->engine->lock();
        auto game = (*engine)->add_game(name, folder.string(), std::nullopt);
        EXPECT_TRUE(game.has_value()) << (game ? "" : game.error().user_text());
        return game ? game->id : "";
    }

    Settings settings() {
        auto engine = app.state->engine->lock();
        auto s = database::settings((*engine)->db());
        EXPECT_TRUE(s.has_value());
        return s ? *s : Settings{};
    }

    void store_settings(const Settings& s) {
        auto engine = app.state->engine->lock();
        ASSERT_TRUE((*engine)->save_settings(s));
    }
};

TEST(HandlerLibrary, RepliesWithSortedKeysAndTheWarnings) {
    Handler h;
    auto empty = h.run(R"({"action":"library"})");
    ASSERT_TRUE(empty) << empty.error().user_text();
    EXPECT_TRUE(empty->starts_with(R"({"games":[],"settings":{"compressionLevel":3,)")) << *empty;
    EXPECT_NE(empty->find(R"("warnings":[])"), std::string::npos);

    {
        auto w = h.app.preferences->warnings.lock();
        (*w)->push_back("Global shortcut registration failed: taken. Use the UI or system tray instead.");
    }
    auto with = h.run(R"({"action":"library"})");
    ASSERT_TRUE(with);
    EXPECT_NE(with->find(R"("warnings":["Global shortcut registration failed: taken. Use the UI or system tray instead."])"),
              std::string::npos);

    {
        auto w = h.app.preferences->warnings.lock();
        w->poison();
    }
    auto poisoned = h.run(R"({"action":"library"})");
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().message(), "poisoned lock: another task failed inside");
}

TEST(HandlerLibrary, GameRepliesCarryEveryKeySortedWithNulls) {
    Handler h;
    h.add_game("Hades");
    auto reply = h.run(R"({"action":"library"})");
    ASSERT_TRUE(reply);
    // Parsing keeps the members in the order the text carries them.
    const json::Value parsed = parse(*reply);
    const json::Value& game_value = parsed.as_object().find("games")->as_array().at(0);
    std::vector<std::string> keys;
    for (const auto& m : game_value.as_object()) keys.push_back(m.key);
    const std::string game = json::write(game_value);
    const std::vector<std::string> expected = {"error",   "executables", "id",      "lastActivity", "name",
                                               "path",    "retention",   "running", "steamAppId",   "watching"};
    EXPECT_EQ(keys, expected) << game;
    EXPECT_NE(game.find(R"("error":null)"), std::string::npos);
    EXPECT_NE(game.find(R"("steamAppId":null)"), std::string::npos);
}

TEST(HandlerCapture, NotifiesByKindAndSetting) {
    struct Case {
        const char* kind;
        bool notifications;
        bool panic_notifications;
        const char* shown;  // null: nothing
    };
    const Case cases[] = {
        {"manual", false, true, nullptr},
        {"panic", false, true, "Kestrove|Panic snapshot created for Hades."},
        {"manual", true, false, "Kestrove|Checkpoint created for Hades."},
        {"panic", true, false, nullptr},
        {"automatic", true, false, "Kestrove|Checkpoint created for Hades."},
    };
    for (const auto& c : cases) {
        Handler h;
        const std::string id = h.add_game("Hades");
        Settings s;
        s.notifications = c.notifications;
        s.panic_notifications = c.panic_notifications;
        h.store_settings(s);
        auto reply = h.run(std::string(R"({"action":"capture","gameId":")") + id + R"(","kind":")" + c.kind +
                           R"(","label":""})");
        ASSERT_TRUE(reply) << c.kind << ": " << reply.error().user_text();
        if (c.shown == nullptr) {
            EXPECT_TRUE(h.shell->notifications.empty()) << c.kind;
        } else {
            EXPECT_EQ(h.shell->notifications, std::vector<std::string>{c.shown}) << c.kind;
        }
    }
}

TEST(HandlerCapture, UnchangedAutomaticCaptureRepliesNullAndStillNotifies) {
    Handler h;
    const std::string id = h.add_game("Hades");
    Settings s;
    s.notifications = true;
    h.store_settings(s);
    auto reply = h.run(R"({"action":"capture","gameId":")" + id + R"(","kind":"automatic","label":""})");
    ASSERT_TRUE(reply) << reply.error().user_text();
    EXPECT_EQ(*reply, "null");
    EXPECT_EQ(h.shell->notifications.size(), 1u);
}

TEST(HandlerCapture, FailingNotificationDoesNotFailTheCapture) {
    Handler h;
    h.add_game("Hades");
    h.shell->notify_error = "no notification daemon";
    ::testing::internal::CaptureStderr();
    auto reply = h.run(R"({"action":"capture","kind":"panic","label":""})");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Notification failed: no notification daemon\n");
    ASSERT_TRUE(reply) << reply.error().user_text();
    EXPECT_NE(reply->find(R"("label":"PANIC SAVE")"), std::string::npos);
    EXPECT_EQ(h.shell->notifications.size(), 1u);
}

TEST(HandlerCapture, NoTargetFailsWithoutNotification) {
    Handler h;
    auto reply = h.run(R"({"action":"capture","gameId":null,"kind":"panic","label":""})");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Add a monitored game first");
    EXPECT_TRUE(h.shell->notifications.empty());
}

TEST(HandlerMonitoring, SwitchesOneOrEveryGame) {
    struct Case {
        std::vector<bool> before;
        const char* request;  // "{id0}" stands for the first game's id
        std::vector<bool> after;
    };
    const Case cases[] = {
        {{true, false, false}, R"({"action":"toggleMonitoring"})", {false, false, false}},
        {{false, false, false}, R"({"action":"toggleMonitoring"})", {true, true, true}},
        {{true, true}, R"({"action":"monitoring","gameId":null,"watching":false})", {false, false}},
        {{true, true}, R"({"action":"monitoring","gameId":"{id0}","watching":false})", {false, true}},
        {{}, R"({"action":"toggleMonitoring"})", {}},
        {{}, R"({"action":"monitoring","gameId":null,"watching":true})", {}},
    };
    for (const auto& c : cases) {
        Handler h;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            ids.push_back(h.add_game("Game " + std::to_string(i)));
            auto engine = h.app.state->engine->lock();
            auto g = (*engine)->game(ids.back());
            g->watching = c.before[i];
            ASSERT_TRUE(database::game((*engine)->db(), *g));
        }
        std::string request = c.request;
        if (auto at = request.find("{id0}"); at != std::string::npos) request.replace(at, 5, ids[0]);
        auto reply = h.run(request);
        ASSERT_TRUE(reply) << request << ": " << reply.error().user_text();
        EXPECT_EQ(*reply, "null");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto engine = h.app.state->engine->lock();
            EXPECT_EQ((*engine)->game(ids[i])->watching, c.after[i]) << request << " game " << i;
        }
    }
    Handler h;
    auto missing = h.run(R"({"action":"monitoring","gameId":"nope","watching":true})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Game not found");
}

TEST(HandlerSettings, SwitchesLaunchAtLoginOnlyOnChange) {
    struct Case {
        bool stored;
        bool requested;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, true, {}},
        {false, true, {"enable"}},
        {true, false, {"disable"}},
    };
    for (const auto& c : cases) {
        Handler h;
        Settings s;
        s.launch_at_startup = c.stored;
        h.store_settings(s);
        auto reply = h.run(std::string(R"({"action":"saveSettings","settings":{"launchAtStartup":)") +
                           (c.requested ? "true" : "false") + R"(,"minimizeToTray":false}})");
        ASSERT_TRUE(reply) << reply.error().user_text();
        EXPECT_EQ(*reply, "null");
        EXPECT_EQ(h.shell->launch_calls, c.calls);
        EXPECT_EQ(h.settings().launch_at_startup, c.requested);
        EXPECT_FALSE(h.app.preferences->minimize_to_tray.load());
    }
}

TEST(HandlerSettings, FailedLaunchSwitchRestoresTheOldSettings) {
    Handler h;
    h.shell->launch_error = "autostart folder is read-only";
    const Settings old = h.settings();
    auto reply = h.run(R"({"action":"saveSettings","settings":{"launchAtStartup":true,"minimizeToTray":false,"debounceMs":5000}})");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "Could not update launch-at-startup setting: autostart folder is read-only");
    EXPECT_EQ(h.settings(), old);
    EXPECT_TRUE(h.app.preferences->minimize_to_tray.load());
}

TEST(HandlerSettings, RangeChecksHappenOnSave) {
    Handler h;
    auto level = h.run(R"({"action":"saveSettings","settings":{"compressionLevel":-1}})");
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().message(), "Invalid compression level or debounce interval");
    EXPECT_TRUE(h.shell->launch_calls.empty());
}

TEST(HandlerRetention, UnlimitedPrunesNothing) {
    Handler h;
    const std::string id = h.add_game("Hades");
    auto reply = h.run(R"({"action":"retention","gameId":")" + id + R"(","policy":"unlimited"})");
    ASSERT_TRUE(reply) << reply.error().user_text();
    EXPECT_EQ(*reply, "0");
    auto bad = h.run(R"({"action":"retention","gameId":")" + id + R"(","policy":"forever"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unknown retention policy");
}

TEST(HandlerCompare, ComparesSnapshotsOfOneGame) {
    Handler h;
    const std::string hades = h.add_game("Hades", "one");
    const std::string celeste = h.add_game("Celeste");
    std::string first;
    std::string other;
    {
        auto engine = h.app.state->engine->lock();
        auto snapshots = (*engine)->snapshots();
        ASSERT_TRUE(snapshots);
        for (const auto& s : *snapshots) (s.game_id == hades ? first : other) = s.id;
    }
    write_file(h.dir.path() / "saves-Hades" / "slot2.sav", "two");
    auto second = h.run(R"({"action":"capture","gameId":")" + hades + R"(","kind":"manual","label":"b"})");
    ASSERT_TRUE(second);
    const auto id_at = second->find(R"("id":")");
    const std::string second_id = second->substr(id_at + 6, 36);

    auto forward = h.run(R"({"action":"compare","before":")" + first + R"(","after":")" + second_id + R"("})");
    ASSERT_TRUE(forward) << forward.error().user_text();
    EXPECT_NE(forward->find(R"("before":null,"path":"slot2.sav","status":"added")"), std::string::npos) << *forward;
    auto backward = h.run(R"({"action":"compare","before":")" + second_id + R"(","after":")" + first + R"("})");
    ASSERT_TRUE(backward);
    EXPECT_NE(backward->find(R"("status":"removed")"), std::string::npos) << *backward;
    auto same = h.run(R"({"action":"compare","before":")" + first + R"(","after":")" + first + R"("})");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, "[]");
    auto apart = h.run(R"({"action":"compare","before":")" + first + R"(","after":")" + other + R"("})");
    ASSERT_FALSE(apart);
    EXPECT_EQ(apart.error().message(), "Choose snapshots from the same game");
    (void)celeste;
}

TEST(HandlerDiagnostics, WritesANewFileAndNeverReplacesOne) {
    Handler h;
    const auto report = h.dir.path() / "report.json";
    auto reply = h.run(R"({"action":"diagnostics","path":")" + report.string() + R"("})");
    ASSERT_TRUE(reply) << reply.error().user_text();
    EXPECT_EQ(*reply, "null");
    EXPECT_EQ(testing::read_file(report),
              "{\n"
              "  \"gameCount\": 0,\n"
              "  \"health\": {\n"
              "    \"corruptBlobs\": [],\n"
              "    \"healthySnapshots\": 0,\n"
              "    \"missingBlobs\": [],\n"
              "    \"orphanedBlobs\": []\n"
              "  },\n"
              "  \"os\": \"linux\",\n"
              "  \"snapshotCount\": 0,\n"
              "  \"storageBytes\": 0,\n"
              "  \"version\": \"0.1.0\"\n"
              "}");

    const auto existing = h.dir.path() / "existing.json";
    write_file(existing, "keep me");
    auto refused = h.run(R"({"action":"diagnostics","path":")" + existing.string() + R"("})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "File exists");
    EXPECT_EQ(testing::read_file(existing), "keep me");
}

// Every path a request carries is refused when it holds a NUL, with the
// request's own failure for a path the system refuses, and nothing is read
// or written: cut at the NUL it would name another, existing place.
TEST(HandlerPaths, PathsHoldingNulAreRefusedNeverShortened) {
    Handler h;
    const std::string game_id = h.add_game("Hades");
    const auto root = h.dir.path();
    write_file(root / "other saves/slot1.sav", std::string(8192, '\0'));
    const auto archive = root / "history.kestrove";
    ASSERT_TRUE(h.run(R"({"action":"export","gameId":")" + game_id + R"(","path":")" + archive.string() + R"("})"));
    std::filesystem::create_directories(root / "free");

    // In JSON the NUL is written "\u0000"; the path it stands for keeps it.
    const std::string nul = "\\u0000";
    const auto with_nul = [&](const std::filesystem::path& p, const std::string& tail) { return p.string() + nul + tail; };
    const auto text_nul = [&](const std::filesystem::path& p, const std::string& tail) {
        return p.string() + std::string(1, '\0') + tail;
    };
    const std::string refused = "Invalid argument";
    struct Case {
        const char* what;
        std::string request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"inspectFolder path", R"({"action":"inspectFolder","path":")" + with_nul(root / "other saves", "zzz") + R"("})",
         "Save folder cannot be found or accessed: " + refused},
        {"inspectFolder path, NUL inside a name",
         R"({"action":"inspectFolder","path":")" + with_nul(root / "other", " saves") + R"(","gameId":")" + game_id +
             R"("})",
         "Save folder cannot be found or accessed: " + refused},
        {"addGame path",
         R"({"action":"addGame","name":"Other","path":")" + with_nul(root / "other saves", "/zzz") + R"("})",
         "Save folder cannot be found or accessed: " + refused},
        {"changeSaveFolder path",
         R"({"action":"changeSaveFolder","gameId":")" + game_id + R"(","path":")" + with_nul(root / "other saves", "") +
             R"("})",
         "Save folder cannot be found or accessed: " + refused},
        {"export path",
         R"({"action":"export","gameId":")" + game_id + R"(","path":")" + with_nul(root / "out.kestrove", ".zzz") + R"("})",
         "Export destination already exists or cannot be written; choose a new filename: " + refused + ": " +
             text_nul(root / "out.kestrove", ".zzz")},
        {"import archive",
         R"({"action":"import","path":")" + with_nul(archive, "zzz") + R"(","target":")" + (root / "free").string() +
             R"("})",
         refused + ": " + text_nul(archive, "zzz")},
        {"import target",
         R"({"action":"import","path":")" + archive.string() + R"(","target":")" + with_nul(root / "free", "/zzz") +
             R"("})",
         "Select an existing save directory for imported history: " + refused + ": " + text_nul(root / "free", "/zzz")},
        {"diagnostics path", R"({"action":"diagnostics","path":")" + with_nul(root / "report.json", ".zzz") + R"("})",
         refused},
    };

    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (!e.path().filename().string().starts_with("library.sqlite3")) names.push_back(e.path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto games_before = h.run(R"({"action":"library"})");
    ASSERT_TRUE(games_before);
    const auto files_before = listing();
    for (const Case& c : cases) {
        auto reply = h.run(c.request);
        ASSERT_FALSE(reply) << c.what << ": " << *reply;
        EXPECT_EQ(reply.error().message(), c.error) << c.what;
        EXPECT_EQ(listing(), files_before) << c.what;
        auto games_after = h.run(R"({"action":"library"})");
        ASSERT_TRUE(games_after) << c.what;
        EXPECT_EQ(*games_after, *games_before) << c.what;
    }
}

}  // namespace
}  // namespace kestrove
