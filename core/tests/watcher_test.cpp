#include "core/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/tests/support/temp_dir.hpp"
#include "core/tests/support/watch_fakes.hpp"

namespace kestrove::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeGate;
using testing::FakeLibrary;
using testing::FakeWatchers;
using testing::TempDir;

// One worker over a fake library, a fake file watcher and a hand-moved
// clock, run one cycle at a time on the test's thread.
class Rig {
public:
    Rig() : saves_(dir_ / "Saves") {
        fs::create_directories(saves_);
        WorkerOptions options;
        options.now = clock_.function();
        options.event_wait = 0ms;
        options.make_watcher = watchers.factory();
        worker_ = std::make_unique<Worker>(
            std::make_shared<FakeGate>(library),
            [this](WatchMessage message) {
                // Another thread must be able to take the engine lock now.
                lock_free_.push_back(std::async(std::launch::async, [this] {
                                         return library->is_poisoned() || library->try_lock().has_value();
                                     }).get());
                messages_.push_back(std::move(message));
            },
            stop, std::move(options));
    }

    const fs::path& saves() const { return saves_; }

    template <class F>
    auto lib(F f) {
        auto guard = library->lock();
        EXPECT_TRUE(guard.has_value());
        return f(**guard);
    }

    // Registers a game whose save folder is Saves/`name` (created unless told not to).
    fs::path add_game(const std::string& id, const std::string& name, bool watching = true, bool create = true) {
        const fs::path path = saves_ / name;
        if (create) fs::create_directories(path);
        lib([&](FakeLibrary& l) { l.games.push_back({id, path, watching}); });
        return path;
    }

    Worker::Next cycle_at(std::int64_t ms) {
        clock_.set_ms(ms);
        return worker_->run_cycle();
    }

    // Runs cycles every 100 ms from `from_ms` up to and including `to_ms`.
    void cycles(std::int64_t from_ms, std::int64_t to_ms) {
        for (std::int64_t t = from_ms; t <= to_ms; t += 100) cycle_at(t);
    }

    std::vector<WatchMessage> take_messages() {
        for (bool free : lock_free_) EXPECT_TRUE(free) << "callback ran while the engine lock was held";
        lock_free_.clear();
        return std::exchange(messages_, {});
    }

    std::vector<std::string> take_attempts() {
        return lib([](FakeLibrary& l) { return std::exchange(l.capture_attempts, {}); });
    }

    Worker& worker() { return *worker_; }

    std::shared_ptr<Poisonable<FakeLibrary>> library = std::make_shared<Poisonable<FakeLibrary>>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    FakeWatchers watchers;

private:
    TempDir dir_;
    fs::path saves_;
    FakeClock clock_;
    std::vector<WatchMessage> messages_;
    std::vector<bool> lock_free_;
    std::unique_ptr<Worker> worker_;
};

using Messages = std::vector<WatchMessage>;
using Ids = std::vector<std::string>;

TEST(WatcherPaths, ComparesByComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool under;
    };
    const Case cases[] = {
        {"/Saves/Game", "/Saves/Game", true},
        {"/Saves/Game/", "/Saves/Game", true},
        {"/Saves/Game", "/Saves/Game/", true},
        {"/Saves/Game/save1.sav", "/Saves/Game", true},
        {"/Saves//Game/./slot/a.sav", "/Saves/Game", true},
        {"/Saves/Game2/save1.sav", "/Saves/Game", false},
        {"/Saves/Game2", "/Saves/Game", false},
        {"/Saves", "/Saves/Game", false},
        {"/Other/Game", "/Saves/Game", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at_or_under(c.path, c.base), c.under) << c.path << " under " << c.base;
        // A key is its own key: the cycle compares keys without rebuilding them.
        for (const char* path : {c.path, c.base}) {
            EXPECT_EQ(path_key(path_key(path)).native(), path_key(path).native()) << path;
        }
    }
    EXPECT_EQ(path_key("/Saves/Game/"), path_key("/Saves/Game"));
}

