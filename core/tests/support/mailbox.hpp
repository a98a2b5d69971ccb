#pragma once

// Collects what a background thread hands to a callback, for a test to wait
// on: the items of a file watcher, the messages of the watch service.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrove::testing {

template <class Item>
class Mailbox {
public:
    // The callback to give the code under test; any thread may call it, as
    // long as the mailbox outlives the calls.
    std::function<void(Item)> sink() {
        return [this](Item item) {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
            arrived_.notify_all();
        };
    }

    // Waits up to `patience` until `ready(items)` holds, then, under the
    // same lock, calls `take(items, held)` with whether it held; `take` may
    // remove what it consumed. Gives whether `ready` held.
    template <class Ready, class Take>
    bool wait(std::chrono::milliseconds patience, Ready ready, Take take) {
        std::unique_lock lock(mutex_);
        const bool held = arrived_.wait_for(lock, patience, [&] { return ready(std::as_const(items_)); });
        take(items_, held);
        return held;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Item> items_;
};

}  // namespace kestrove::testing
