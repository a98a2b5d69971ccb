#include "core/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/records.hpp"
#include "core/tests/support/mailbox.hpp"
#include "core/tests/support/temp_dir.hpp"
#include "core/tests/support/watch_fakes.hpp"

namespace kestrove::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// Generous: only a broken watcher ever waits this long.
constexpr auto kPatience = 60s;

// The messages the service hands out, collected from its thread.
class Inbox {
public:
    Callback callback() { return box_.sink(); }
    // Waits until `count` messages have arrived; gives all of them.
    std::vector<WatchMessage> wait_for(std::size_t count) {
        std::vector<WatchMessage> messages;
        box_.wait(
            kPatience, [&](const std::vector<WatchMessage>& arrived) { return arrived.size() >= count; },
            [&](std::vector<WatchMessage>& arrived, bool) { messages = arrived; });
        return messages;
    }

private:
    testing::Mailbox<WatchMessage> box_;
};

// Counts the captures the worker attempts on the real engine.
class CountingGate final : public EngineGate {
public:
    explicit CountingGate(SharedEngine engine) : inner_(engine_gate(std::move(engine))) {}
    std::unique_ptr<EngineSession> acquire() override {
        auto session = inner_->acquire();
        if (!session) return nullptr;
        return std::make_unique<Counting>(std::move(session), attempts_);
    }
    int attempts() const { return attempts_->load(); }

private:
    class Counting final : public EngineSession {
    public:
        Counting(std::unique_ptr<EngineSession> inner, std::shared_ptr<std::atomic<int>> attempts)
            : inner_(std::move(inner)), attempts_(std::move(attempts)) {}
        Result<std::vector<WatchedGame>> games() override { return inner_->games(); }
        Result<std::uint64_t> debounce_ms() override { return inner_->debounce_ms(); }
        Status refresh_processes() override { return inner_->refresh_processes(); }
        Result<std::optional<std::string>> capture_automatic(const std::string& game_id) override {
            ++*attempts_;
            return inner_->capture_automatic(game_id);
        }
        Status apply_retention(const std::string& game_id) override { return inner_->apply_retention(game_id); }
        void record_error(const std::string& game_id, const std::string& message) override {
            inner_->record_error(game_id, message);
        }

    private:
        std::unique_ptr<EngineSession> inner_;
        std::shared_ptr<std::atomic<int>> attempts_;
    };

    std::shared_ptr<EngineGate> inner_;
    std::shared_ptr<std::atomic<int>> attempts_ = std::make_shared<std::atomic<int>>(0);
};

TEST(WatchServiceEndToEnd, AWriteInAWatchedSaveFolderBecomesAnAutomaticSnapshot) {
    TempDir dir;
    const fs::path saves = dir / "Saves" / "Game";
    write_file(saves / "slot1.sav", "first");

    auto opened = Engine::open(dir / "data");
    ASSERT_TRUE(opened.has_value()) << opened.error().user_text();
    auto engine = std::make_shared<Poisonable<Engine>>(std::move(*opened));
    Game game;
    {
        auto held = engine->lock();
        ASSERT_TRUE(held.has_value());
        Engine& e = **held;
        Settings settings;
        settings.debounce_ms = 500;
        ASSERT_TRUE(e.save_settings(settings).has_value());
        game.id = *new_id();
        game.name = "Game";
        game.path = saves.string();
        game.watching = true;
        ASSERT_TRUE(database::game(e.db(), game).has_value());
    }

    const int threads_before = testing::thread_count();
    Inbox inbox;
    auto gate = std::make_shared<CountingGate>(engine);
    {
        auto service = WatchService::start(gate, inbox.callback());
        ASSERT_TRUE(service.has_value());

        // A game new to the worker is captured once its folder is quiet.
        auto messages = inbox.wait_for(1);
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<WatchMessage::Captured>(messages[0].value))
            << std::get<WatchMessage::Error>(messages[0].value).text;

        write_file(saves / "slot2.sav", "second");
        messages = inbox.wait_for(2);
        ASSERT_EQ(messages.size(), 2u);
        const auto* captured = std::get_if<WatchMessage::Captured>(&messages[1].value);
        ASSERT_NE(captured, nullptr);

        // Released before the service goes: dropping it waits for the worker.
        auto snapshot = [&]() -> Result<Snapshot> {
            auto held = engine->lock();
            if (!held) return fail("poisoned");
            return (*held)->snapshot(captured->snapshot_id);
        }();
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ(snapshot->game_id, game.id);
        EXPECT_EQ(snapshot->kind, "automatic");
        EXPECT_TRUE(std::ranges::any_of(snapshot->files, [](const SaveFile& f) { return f.path == "slot2.sav"; }));

        // The captures read the folder; reading announces nothing, so no
        // further capture follows (the debounce is 500 ms).
        const int attempts = gate->attempts();
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(gate->attempts(), attempts);
        EXPECT_EQ(inbox.wait_for(0).size(), 2u);
    }
    EXPECT_EQ(testing::thread_count(), threads_before) << "no thread left behind";
}

}  // namespace
}  // namespace kestrove::watcher