TEST(WatcherCycle, FirstCycleWatchesAndCapturesEveryMonitoredGameOnceAfterTheInterval) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    const fs::path b = rig.add_game("b", "B");
    rig.add_game("c", "C", /*watching=*/false);
    rig.lib([](FakeLibrary& l) { l.dirty = {"a", "c"}; });

    rig.cycle_at(0);
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 1) << "the first cycle resynchronises";
    const std::map<fs::path, os::WatchMode> expected_watches = {
        {rig.saves(), os::WatchMode::NonRecursive},
        {a, os::WatchMode::Recursive},
        {b, os::WatchMode::Recursive},
    };
    EXPECT_EQ(rig.watchers.watched(), expected_watches);

    rig.cycles(100, 1900);
    EXPECT_TRUE(rig.take_attempts().empty());
    EXPECT_TRUE(rig.take_messages().empty());

    rig.cycle_at(2000);
    Ids attempts = rig.take_attempts();
    std::ranges::sort(attempts);
    EXPECT_EQ(attempts, (Ids{"a", "b"}));
    // Only the changed folder stored a snapshot; the unchanged one says nothing.
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::captured("snap-1")}));
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.retention_runs; }), (Ids{"a"}));

    rig.cycles(2100, 30000);
    EXPECT_TRUE(rig.take_attempts().empty()) << "each game is captured once";
}

TEST(WatcherCycle, BurstOfChangesBecomesOneSnapshotAfterTheFolderIsQuiet) {
    struct Case {
        std::uint64_t debounce_ms;
        std::vector<std::int64_t> change_times;
        bool content_changed;
    };
    const Case cases[] = {
        {2000, {10000, 11000, 12000}, true},
        {500, {10000, 10400, 10800, 11200}, true},
        {2000, {10000, 11000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debounce_ms);
        Rig rig;
        const fs::path a = rig.add_game("a", "A");
        rig.lib([&](FakeLibrary& l) { l.debounce_ms = c.debounce_ms; });
        rig.cycles(0, 9900);  // settles the start-up capture
        rig.take_attempts();

        std::int64_t t = 10000;
        for (std::int64_t change : c.change_times) {
            rig.cycles(t, change - 100);
            if (c.content_changed) rig.lib([](FakeLibrary& l) { l.dirty.insert("a"); });
            rig.watchers.change(a / "slot1.sav");
            rig.cycle_at(change);
            t = change + 100;
        }
        const std::int64_t quiet = c.change_times.back() + static_cast<std::int64_t>(c.debounce_ms);
        rig.cycles(t, quiet - 100);
        EXPECT_TRUE(rig.take_attempts().empty()) << "no capture before the folder is quiet";

        rig.cycle_at(quiet);
        EXPECT_EQ(rig.take_attempts(), (Ids{"a"}));
        rig.cycles(quiet + 100, quiet + 5000);
        EXPECT_TRUE(rig.take_attempts().empty());

        const Messages expected = c.content_changed ? Messages{WatchMessage::captured("snap-1")} : Messages{};
        EXPECT_EQ(rig.take_messages(), expected);
        EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.retention_runs.size(); }), c.content_changed ? 1u : 0u)
            << "retention runs after each new automatic snapshot only";
    }
}

TEST(WatcherCycle, EventsOnlyMakeTheGamesAtOrAboveTheirPathsPending) {
    Rig rig;
    const fs::path game = rig.add_game("game", "Game");
    const fs::path game2 = rig.add_game("game2", "Game2");
    const fs::path same = rig.add_game("same", "Game");  // shares the folder of "game"
    rig.cycles(0, 5000);
    rig.take_attempts();

    struct Case {
        fs::path changed;
        os::FsEventKind kind;
        Ids captured;
    };
    const Case cases[] = {
        {game2 / "save1.sav", os::FsEventKind::Modify, {"game2"}},
        {game, os::FsEventKind::Create, {"game", "same"}},
        {game / "deep" / "slot.sav", os::FsEventKind::Remove, {"game", "same"}},
        {rig.saves() / "unrelated.txt", os::FsEventKind::Create, {}},
        {game / "save1.sav", os::FsEventKind::Access, {}},  // reading is no change
    };
    std::int64_t t = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed.string());
        rig.watchers.change(c.changed, c.kind);
        rig.cycles(t, t + 2500);
        Ids attempts = rig.take_attempts();
        std::ranges::sort(attempts);
        EXPECT_EQ(attempts, c.captured);
        t += 5000;
    }
    // One watch serves both games of the shared folder.
    EXPECT_EQ(rig.watchers.watched().count(game), 1u);
    EXPECT_EQ(same, game);
}

