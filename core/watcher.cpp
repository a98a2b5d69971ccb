#include "core/watcher.hpp"

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kestrove::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultDebounceMs = 2000;
constexpr auto kResyncAfter = std::chrono::seconds(59);  // more than this, in whole seconds

// Time since `since`, or zero when `since` lies ahead of `now`.
Clock::duration elapsed(Clock::time_point since, Clock::time_point now) {
    return now > since ? now - since : Clock::duration::zero();
}

bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows symbolic links
}

}  // namespace

// ---------------------------------------------------------------------------
// Event queue

EventQueue::EventQueue() : slots_(kCapacity) {}

bool EventQueue::try_send(os::FsItem& item) {
    if (receiver_closed_.load(std::memory_order_acquire)) return false;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (tail - head == kCapacity) return false;
    // The slot at `tail` is empty: the receiver emptied it before moving head_ past it.
    slots_[tail % kCapacity].emplace(std::move(item));
    tail_.store(tail + 1, std::memory_order_release);
    wakeup_.notify();
    return true;
}

std::optional<os::FsItem> EventQueue::try_receive() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return std::nullopt;
    auto& slot = slots_[head % kCapacity];
    std::optional<os::FsItem> item = std::move(slot);
    slot.reset();
    head_.store(head + 1, std::memory_order_release);
    return item;
}

EventQueue::Received EventQueue::receive_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto item = try_receive()) return {std::move(item), false};
        if (sender_closed_.load(std::memory_order_acquire)) {
            // The sender may have placed a last item before it went.
            if (auto item = try_receive()) return {std::move(item), false};
            return {std::nullopt, true};
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return {};
        wakeup_.wait_for(left);
    }
}

void EventQueue::close_sender() noexcept {
    sender_closed_.store(true, std::memory_order_release);
    wakeup_.notify();
}

void EventQueue::close_receiver() noexcept { receiver_closed_.store(true, std::memory_order_release); }

void forward_event(EventSender& sender, std::atomic<bool>& rescan, os::FsItem item) {
    if (const auto* event = std::get_if<os::FsEvent>(&item); event != nullptr && event->events_lost) {
        rescan.store(true);
        return;
    }
    if (!sender.try_send(item)) rescan.store(true);
}

// ---------------------------------------------------------------------------
// Paths

fs::path path_key(const fs::path& path) {
    fs::path key;
    bool first = true;
    for (const auto& part : path) {
        // Empty parts come from trailing separators; "." after the start says nothing.
        if (part.empty() || (!first && part == ".")) continue;
        key /= part;
        first = false;
    }
    return key;
}

namespace {

// `at_or_under` for paths that are already keys.
bool key_at_or_under(const fs::path& key, const fs::path& base_key) {
    auto pi = key.begin();
    for (auto bi = base_key.begin(); bi != base_key.end(); ++bi, ++pi) {
        if (pi == key.end() || *pi != *bi) return false;
    }
    return true;
}

}  // namespace

bool at_or_under(const fs::path& path, const fs::path& base) { return key_at_or_under(path_key(path), path_key(base)); }

// ---------------------------------------------------------------------------
// The shared engine as the worker's gate

namespace {

// The held engine lock and the cycle's operations on the real engine.
class LockedEngine final : public EngineSession {
public:
    explicit LockedEngine(Poisonable<Engine>::Guard guard) : guard_(std::move(guard)) {}

    Result<std::vector<WatchedGame>> games() override {
        auto games = guard_->games();
        if (!games) return fail(std::move(games.error()));
        std::vector<WatchedGame> watched;
        watched.reserve(games->size());
        for (auto& game : *games) watched.push_back({std::move(game.id), fs::path(game.path), game.watching});
        return watched;
    }
    Result<std::uint64_t> debounce_ms() override {
        auto settings = database::settings(guard_->db());
        if (!settings) return fail(std::move(settings.error()));
        return settings->debounce_ms;
    }
    Status refresh_processes() override { return guard_->refresh_processes(); }
    Result<std::optional<std::string>> capture_automatic(const std::string& game_id) override {
        auto snapshot = guard_->capture(game_id, "automatic", "");
        if (!snapshot) return fail(std::move(snapshot.error()));
        if (!snapshot->has_value()) return std::optional<std::string>();
        return std::optional<std::string>(std::move((*snapshot)->id));
    }
    Status apply_retention(const std::string& game_id) override {
        auto deleted = guard_->apply_retention(game_id);
        if (!deleted) return fail(std::move(deleted.error()));
        return {};
    }
    void record_error(const std::string& game_id, const std::string& message) override {
        guard_->record_error(game_id, message);
    }

private:
    Poisonable<Engine>::Guard guard_;
};

class SharedEngineGate final : public EngineGate {
public:
    explicit SharedEngineGate(SharedEngine engine) : engine_(std::move(engine)) {}
    std::unique_ptr<EngineSession> acquire() override {
        auto guard = engine_->lock();
        if (!guard) return nullptr;
        return std::make_unique<LockedEngine>(std::move(*guard));
    }

private:
    SharedEngine engine_;
};

}  // namespace

