#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/os/file_watcher.hpp"
#include "core/shared_engine.hpp"

// The folder watcher: one background thread that keeps the save folders of
// the monitored games watched, waits until a changed folder has been quiet
// for the debounce interval, captures an automatic snapshot of it and
// applies the game's retention, resynchronises once a minute and hands what
// happened to the desktop shell, always after releasing the engine lock.
namespace kestrove::watcher {

// One report of the worker to the shell; the callback owns it.
struct WatchMessage {
    // An automatic capture stored a new snapshot; retention already ran.
    struct Captured {
        std::string snapshot_id;
        bool operator==(const Captured&) const = default;
    };
    // Something failed; `text` is complete and shown unchanged.
    struct Error {
        std::string text;
        bool operator==(const Error&) const = default;
    };

    std::variant<Captured, Error> value;

    static WatchMessage captured(std::string snapshot_id) { return {Captured{std::move(snapshot_id)}}; }
    static WatchMessage error(std::string text) { return {Error{std::move(text)}}; }
    bool operator==(const WatchMessage&) const = default;
};

using Callback = std::function<void(WatchMessage)>;

// ---------------------------------------------------------------------------
// Event intake

// A bounded first-in, first-out queue of the file watcher's items between
// one sending thread and the worker. All slots are allocated up front;
// sending never waits and allocates nothing.
class EventQueue {
public:
    static constexpr std::size_t kCapacity = 4096;

    EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Places the item, or fails at once (item untouched) when the queue is
    // full or its receiving end is gone. One sending thread at a time.
    bool try_send(os::FsItem& item);

    // Takes the oldest item without waiting.
    std::optional<os::FsItem> try_receive();

    struct Received {
        std::optional<os::FsItem> item;
        // Set when the queue is empty and no sending end is left.
        bool disconnected = false;
    };
    // Waits up to `timeout` for one item.
    Received receive_for(std::chrono::milliseconds timeout);

    void close_sender() noexcept;
    void close_receiver() noexcept;

private:
    std::vector<std::optional<os::FsItem>> slots_;
    // Items [head_, tail_) are filled; the receiver moves head_, the sender tail_.
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    std::atomic<bool> sender_closed_{false};
    std::atomic<bool> receiver_closed_{false};
    os::Wakeup wakeup_;
};

// The sending end of an event queue; the queue learns that no sender is
// left when the last owner of this object lets it go.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    ~EventSender() { queue_->close_sender(); }
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    bool try_send(os::FsItem& item) { return queue_->try_send(item); }

private:
    std::shared_ptr<EventQueue> queue_;
};

// The file watcher's event handler: places the item in the queue without
// waiting; when that fails, or the system reports lost events, it drops the
// item and sets `rescan` so that the worker resynchronises. Never touches
// the engine.
void forward_event(EventSender& sender, std::atomic<bool>& rescan, os::FsItem item);

// ---------------------------------------------------------------------------
// What a cycle needs of the engine

// A game as the worker sees it.
struct WatchedGame {
    std::string id;
    std::filesystem::path path;
    bool watching = false;
};

// The engine operations of one cycle. An object of this type is the held
// engine lock: the lock is released when the object goes away.
class EngineSession {
public:
    virtual ~EngineSession() = default;
    virtual Result<std::vector<WatchedGame>> games() = 0;
    // The "debounceMs" setting.
    virtual Result<std::uint64_t> debounce_ms() = 0;
    virtual Status refresh_processes() = 0;
    // An "automatic" capture with an empty label: the new snapshot's id, or
    // nothing when the content is unchanged.
    virtual Result<std::optional<std::string>> capture_automatic(const std::string& game_id) = 0;
    virtual Status apply_retention(const std::string& game_id) = 0;
    // Stores `message` as the game's error; reports no failure.
    virtual void record_error(const std::string& game_id, const std::string& message) = 0;
};

// The worker's way to the shared engine.
class EngineGate {
public:
    virtual ~EngineGate() = default;
    // Waits for the engine lock as long as it takes; null when the lock is
    // poisoned (it is then released again).
    virtual std::unique_ptr<EngineSession> acquire() = 0;
};

// The gate over the process's shared engine.
std::shared_ptr<EngineGate> engine_gate(SharedEngine engine);

// ---------------------------------------------------------------------------
// The worker

using Clock = std::chrono::steady_clock;

