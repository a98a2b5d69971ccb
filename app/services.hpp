#pragma once

// What the request interface, the quick actions and the watcher callback
// use of the desktop shell: notifications, launch at login, the tray status,
// events to the web interface, the main window, and the shell's run-time
// state beside the engine. The GTK shell implements `Shell`; tests use fakes.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/reply.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/shared_engine.hpp"

namespace kestrove {

// The shell's run-time state beside the engine.
struct Preferences {
    // Collected at start-up (failed shortcut registrations); the "library"
    // request copies them under their lock, after the engine lock.
    Poisonable<std::vector<std::string>> warnings;
    // Taken from the settings at start-up and on every successful settings
    // save; read by the window-close handler. Written without a lock.
    std::atomic<bool> minimize_to_tray{true};
};

// The shell's services.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends a desktop notification and returns at once, waiting neither for
    // the user nor for the notification service. A failure known at once is
    // returned; one known later the shell writes to standard error itself,
    // as "Notification failed: " and the cause.
    virtual Status notify(std::string_view title, std::string_view body) = 0;
    // Registers or removes the application as a login item.
    virtual Status enable_launch_at_login() = 0;
    virtual Status disable_launch_at_login() = 0;
    // Rewrites the tray's tooltip, status dot and status item from the
    // library. Only tries the engine lock: skipped while the engine is busy
    // or its lock is poisoned. Never reports a failure.
    virtual void refresh_tray_status() = 0;
    // Sets the tray tooltip directly (a failure is ignored).
    virtual void set_tray_tooltip(std::string_view text) = 0;
    // Sends an event to the web interface (a failure is ignored).
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    // Brings the main window to the front.
    virtual void show_main_window() = 0;
};

// The state that setup registers once: the process's one engine behind its
// lock, shared by reference count with the folder watcher and the worker
// threads. Every user holds the lock for one whole request, action or
// watcher cycle.
struct AppState {
    SharedEngine engine;
    // What the "library" replies keep between requests (each snapshot
    // row's text); used only under the engine lock.
    std::shared_ptr<LibraryReplyCache> library_reply = std::make_shared<LibraryReplyCache>();
};

// The application handle: what a request, a quick action or the watcher
// callback is given to reach the shared state and the shell's services.
// Cheap to copy and usable from any thread.
struct AppHandle {
    std::shared_ptr<AppState> state;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<Shell> shell;
};

// The title of every notification.
inline constexpr std::string_view kNotificationTitle = "Kestrove";

}  // namespace kestrove