TEST(WatcherCycle, ResynchronisationCapturesWhatNoEventAnnounced) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    rig.cycles(0, 3000);
    rig.take_attempts();
    rig.watchers.clear_calls();

    rig.lib([](FakeLibrary& l) { l.dirty.insert("a"); });  // changed, but no event came
    rig.cycles(3100, 59900);
    EXPECT_TRUE(rig.take_attempts().empty());
    EXPECT_TRUE(rig.watchers.calls().empty()) << "nothing to change between resynchronisations";

    rig.cycle_at(60000);
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 2);
    // Every watch is renewed.
    const auto calls = rig.watchers.calls();
    EXPECT_EQ(std::ranges::count(calls, "unwatch " + a.string()), 1);
    EXPECT_EQ(std::ranges::count(calls, "watch " + a.string() + " recursive"), 1);
    EXPECT_EQ(std::ranges::count(calls, "watch " + rig.saves().string() + " flat"), 1);

    rig.cycles(60100, 62000);
    EXPECT_EQ(rig.take_attempts(), (Ids{"a"}));
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::captured("snap-1")}));

    // A resynchronisation while a game is pending keeps its earlier time.
    rig.cycles(62100, 119400);
    rig.watchers.change(a / "x");
    rig.cycle_at(119500);
    rig.cycles(119600, 121400);  // the resynchronisation at 120000 falls in here
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 3);
    EXPECT_TRUE(rig.take_attempts().empty());
    rig.cycle_at(121500);
    EXPECT_EQ(rig.take_attempts(), (Ids{"a"})) << "captured 2000 ms after the event, not after the resync";
}

TEST(WatcherCycle, FailingCaptureIsRecordedOnTheGameReportedOnceAndRetriedOnTheNextChange) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    rig.lib([](FakeLibrary& l) {
        l.capture_errors.emplace("a", Error("Cannot read save folder", Error("Permission denied")));
    });
    rig.cycles(0, 2000);
    const std::string text = "Cannot read save folder: Permission denied";
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error(text)}));
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.recorded_errors; }),
              (std::map<std::string, std::string>{{"a", text}}));

    rig.cycles(2100, 20000);
    EXPECT_EQ(rig.take_attempts(), (Ids{"a"})) << "not retried without a new event";
    EXPECT_TRUE(rig.take_messages().empty());

    rig.watchers.change(a / "slot.sav");
    rig.cycles(20100, 22100);
    EXPECT_EQ(rig.take_attempts(), (Ids{"a"}));
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error(text)}));
}

TEST(WatcherCycle, RetentionFailureIsReportedBeforeTheSnapshotItFollows) {
    Rig rig;
    rig.add_game("a", "A");
    rig.add_game("b", "B");
    rig.lib([](FakeLibrary& l) {
        l.dirty = {"a", "b"};
        l.retention_errors.emplace("a", Error("Retention failed", Error("database is locked")));
    });
    rig.cycles(0, 2000);
    const Messages messages = rig.take_messages();
    ASSERT_EQ(messages.size(), 3u);
    // Due games come in no promised order; each game's messages keep theirs.
    const auto error_at = std::ranges::find(messages, WatchMessage::error("Retention failed"));
    ASSERT_NE(error_at, messages.end()) << "retention failures carry their message alone";
    ASSERT_NE(error_at + 1, messages.end());
    EXPECT_TRUE(std::holds_alternative<WatchMessage::Captured>((error_at + 1)->value));
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.recorded_errors; }),
              (std::map<std::string, std::string>{{"a", "Retention failed"}}));
    Ids runs = rig.lib([](FakeLibrary& l) { return l.retention_runs; });
    std::ranges::sort(runs);
    EXPECT_EQ(runs, (Ids{"a", "b"}));
}