std::shared_ptr<EngineGate> engine_gate(SharedEngine engine) {
    return std::make_shared<SharedEngineGate>(std::move(engine));
}

// ---------------------------------------------------------------------------
// Worker

Worker::Worker(std::shared_ptr<EngineGate> gate, Callback callback, std::shared_ptr<std::atomic<bool>> stop,
               WorkerOptions options)
    : gate_(std::move(gate)),
      callback_(std::move(callback)),
      stop_(std::move(stop)),
      options_(std::move(options)),
      queue_(std::make_shared<EventQueue>()),
      rescan_(std::make_shared<std::atomic<bool>>(false)) {
    auto sender = std::make_shared<EventSender>(queue_);
    file_watcher_ = options_.make_watcher([sender, rescan = rescan_](os::FsItem item) {
        forward_event(*sender, *rescan, std::move(item));
    });
    // The first cycle resynchronises.
    last_resync_ = options_.now() - std::chrono::seconds(60);
}

Worker::~Worker() {
    // The watcher's thread is gone before the receiving end closes.
    file_watcher_.reset();
    queue_->close_receiver();
}

void Worker::deliver(std::vector<WatchMessage>& outbox) {
    for (auto& message : outbox) callback_(std::move(message));
    outbox.clear();
}

Worker::Next Worker::run_cycle() {
    std::vector<WatchMessage> outbox;

    // 1. Events.
    auto changed_paths = take_events(outbox);
    if (!changed_paths) return Next::End;

    // 2. Resynchronise once a minute, or when an event was lost.
    const bool resync = resync_due();

    // 3. The engine lock, for all of the cycle's engine work.
    std::unique_ptr<EngineSession> session = gate_->acquire();
    if (!session) {
        callback_(WatchMessage::error(kWorkerLockFailed));
        return Next::End;
    }

    // 4. Games.
    auto games = session->games();
    if (!games) {
        session.reset();
        callback_(WatchMessage::error(games.error().message()));
        return stop_requested() ? Next::End : Next::Continue;
    }

    // 5., 6. The watches the monitored games need, and which games are due.
    const WantedWatches wanted = plan_watches(*games, *changed_paths, resync);
    // 7., 8. Stale watches go, new ones come.
    drop_stale_watches(wanted, *changed_paths, resync);
    add_watches(wanted, *games, *session, outbox);

    // 9. Resynchronisation: the running flags.
    if (resync) refresh_running(*session, outbox);

    // 10., 11., 12. Capture the games whose folder has been quiet long enough.
    capture_due(due_games(*session), *session, outbox);

    // 13. Release the lock; 14. only then report, since the callback may
    // take the engine lock itself.
    session.reset();
    deliver(outbox);

    // 15.
    return stop_requested() ? Next::End : Next::Continue;
}

std::optional<std::vector<fs::path>> Worker::take_events(std::vector<WatchMessage>& outbox) {
    // Wait briefly for one, then take what is there, bounded.
    auto first = queue_->receive_for(options_.event_wait);
    if (first.disconnected) return std::nullopt;
    std::vector<os::FsItem> items;
    if (first.item) {
        items.push_back(std::move(*first.item));
        while (items.size() <= EventQueue::kCapacity) {
            auto more = queue_->try_receive();
            if (!more) break;
            items.push_back(std::move(*more));
        }
    }
    std::vector<fs::path> changed_paths;
    for (auto& item : items) {
        if (auto* error = std::get_if<os::FsWatchError>(&item)) {
            outbox.push_back(WatchMessage::error("Filesystem watcher: " + error->text));
        } else {
            auto& event = std::get<os::FsEvent>(item);
            if (event.kind == os::FsEventKind::Access) continue;
            for (auto& p : event.paths) changed_paths.push_back(path_key(p));
        }
    }
    return changed_paths;
}

bool Worker::resync_due() {
    // A lost event seen during a timed resynchronisation is left for the
    // next cycle.
    bool resync = std::chrono::duration_cast<std::chrono::seconds>(elapsed(last_resync_, options_.now())) > kResyncAfter;
    if (!resync) resync = rescan_->exchange(false);
    return resync;
}

Worker::WantedWatches Worker::plan_watches(const std::vector<WatchedGame>& games,
                                           const std::vector<fs::path>& changed_paths, bool resync) {
    // Monitored games; pending entries of others go.
    std::set<std::string> monitored;
    for (const auto& game : games) {
        if (game.watching) monitored.insert(game.id);
    }
    std::erase_if(pending_, [&](const auto& entry) { return !monitored.contains(entry.first); });

    // The watches they need, and which of them are now due.
    WantedWatches wanted;
    for (const auto& game : games) {
        if (!game.watching) continue;
        const fs::path path = path_key(game.path);
        if (is_existing_dir(path)) wanted[path] = true;
        if (path.has_relative_path()) {
            const fs::path parent = path.parent_path();
            if (!parent.empty() && is_existing_dir(parent)) wanted.try_emplace(parent, false);
        }
        // Both sides are keys already (path_key gives a key unchanged).
        const bool touched =
            std::ranges::any_of(changed_paths, [&](const fs::path& p) { return key_at_or_under(p, path); });
        if (!last_watching_.contains(game.id) || touched) {
            pending_[game.id] = options_.now();
        }
        if (resync) pending_.try_emplace(game.id, options_.now());
    }
    last_watching_ = std::move(monitored);
    return wanted;
}

