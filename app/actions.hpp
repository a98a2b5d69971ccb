#pragma once

// Work the shell runs off the main thread: tray and shortcut actions, and
// the folder watcher's reports.

#include <thread>

#include "app/request.hpp"
#include "app/services.hpp"
#include "core/watcher.hpp"

namespace kestrove {

// Runs one tray or shortcut action to its end on the calling thread: locks
// the engine (waiting as long as it takes), runs the request, releases the
// lock; after a failure writes "Kestrove: {text}" to standard error, emits
// "engine-error" and shows the main window; in every case then refreshes the
// tray and emits "library-changed". The reply is dropped. Never throws.
void run_quick_action(Request request, const AppHandle& app);

// Starts `run_quick_action` on a new, detached thread.
void quick_action_worker(Request request, AppHandle app);

// The shell's callback for the folder watcher; runs on the watcher's worker
// thread, which holds no engine lock while calling it.
void on_watch_message(const AppHandle& app, watcher::WatchMessage message);

}  // namespace kestrove