TEST(WatcherCycle, FullQueueDropsLaterEventsAndMakesTheNextCycleResynchronise) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    rig.add_game("b", "B");
    rig.cycles(0, 3000);
    rig.take_attempts();
    EXPECT_FALSE(rig.worker().rescan().load());

    // More events than the queue holds, all before the worker looks.
    for (int i = 0; i < static_cast<int>(EventQueue::kCapacity) + 10; ++i) {
        rig.watchers.change(rig.saves() / "elsewhere" / std::to_string(i));
    }
    EXPECT_TRUE(rig.worker().rescan().load());
    rig.watchers.clear_calls();

    rig.lib([](FakeLibrary& l) { l.dirty = {"b"}; });  // its event was among the lost ones
    rig.cycle_at(5000);
    EXPECT_FALSE(rig.worker().rescan().load());
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 2);
    EXPECT_EQ(std::ranges::count(rig.watchers.calls(), "watch " + a.string() + " recursive"), 1);

    rig.cycles(5100, 7000);
    Ids attempts = rig.take_attempts();
    std::ranges::sort(attempts);
    EXPECT_EQ(attempts, (Ids{"a", "b"})) << "every monitored game is due after a lost event";
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::captured("snap-1")}));

    // Events the system itself lost take the same road.
    rig.watchers.fire(os::FsEvent{os::FsEventKind::Other, {}, true});
    EXPECT_TRUE(rig.worker().rescan().load());
    rig.cycle_at(7100);
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 3);

    // A loss noted when a timed resynchronisation is due is kept for one more.
    rig.cycles(7200, 67000);
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 3);
    rig.watchers.fire(os::FsEvent{os::FsEventKind::Other, {}, true});
    rig.cycle_at(67100);
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 4);
    EXPECT_TRUE(rig.worker().rescan().load());
    rig.cycle_at(67200);
    EXPECT_EQ(rig.lib([](FakeLibrary& l) { return l.refreshes; }), 5);
    EXPECT_FALSE(rig.worker().rescan().load());
}

TEST(WatcherCycle, FollowsGamesSwitchedOffAndAddedWhileRunning) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    const fs::path b = rig.add_game("b", "B");
    rig.cycles(0, 3000);
    rig.take_attempts();

    // b is switched off while it has a pending change.
    rig.watchers.change(b / "slot.sav");
    rig.cycle_at(3100);
    rig.lib([](FakeLibrary& l) { l.games[1].watching = false; });
    rig.cycles(3200, 8000);
    EXPECT_TRUE(rig.take_attempts().empty()) << "a game switched off is no longer captured";
    EXPECT_FALSE(rig.watchers.watched().contains(b));
    EXPECT_TRUE(rig.watchers.watched().contains(rig.saves())) << "a still needs the parent folder";

    // c is added, and b switched on again: both are watched and captured.
    const fs::path c = rig.add_game("c", "C");
    rig.lib([](FakeLibrary& l) {
        l.games[1].watching = true;
        l.dirty = {"b", "c"};
    });
    rig.cycle_at(8100);
    EXPECT_TRUE(rig.watchers.watched().contains(b));
    EXPECT_TRUE(rig.watchers.watched().contains(c));
    rig.cycles(8200, 10100);
    Ids attempts = rig.take_attempts();
    std::ranges::sort(attempts);
    EXPECT_EQ(attempts, (Ids{"b", "c"}));
    EXPECT_EQ(rig.take_messages().size(), 2u);

    // With every game off, every watch goes.
    rig.lib([](FakeLibrary& l) {
        for (auto& g : l.games) g.watching = false;
    });
    rig.cycle_at(10200);
    EXPECT_TRUE(rig.watchers.watched().empty());
}