struct WorkerOptions {
    // A monotonic clock; the default does not advance while the machine sleeps.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // How long a cycle waits for the first file-system event.
    std::chrono::milliseconds event_wait{250};
    // Builds the file watcher around the worker's event handler.
    os::FileWatcherFactory make_watcher = os::make_inotify_watcher;
};

// Paths are compared by their components, not as texts: "/a/b/" equals
// "/a/b", and "/a/bc" does not lie under "/a/b".
std::filesystem::path path_key(const std::filesystem::path& path);
bool at_or_under(const std::filesystem::path& path, const std::filesystem::path& base);

// The worker's state between cycles and one cycle at a time. Building it
// prepares the event intake (queue, rescan flag, file watcher).
class Worker {
public:
    Worker(std::shared_ptr<EngineGate> gate, Callback callback,
           std::shared_ptr<std::atomic<bool>> stop, WorkerOptions options = {});
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    enum class Next { Continue, End };
    // Runs one cycle; End when the worker must end (stop asked, engine lock
    // poisoned, no event sender left).
    Next run_cycle();

    bool stop_requested() const { return stop_->load(); }
    // The flag the event handler sets when an event was lost.
    const std::atomic<bool>& rescan() const { return *rescan_; }

private:
    using WantedWatches = std::map<std::filesystem::path, bool>;  // path -> recursive

    // The steps of a cycle, in their order.
    // The changed paths of the events waiting; none when no sender is left.
    std::optional<std::vector<std::filesystem::path>> take_events(std::vector<WatchMessage>& outbox);
    bool resync_due();
    // Marks the monitored games that are due and gives the watches they need.
    WantedWatches plan_watches(const std::vector<WatchedGame>& games,
                               const std::vector<std::filesystem::path>& changed_paths, bool resync);
    void drop_stale_watches(const WantedWatches& wanted, const std::vector<std::filesystem::path>& changed_paths,
                            bool resync);
    void add_watches(const WantedWatches& wanted, const std::vector<WatchedGame>& games, EngineSession& session,
                     std::vector<WatchMessage>& outbox);
    void refresh_running(EngineSession& session, std::vector<WatchMessage>& outbox);
    std::vector<std::string> due_games(EngineSession& session);
    void capture_due(const std::vector<std::string>& due, EngineSession& session, std::vector<WatchMessage>& outbox);
    void deliver(std::vector<WatchMessage>& outbox);

    std::shared_ptr<EngineGate> gate_;
    Callback callback_;
    std::shared_ptr<std::atomic<bool>> stop_;
    WorkerOptions options_;

    // Declared before the watcher: the watcher, and with it its thread and
    // handler, goes first, so the handler never meets a missing queue.
    std::shared_ptr<EventQueue> queue_;
    std::shared_ptr<std::atomic<bool>> rescan_;
    std::unique_ptr<os::FileWatcher> file_watcher_;

    std::map<std::filesystem::path, bool> watched_;  // path -> recursive
    // Paths whose watch is failing -> the failure's text as last reported.
    std::map<std::filesystem::path, std::string> watch_failures_;
    std::map<std::string, Clock::time_point> pending_;
    std::set<std::string> last_watching_;
    Clock::time_point last_resync_;
};

// The watcher thread's body: prepares the intake and runs cycles until the
// worker ends. Nothing escapes it, exceptions included.
void run_worker(std::shared_ptr<EngineGate> gate, Callback callback,
                std::shared_ptr<std::atomic<bool>> stop, WorkerOptions options = {});

// ---------------------------------------------------------------------------
// The service

// Owns the watcher thread. Dropping the service asks the worker to stop and
// waits for it: the worker ends at the end of its current cycle.
class WatchService {
public:
    // Starts the worker over the shared engine; `callback` runs on the
    // worker thread, never while the worker holds the engine lock. Fails
    // only when the system cannot create the thread.
    static Result<WatchService> start(SharedEngine engine, Callback callback);
    static Result<WatchService> start(std::shared_ptr<EngineGate> gate, Callback callback,
                                      WorkerOptions options = {});

    WatchService(WatchService&& other) noexcept = default;
    WatchService& operator=(WatchService&&) = delete;
    ~WatchService();

private:
    WatchService(std::shared_ptr<std::atomic<bool>> stop, std::thread worker)
        : stop_(std::move(stop)), worker_(std::move(worker)) {}

    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread worker_;
};

}  // namespace kestrove::watcher
