/*
 * Keeps one process-wide table from names to actions behind a mutex; `on_hook` and `crash_at` fill
 * it, and `hook` looks a name up and runs what it finds.
 */
#include "core/os/hooks.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

namespace kestrove::os {

namespace {

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::function<void()>, std::less<>>& hooks() {
    static std::map<std::string, std::function<void()>, std::less<>> h;
    return h;
}

}  // namespace

void hook(std::string_view name) {
    std::function<void()> action;
    {
        std::lock_guard lock(hooks_mutex());
        auto& h = hooks();
        if (h.empty()) return;
        auto it = h.find(name);
        if (it == h.end()) return;
        // Copied so that it runs after the lock is released: an action that itself calls `on_hook`
        // would otherwise deadlock on this non-recursive mutex.
        action = it->second;
    }
    action();
}

void on_hook(std::string name, std::function<void()> action) {
    std::lock_guard lock(hooks_mutex());
    hooks()[std::move(name)] = std::move(action);
}

void crash_at(std::string name) {
    on_hook(std::move(name), [] { ::_exit(kCrashExitCode); });
}

void clear_hooks() {
    std::lock_guard lock(hooks_mutex());
    hooks().clear();
}

}  // namespace kestrove::os