TEST(WatcherCycle, MissingSaveFolderIsWatchedThroughItsParentUntilItAppears) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A", true, /*create=*/false);
    rig.cycles(0, 3000);
    rig.take_attempts();
    EXPECT_EQ(rig.watchers.watched(),
              (std::map<fs::path, os::WatchMode>{{rig.saves(), os::WatchMode::NonRecursive}}));

    fs::create_directories(a);
    rig.lib([](FakeLibrary& l) { l.dirty = {"a"}; });
    rig.watchers.change(a, os::FsEventKind::Create);
    rig.cycle_at(3100);
    EXPECT_EQ(rig.watchers.watched(), (std::map<fs::path, os::WatchMode>{
                                          {rig.saves(), os::WatchMode::NonRecursive},
                                          {a, os::WatchMode::Recursive},
                                      }));
    rig.cycles(3200, 5100);
    EXPECT_EQ(rig.take_attempts(), (Ids{"a"}));
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::captured("snap-1")}));
}

TEST(WatcherCycle, NestedSaveFoldersAndReplacedFoldersGetTheRightWatches) {
    Rig rig;
    const fs::path outer = rig.add_game("outer", "Outer");
    const fs::path inner = outer / "Inner";
    fs::create_directories(inner);
    rig.lib([&](FakeLibrary& l) { l.games.push_back({"inner", inner, true}); });
    rig.cycle_at(0);
    // The outer folder is the inner game's parent, yet watched recursively.
    EXPECT_EQ(rig.watchers.watched(), (std::map<fs::path, os::WatchMode>{
                                          {rig.saves(), os::WatchMode::NonRecursive},
                                          {outer, os::WatchMode::Recursive},
                                          {inner, os::WatchMode::Recursive},
                                      }));
    rig.cycles(100, 3000);
    rig.watchers.clear_calls();

    // An event on a watched path itself renews that watch in the same cycle.
    rig.watchers.change(inner, os::FsEventKind::Create);
    rig.cycle_at(3100);
    EXPECT_EQ(rig.watchers.calls(), (std::vector<std::string>{
                                        "unwatch " + inner.string(),
                                        "watch " + inner.string() + " recursive",
                                    }));
}

// A watch that keeps failing (an unreadable subfolder, the watch limit) is
// retried in every cycle, but reported and recorded only when the failure
// starts and when its text changes: once, not four times a second.
TEST(WatcherCycle, WatchFailureIsRetriedEveryCycleAndReportedWhenItStartsOrChanges) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    fs::create_directories(a / "Sub");
    rig.lib([&](FakeLibrary& l) {
        l.games.push_back({"sub-off", a / "Sub", false});  // not monitored, still told
    });
    rig.add_game("b", "B");
    const auto text_for = [&](const std::string& cause) {
        return "Cannot monitor " + a.string() + ": " + cause + ". Periodic capture will retry.";
    };
    const auto take_recorded = [&] {
        return rig.lib([](FakeLibrary& l) { return std::exchange(l.recorded_errors, {}); });
    };
    const auto watch_attempts = [&] {
        const auto calls = rig.watchers.calls();
        rig.watchers.clear_calls();
        return std::ranges::count(calls, "watch " + a.string() + " recursive");
    };
    using Recorded = std::map<std::string, std::string>;

    const std::string denied = "Permission denied about [\"" + (a / "Sub").string() + "\"]";
    rig.watchers.fail_watch(a, denied);
    rig.cycle_at(0);
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error(text_for(denied))}));
    EXPECT_EQ(take_recorded(), (Recorded{{"a", text_for(denied)}, {"sub-off", text_for(denied)}}));
    EXPECT_EQ(watch_attempts(), 1);

    // The same failure again and again: retried, not reported.
    for (std::int64_t t = 100; t <= 1000; t += 100) {
        rig.cycle_at(t);
        EXPECT_EQ(watch_attempts(), 1) << t;
    }
    EXPECT_TRUE(rig.take_messages().empty());
    EXPECT_TRUE(take_recorded().empty());
    EXPECT_FALSE(rig.watchers.watched().contains(a));

    // Another text is news.
    const std::string limit = "OS file watch limit reached.";
    rig.watchers.fail_watch(a, limit);
    rig.cycle_at(1100);
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error(text_for(limit))}));
    EXPECT_EQ(take_recorded(), (Recorded{{"a", text_for(limit)}, {"sub-off", text_for(limit)}}));

    // Once the watch works the failure is over; a later one starts anew.
    rig.watchers.fail_watch(a, std::nullopt);
    rig.cycle_at(1200);
    EXPECT_TRUE(rig.watchers.watched().contains(a));
    EXPECT_TRUE(rig.take_messages().empty());
    rig.watchers.fail_watch(a, limit);
    rig.watchers.change(a, os::FsEventKind::Create);  // the folder replaced: its watch is renewed
    rig.cycle_at(1300);
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error(text_for(limit))}));
    EXPECT_EQ(take_recorded(), (Recorded{{"a", text_for(limit)}, {"sub-off", text_for(limit)}}));
    rig.cycle_at(1400);
    EXPECT_TRUE(rig.take_messages().empty());
}