void Worker::drop_stale_watches(const WantedWatches& wanted, const std::vector<fs::path>& changed_paths,
                                bool resync) {
    // A resynchronisation renews them all, and an event on a watched path
    // itself (the folder replaced) renews that watch.
    for (auto it = watched_.begin(); it != watched_.end();) {
        const auto want = wanted.find(it->first);
        const bool stale = want == wanted.end() || want->second != it->second || resync ||
                           std::ranges::find(changed_paths, it->first) != changed_paths.end();
        if (stale) {
            (void)file_watcher_->unwatch(it->first);  // a failed unwatch changes nothing
            it = watched_.erase(it);
        } else {
            ++it;
        }
    }
}

void Worker::add_watches(const WantedWatches& wanted, const std::vector<WatchedGame>& games, EngineSession& session,
                         std::vector<WatchMessage>& outbox) {
    // A failing path stays unwatched, so every cycle tries again; the failure
    // is recorded on every game at or under the path and reported when it
    // starts and when its text changes, not at each retry.
    std::erase_if(watch_failures_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    for (const auto& [path, recursive] : wanted) {
        if (watched_.contains(path)) continue;
        const auto mode = recursive ? os::WatchMode::Recursive : os::WatchMode::NonRecursive;
        if (auto status = file_watcher_->watch(path, mode); status) {
            watched_[path] = recursive;
            watch_failures_.erase(path);
        } else {
            const std::string message =
                "Cannot monitor " + utf8::path_text(path) + ": " + status.error().user_text() + ". Periodic capture will retry.";
            auto [known, is_new] = watch_failures_.try_emplace(path, message);
            if (!is_new && known->second == message) continue;
            known->second = message;
            for (const auto& game : games) {
                if (at_or_under(game.path, path)) session.record_error(game.id, message);
            }
            outbox.push_back(WatchMessage::error(message));
        }
    }
}

void Worker::refresh_running(EngineSession& session, std::vector<WatchMessage>& outbox) {
    if (auto status = session.refresh_processes(); !status) {
        outbox.push_back(WatchMessage::error(status.error().message()));
    }
    last_resync_ = options_.now();
}

std::vector<std::string> Worker::due_games(EngineSession& session) {
    // The debounce interval.
    std::uint64_t debounce_ms = kDefaultDebounceMs;
    if (auto ms = session.debounce_ms()) debounce_ms = *ms;
    const auto interval = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::min<std::uint64_t>(debounce_ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))));

    // Games whose folder has been quiet long enough.
    std::vector<std::string> due;
    for (const auto& [id, since] : pending_) {
        if (elapsed(since, options_.now()) >= interval) due.push_back(id);
    }
    return due;
}

void Worker::capture_due(const std::vector<std::string>& due, EngineSession& session,
                         std::vector<WatchMessage>& outbox) {
    // Capture each, then retention for a new snapshot.
    for (const auto& id : due) {
        pending_.erase(id);
        auto captured = session.capture_automatic(id);
        if (!captured) {
            const std::string text = captured.error().user_text();
            session.record_error(id, text);
            outbox.push_back(WatchMessage::error(text));
            continue;
        }
        if (!captured->has_value()) continue;  // unchanged: nothing stored, nothing to say
        if (auto pruned = session.apply_retention(id); !pruned) {
            const std::string text = pruned.error().message();
            session.record_error(id, text);
            outbox.push_back(WatchMessage::error(text));
        }
        outbox.push_back(WatchMessage::captured(**captured));
    }
}

void run_worker(std::shared_ptr<EngineGate> gate, Callback callback, std::shared_ptr<std::atomic<bool>> stop,
                WorkerOptions options) {
    try {
        Worker worker(std::move(gate), std::move(callback), std::move(stop), std::move(options));
        if (worker.stop_requested()) return;
        while (worker.run_cycle() == Worker::Next::Continue) {
        }
    } catch (...) {
        // A failure inside a cycle ends the worker like any other end; a
        // failure while the engine lock was held has poisoned that lock.
    }
}

// ---------------------------------------------------------------------------
// Service

Result<WatchService> WatchService::start(SharedEngine engine, Callback callback) {
    return start(engine_gate(std::move(engine)), std::move(callback));
}

Result<WatchService> WatchService::start(std::shared_ptr<EngineGate> gate, Callback callback, WorkerOptions options) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread worker(run_worker, std::move(gate), std::move(callback), stop, std::move(options));
        return WatchService(std::move(stop), std::move(worker));
    } catch (const std::system_error& e) {
        return fail(Error("Cannot start the folder watcher", Error(e.code().message())));
    }
}

WatchService::~WatchService() {
    if (stop_) stop_->store(true);
    if (worker_.joinable()) worker_.join();
}

}  // namespace kestrove::watcher
