#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrove {

class Engine;

// A value behind a mutex that remembers when a holder failed inside.
//
// A holder that leaves through an exception, or calls Guard::poison(),
// poisons the lock: from then on lock() gives Poisoned and try_lock() gives
// nothing, for every thread and for the rest of the run, because the value
// may have been left half-changed.
template <class T>
class Poisonable {
public:
    struct Poisoned {};

    template <class... Args>
    explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // The held lock and access to the value; releases the lock when it goes
    // away, poisoning it first when that happens during stack unwinding.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

        // Marks the lock poisoned: the holder failed and the value cannot be
        // trusted any more. The lock is still released when the guard goes.
        void poison() noexcept { owner_->poisoned_.store(true); }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable* owner) noexcept
            : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        int exceptions_;
    };

    // Waits for the lock as long as it takes. A poisoned lock is released
    // again at once and gives Poisoned.
    std::expected<Guard, Poisoned> lock() {
        mutex_.lock();
        Guard guard(this);
        if (poisoned_.load()) return std::unexpected(Poisoned{});
        return guard;
    }

    // Takes the lock only when it is free and not poisoned; never waits.
    std::optional<Guard> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        Guard guard(this);
        if (poisoned_.load()) return std::nullopt;
        return std::optional<Guard>(std::move(guard));
    }

    bool is_poisoned() const noexcept { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// The process's one engine, shared by reference count between the request
// jobs, the folder watcher and the tray and shortcut workers. Every user
// holds the lock for one whole request, action or watcher cycle and calls
// engine operations only while holding it.
using SharedEngine = std::shared_ptr<Poisonable<Engine>>;

// What each user of the shared engine reports when its lock is poisoned.
inline constexpr const char* kRequestLockFailed = "Snapshot engine lock failed; restart Kestrove";
inline constexpr const char* kActionLockFailed = "Snapshot engine lock failed";
inline constexpr const char* kWorkerLockFailed = "Snapshot worker lock failed; restart the application";

}  // namespace kestrove
