#pragma once

// Work the shell runs off the main thread: tray and shortcut actions, and
// the folder watcher's reports, with the events and notifications that tell
// the user about them.

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/request.hpp"
#include "app/services.hpp"
#include "core/watcher.hpp"

namespace kestrove {

// Starts one tray or shortcut action on a new, detached thread running
// `quick_action_worker`, and returns at once. Nobody waits for the thread.
void run_quick_action(const AppHandle& app, Request request);

// The body of a quick-action thread, run to its end on the calling thread:
// locks the engine (waiting as long as it takes), runs the request, releases
// the lock and sends the notifications the request asked for; after a
// failure writes "Kestrove: {text}" to standard error, emits "engine-error"
// and shows the main window; in every case then refreshes the tray and emits
// "library-changed". The reply is dropped.
// Never throws.
void quick_action_worker(const AppHandle& app, Request request);

// Sends "engine-error" with the message as a JSON string; a failure to send
// is ignored.
void emit_engine_error(const AppHandle& app, std::string_view message);

// The bodies of the notifications: a capture request's ("Checkpoint" or, for
// kind "panic", "Panic snapshot", then " created for {name}.") and a new
// automatic snapshot's ("Snapshot created for {name}.").
std::string capture_notification(std::string_view kind, std::string_view game_name);
std::string snapshot_notification(std::string_view game_name);

// Shows a notification titled "Kestrove" with `body`. One that cannot be
// shown only writes "Notification failed: {cause}" to standard error.
// Called with no engine lock held.
void show_notification(const AppHandle& app, std::string_view body);
// Shows each of `bodies` in turn: the notifications a request asked for
// while it held the engine (see `handle_request`).
void show_notifications(const AppHandle& app, const std::vector<std::string>& bodies);

// The shell's callback for the folder watcher; runs on the watcher's worker
// thread, which holds no engine lock while calling it.
void on_watch_message(const AppHandle& app, watcher::WatchMessage message);

}  // namespace kestrove
