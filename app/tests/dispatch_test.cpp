#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/tests/fake_shell.hpp"

namespace kestrove {
namespace {

using testing::AppFixture;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// Dispatches one call and waits for its answer.
Answer call(const AppHandle& app, WorkerPool& pool, std::string_view args) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(invoke_handler("dispatch", parse(args), app, pool,
                               [&answer](Answer a) { answer.set_value(std::move(a)); }));
    return future.get();
}

TEST(Dispatch, RefusesUnreadableArgumentsWithoutTouchingTheEngine) {
    AppFixture f;
    WorkerPool pool(2);
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {R"({})", "invalid args `request` for command `dispatch`: command dispatch missing required key request"},
        {R"([])", "invalid args `request` for command `dispatch`: command dispatch missing required key request"},
        {R"({"request":{}})", "invalid args `request` for command `dispatch`: missing field `action`"},
        {R"(null)", "invalid args `request` for command `dispatch`: command dispatch missing required key request"},
        {R"({"Request":{"action":"library"}})",
         "invalid args `request` for command `dispatch`: command dispatch missing required key request"},
        {R"({"request":null})",
         "invalid args `request` for command `dispatch`: invalid type: null, expected internally tagged enum Request"},
        {R"({"request":{"action":"restore"}})", "invalid args `request` for command `dispatch`: missing field `id`"},
        {R"({"request":{"action":"nope"}})",
         "invalid args `request` for command `dispatch`: unknown variant `nope`, expected one of `library`, "
         "`addGame`, `inspectFolder`, `changeSaveFolder`, `previewRestore`, `capture`, `restore`, "
         "`patchSnapshot`, `monitoring`, `toggleMonitoring`, `retention`, `saveSettings`, `verify`, "
         "`discover`, `compare`, `export`, `import`, `diagnostics`"},
    };
    for (const auto& c : cases) {
        Answer a = call(f.app, pool, c.args);
        ASSERT_FALSE(a.has_value()) << c.args;
        EXPECT_EQ(a.error(), c.error);
    }
    EXPECT_EQ(f.shell->tray_refreshes, 0);
}

TEST(Dispatch, AnswersOnlyTheDispatchCommand) {
    AppFixture f;
    WorkerPool pool(1);
    bool answered = false;
    for (const char* name : {"Dispatch", "dispatch ", "listen", ""}) {
        EXPECT_FALSE(invoke_handler(name, parse(R"({"request":{"action":"library"}})"), f.app, pool,
                                    [&](Answer) { answered = true; }));
    }
    EXPECT_FALSE(answered);
}

TEST(Dispatch, PoisonedEngineRefusesEveryRequestWithoutTrayRefresh) {
    AppFixture f;
    WorkerPool pool(2);
    {
        auto guard = f.app.state->engine->lock();
        ASSERT_TRUE(guard);
        guard->poison();
    }
    for (int i = 0; i < 2; ++i) {
        Answer a = call(f.app, pool, R"({"request":{"action":"library"}})");
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error(), "Snapshot engine lock failed; restart Kestrove");
    }
    EXPECT_EQ(f.shell->tray_refreshes, 0);
}

TEST(Dispatch, HandlerErrorsBecomeTheirTextAndStillRefreshTheTray) {
    AppFixture f;
    WorkerPool pool(2);
    Answer a = call(f.app, pool, R"({"request":{"action":"patchSnapshot","id":"missing","label":"","notes":"","favorite":false,"protected":false}})");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "Snapshot not found");
    EXPECT_EQ(f.shell->tray_refreshes, 1);
    // No event follows a dispatch call.
    EXPECT_TRUE(f.shell->events.empty());
}

TEST(Dispatch, ManyCallsFromSeveralThreadsAllGetTheirAnswer) {
    AppFixture f;
    WorkerPool pool(4);
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    std::atomic<int> replies{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                Answer a = call(f.app, pool, R"({"request":{"action":"library"}})");
                if (a.has_value() && a->text().starts_with("{\"games\":[]")) ++replies;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(replies.load(), kThreads * kCalls);
    EXPECT_EQ(f.shell->tray_refreshes, kThreads * kCalls);
    // Each refresh ran after its job had released the engine lock (or found
    // it taken by another job, never by its own).
    EXPECT_EQ(f.shell->engine_was_free.size(), static_cast<std::size_t>(kThreads * kCalls));
}

// A monitored game, "Hades", with a save file, and notifications on.
void add_game_with_notifications_on(AppFixture& f) {
    testing::write_file(f.dir.path() / "hades" / "save.dat", "progress");
    auto engine = f.app.state->engine->lock();
    ASSERT_TRUE((*engine)->add_game("Hades", (f.dir.path() / "hades").string(), std::nullopt));
    Settings s;
    s.notifications = true;
    ASSERT_TRUE((*engine)->save_settings(s));
}

TEST(Dispatch, SimultaneousCapturesBothCompleteAndNotify) {
    AppFixture f;
    ASSERT_NO_FATAL_FAILURE(add_game_with_notifications_on(f));
    WorkerPool pool(2);
    std::promise<Answer> first, second;
    auto first_answer = first.get_future(), second_answer = second.get_future();
    const auto args = parse(R"({"request":{"action":"capture","kind":"manual","label":"x"}})");
    invoke_handler("dispatch", args, f.app, pool, [&](Answer a) { first.set_value(std::move(a)); });
    invoke_handler("dispatch", args, f.app, pool, [&](Answer a) { second.set_value(std::move(a)); });
    const Answer a = first_answer.get(), b = second_answer.get();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(f.shell->notifications.size(), 2u);
    EXPECT_EQ(f.shell->tray_refreshes, 2);
    EXPECT_TRUE(f.shell->events.empty());
}

TEST(Dispatch, CaptureNotifiesAfterReleasingTheEngineAndBeforeTheRefresh) {
    AppFixture f;
    ASSERT_NO_FATAL_FAILURE(add_game_with_notifications_on(f));
    WorkerPool pool(1);
    const Answer a = call(f.app, pool, R"({"request":{"action":"capture","kind":"manual","label":""}})");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(f.shell->notifications, std::vector<std::string>{"Kestrove|Checkpoint created for Hades."});
    // A slow notification service can then never hold up other requests.
    EXPECT_EQ(f.shell->engine_free_at_notify, std::vector<bool>{true});
    EXPECT_EQ(f.shell->calls, (std::vector<std::string>{"notify", "refresh"}));
}

TEST(Dispatch, RefreshRunsWithTheEngineLockReleased) {
    AppFixture f;
    WorkerPool pool(1);
    Answer a = call(f.app, pool, R"({"request":{"action":"library"}})");
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(f.shell->engine_was_free.size(), 1u);
    EXPECT_TRUE(f.shell->engine_was_free[0]);
}

}  // namespace
}  // namespace kestrove