TEST(WatcherCycle, ReportsFailuresOfTheWatcherTheProcessCheckAndTheSettings) {
    Rig rig;
    rig.add_game("a", "A");
    rig.lib([](FakeLibrary& l) {
        l.refresh_error = Error("Cannot list processes", Error("EPERM"));
        l.debounce_ms = std::nullopt;  // unreadable settings: 2000 ms, silently
        l.dirty = {"a"};
    });
    rig.watchers.fire(os::FsWatchError{"Input/output error"});
    rig.cycle_at(0);
    EXPECT_EQ(rig.take_messages(), (Messages{
                                       WatchMessage::error("Filesystem watcher: Input/output error"),
                                       WatchMessage::error("Cannot list processes"),
                                   }));
    EXPECT_TRUE(rig.lib([](FakeLibrary& l) { return l.recorded_errors.empty(); }));
    rig.cycles(100, 1900);
    EXPECT_TRUE(rig.take_attempts().empty());
    rig.cycle_at(2000);
    EXPECT_EQ(rig.take_attempts(), (Ids{"a"}));
}

TEST(WatcherCycle, FailedGamesListIsReportedAtOnceAndTheCycleDropsTheRest) {
    Rig rig;
    const fs::path a = rig.add_game("a", "A");
    rig.cycles(0, 3000);
    rig.take_attempts();

    rig.lib([](FakeLibrary& l) { l.games_error = Error("Database row unreadable", Error("missing field `id`")); });
    rig.watchers.change(a / "slot.sav");
    rig.watchers.fire(os::FsWatchError{"dropped with the cycle"});
    EXPECT_EQ(rig.cycle_at(3100), Worker::Next::Continue);
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error("Database row unreadable")}));

    // The next cycles run normally; the state kept means no game is new again.
    rig.lib([](FakeLibrary& l) { l.games_error.reset(); });
    rig.cycles(3200, 8000);
    EXPECT_TRUE(rig.take_attempts().empty());
    EXPECT_TRUE(rig.take_messages().empty());
}

TEST(WatcherCycle, PoisonedEngineLockEndsTheWorkerWithOneMessage) {
    Rig rig;
    rig.add_game("a", "A");
    rig.cycle_at(0);
    {
        auto guard = rig.library->lock();
        ASSERT_TRUE(guard.has_value());
        guard->poison();
    }
    rig.watchers.fire(os::FsWatchError{"not delivered"});
    EXPECT_EQ(rig.cycle_at(100), Worker::Next::End);
    EXPECT_EQ(rig.take_messages(), (Messages{WatchMessage::error("Snapshot worker lock failed; restart the application")}));
}

TEST(WatcherCycle, EndsWhenAskedToStopOrWhenNoEventSenderIsLeft) {
    {
        Rig rig;
        rig.add_game("a", "A");
        EXPECT_EQ(rig.cycle_at(0), Worker::Next::Continue);
        rig.stop->store(true);
        EXPECT_EQ(rig.cycle_at(100), Worker::Next::End);
    }
    {
        FakeWatchers watchers;
        watchers.drop_handlers();
        WorkerOptions options;
        options.event_wait = 0ms;
        options.make_watcher = watchers.factory();
        auto library = std::make_shared<Poisonable<FakeLibrary>>();
        int messages = 0;
        Worker worker(std::make_shared<FakeGate>(library), [&](WatchMessage) { ++messages; },
                      std::make_shared<std::atomic<bool>>(false), std::move(options));
        EXPECT_EQ(worker.run_cycle(), Worker::Next::End);
        EXPECT_EQ(messages, 0);
    }
}

