#pragma once

// Stand-ins for what the folder watcher's worker talks to: a clock the test
// moves by hand, a file watcher the test fires events through, and a library
// behind the same poisonable lock the real engine uses.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/os/file_watcher.hpp"
#include "core/shared_engine.hpp"
#include "core/watcher.hpp"

namespace kestrove::testing {

// A monotonic clock that only moves when the test says so.
class FakeClock {
public:
    watcher::Clock::time_point now() const {
        return base_ + std::chrono::milliseconds(offset_ms_->load());
    }
    // Sets the time to `ms` milliseconds after the start.
    void set_ms(std::int64_t ms) { offset_ms_->store(ms); }
    std::function<watcher::Clock::time_point()> function() const {
        return [base = base_, offset = offset_ms_] { return base + std::chrono::milliseconds(offset->load()); };
    }

private:
    watcher::Clock::time_point base_ = watcher::Clock::time_point(std::chrono::hours(1000));
    std::shared_ptr<std::atomic<std::int64_t>> offset_ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// The file watchers a test's worker made, seen from the test.
class FakeWatchers {
public:
    // Calls made on the watcher, as "watch PATH recursive|flat" or "unwatch PATH".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The currently watched paths and their modes.
    std::map<std::filesystem::path, os::WatchMode> watched() const {
        std::lock_guard lock(mutex_);
        return watched_;
    }
    // Makes watch(path) fail with `text` (nullopt: succeed again).
    void fail_watch(const std::filesystem::path& path, std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        if (text) {
            failing_[path] = *text;
        } else {
            failing_.erase(path);
        }
    }
    // Hands an item to the live watcher's handler, as its thread would.
    void fire(os::FsItem item) {
        os::FsHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler(std::move(item));
    }
    void change(const std::filesystem::path& path, os::FsEventKind kind = os::FsEventKind::Modify) {
        fire(os::FsEvent{kind, {path}, false});
    }
    bool alive() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
    }
    // Watchers that throw the handler away at once, leaving no sender.
    void drop_handlers() { drop_handlers_ = true; }

    os::FileWatcherFactory factory() {
        return [this](os::FsHandler handler) -> std::unique_ptr<os::FileWatcher> {
            std::lock_guard lock(mutex_);
            if (!drop_handlers_) handler_ = std::move(handler);
            return std::make_unique<Watcher>(this);
        };
    }

private:
    class Watcher final : public os::FileWatcher {
    public:
        explicit Watcher(FakeWatchers* hub) : hub_(hub) {}
        ~Watcher() override {
            std::lock_guard lock(hub_->mutex_);
            hub_->handler_ = nullptr;
            hub_->watched_.clear();
        }
        Status watch(const std::filesystem::path& path, os::WatchMode mode) override {
            std::lock_guard lock(hub_->mutex_);
            const bool recursive = mode == os::WatchMode::Recursive;
            hub_->calls_.push_back("watch " + path.string() + (recursive ? " recursive" : " flat"));
            if (auto f = hub_->failing_.find(path); f != hub_->failing_.end()) return fail(f->second);
            hub_->watched_[path] = mode;
            return {};
        }
        Status unwatch(const std::filesystem::path& path) override {
            std::lock_guard lock(hub_->mutex_);
            hub_->calls_.push_back("unwatch " + path.string());
            if (hub_->watched_.erase(path) == 0) return fail("No watch was found.");
            return {};
        }

    private:
        FakeWatchers* hub_;
    };

    mutable std::mutex mutex_;
    os::FsHandler handler_;
    std::vector<std::string> calls_;
    std::map<std::filesystem::path, os::WatchMode> watched_;
    std::map<std::filesystem::path, std::string> failing_;
    bool drop_handlers_ = false;
};

// The library as the worker sees it, with every outcome under the test's control.
struct FakeLibrary {
    std::vector<watcher::WatchedGame> games;
    std::optional<Error> games_error;
    bool throw_in_games = false;
    // nullopt: the settings cannot be read.
    std::optional<std::uint64_t> debounce_ms = 2000;
    std::optional<Error> refresh_error;
    // Games whose folder differs from their newest snapshot.
    std::set<std::string> dirty;
    std::map<std::string, Error> capture_errors;
    std::map<std::string, Error> retention_errors;

    int refreshes = 0;
    std::vector<std::string> capture_attempts;  // game ids
    std::vector<std::string> retention_runs;    // game ids
    std::map<std::string, std::string> recorded_errors;
    std::vector<std::string> stored;  // new snapshot ids
};

using SharedFakeLibrary = std::shared_ptr<Poisonable<FakeLibrary>>;

class FakeSession final : public watcher::EngineSession {
public:
    explicit FakeSession(Poisonable<FakeLibrary>::Guard guard) : guard_(std::move(guard)) {}

    Result<std::vector<watcher::WatchedGame>> games() override {
        if (guard_->throw_in_games) throw std::runtime_error("games exploded");
        if (guard_->games_error) return fail(*guard_->games_error);
        return guard_->games;
    }
    Result<std::uint64_t> debounce_ms() override {
        if (!guard_->debounce_ms) return fail("invalid type: string, expected u64 at line 1 column 1");
        return *guard_->debounce_ms;
    }
    Status refresh_processes() override {
        ++guard_->refreshes;
        if (guard_->refresh_error) return fail(*guard_->refresh_error);
        return {};
    }
    Result<std::optional<std::string>> capture_automatic(const std::string& game_id) override {
        guard_->capture_attempts.push_back(game_id);
        if (auto e = guard_->capture_errors.find(game_id); e != guard_->capture_errors.end()) {
            return fail(e->second);
        }
        if (guard_->dirty.erase(game_id) == 0) return std::optional<std::string>();
        std::string id = "snap-" + std::to_string(guard_->stored.size() + 1);
        guard_->stored.push_back(id);
        return std::optional<std::string>(id);
    }
    Status apply_retention(const std::string& game_id) override {
        guard_->retention_runs.push_back(game_id);
        if (auto e = guard_->retention_errors.find(game_id); e != guard_->retention_errors.end()) {
            return fail(e->second);
        }
        return {};
    }
    void record_error(const std::string& game_id, const std::string& message) override {
        guard_->recorded_errors[game_id] = message;
    }

private:
    Poisonable<FakeLibrary>::Guard guard_;
};

class FakeGate final : public watcher::EngineGate {
public:
    explicit FakeGate(SharedFakeLibrary library) : library_(std::move(library)) {}
    std::unique_ptr<watcher::EngineSession> acquire() override {
        auto guard = library_->lock();
        if (!guard) return nullptr;
        return std::make_unique<FakeSession>(std::move(*guard));
    }

private:
    SharedFakeLibrary library_;
};

// The number of threads of this process. A thread is started and joined
// first: ThreadSanitizer's runtime starts a helper thread of its own at the
// first thread creation, and it must not count as one left behind.
inline int thread_count() {
    std::thread([] {}).join();
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace kestrove::testing