TEST(EventQueue, HoldsTheFirstItemsInOrderAndDropsTheRestSettingRescan) {
    auto queue = std::make_shared<EventQueue>();
    EventSender sender(queue);
    std::atomic<bool> rescan = false;
    const int total = static_cast<int>(EventQueue::kCapacity) + 5;
    for (int i = 0; i < total; ++i) {
        forward_event(sender, rescan, os::FsEvent{os::FsEventKind::Create, {std::to_string(i)}, false});
        EXPECT_EQ(rescan.load(), i >= static_cast<int>(EventQueue::kCapacity)) << i;
    }
    for (int i = 0; i < static_cast<int>(EventQueue::kCapacity); ++i) {
        auto item = queue->try_receive();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(std::get<os::FsEvent>(*item).paths.at(0), fs::path(std::to_string(i)));
    }
    EXPECT_FALSE(queue->try_receive().has_value());

    // Room again after the receiver took items; a wait returns at once for one.
    rescan = false;
    forward_event(sender, rescan, os::FsWatchError{"late"});
    EXPECT_FALSE(rescan.load());
    auto got = queue->receive_for(10s);
    ASSERT_TRUE(got.item.has_value());
    EXPECT_EQ(std::get<os::FsWatchError>(*got.item).text, "late");

    // Without a receiver, sending fails like a full queue.
    queue->close_receiver();
    forward_event(sender, rescan, os::FsWatchError{"nobody"});
    EXPECT_TRUE(rescan.load());
}

TEST(EventQueue, WakesTheReceiverFromAnotherThread) {
    auto queue = std::make_shared<EventQueue>();
    auto sender = std::make_shared<EventSender>(queue);
    std::thread producer([sender] {
        std::this_thread::sleep_for(20ms);
        os::FsItem item = os::FsEvent{os::FsEventKind::Modify, {"/x"}, false};
        sender->try_send(item);
    });
    auto got = queue->receive_for(60s);
    producer.join();
    ASSERT_TRUE(got.item.has_value());
    EXPECT_FALSE(got.disconnected);

    sender.reset();  // the last sending end goes
    EXPECT_TRUE(queue->receive_for(60s).disconnected);
}

// ---------------------------------------------------------------------------
// The service and its thread

TEST(WatchService, DroppingTheServiceEndsItsThreadsWhateverStateTheWorkerIsIn) {
    enum class Trouble { None, PoisonedLock, ExceptionInCycle };
    for (Trouble trouble : {Trouble::None, Trouble::PoisonedLock, Trouble::ExceptionInCycle}) {
        SCOPED_TRACE(static_cast<int>(trouble));
        TempDir dir;
        fs::create_directories(dir / "A");
        auto library = std::make_shared<Poisonable<FakeLibrary>>();
        {
            auto guard = library->lock();
            (*guard)->games.push_back({"a", dir / "A", true});
            (*guard)->throw_in_games = trouble == Trouble::ExceptionInCycle;
            if (trouble == Trouble::PoisonedLock) guard->poison();
        }
        const int threads_before = testing::thread_count();
        auto messages = std::make_shared<Poisonable<std::vector<WatchMessage>>>();
        {
            WorkerOptions options;  // the real inotify watcher and clock
            auto service = WatchService::start(std::make_shared<FakeGate>(library), [messages](WatchMessage m) {
                (*messages->lock())->push_back(std::move(m));
            }, std::move(options));
            ASSERT_TRUE(service.has_value());
            std::this_thread::sleep_for(300ms);  // let it run a cycle or two
        }
        EXPECT_EQ(testing::thread_count(), threads_before) << "no thread left behind";
        const auto received = **messages->lock();
        if (trouble == Trouble::PoisonedLock) {
            EXPECT_EQ(received, (Messages{WatchMessage::error(kWorkerLockFailed)}));
        }
        if (trouble == Trouble::ExceptionInCycle) {
            EXPECT_TRUE(received.empty());
            EXPECT_TRUE(library->is_poisoned()) << "a failure while holding the lock poisons it";
        }
    }
}

}  // namespace
}  // namespace kestrove::watcher
