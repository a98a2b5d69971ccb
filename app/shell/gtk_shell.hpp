#pragma once

// The desktop shell over GTK 3: the main window with its web view and menu
// bar, the tray indicator, the global shortcuts, notifications and launch
// at login. Everything here runs on the GTK main thread unless a comment
// says otherwise; calls from other threads are carried over to it.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/shell/actions.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/notifications.hpp"
#include "app/shell/shortcuts.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/tray_status.hpp"
#include "app/shell/window.hpp"
#include "core/watcher.hpp"

namespace kestrove::shell {

// Runs `work` on the main thread without waiting for it.
void post_to_main(std::function<void()> work);
// Runs `work` at once on the main thread, else posts it there without
// waiting for it.
void run_or_post_to_main(std::function<void()> work);
// Runs `work` on the main thread and waits until it has run.
void run_on_main(std::function<void()> work);

// The open and save dialogs of the page, as native file choosers, and the
// recent-files list they show and add to.
class GtkDialogs final : public Dialogs {
public:
    void set_parent(GtkWindow* parent) { parent_ = parent; }
    void choose(const DialogOptions& options, DialogDone done) override;
    void change_recent(const RecentChange& change) override;

private:
    // Main thread: removes the entries of `late_drops_` that are listed.
    void drop_listed();

    GtkWindow* parent_ = nullptr;
    // Main thread: chosen names whose entry was not on the list yet when it
    // was to go, taken off once it shows up.
    std::vector<std::string> late_drops_;
    bool watching_recent_ = false;
};

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
public:
    explicit GtkShell(WindowOptions options = {});

    // --- Main thread, before setup ---
    // Builds the window "main" with its web view and menu bar and shows it.
    void create_main_window();
    // The main window, or null once it has been destroyed.
    GtkWindow* window() const { return window_ ? window_->gtk_window() : nullptr; }

    // --- Setup steps (main thread) ---
    void set_app(AppHandle app);
    // Grabs the three global shortcuts; for each that fails, writes its line
    // to standard error and adds its warning to the preferences' warnings,
    // which the library reply shows.
    void register_shortcuts();
    Status build_tray();
    // Ends the event loop: the caller then removes the tray and exits.
    void quit();
    void remove_tray();

    // --- Shell, any thread ---
    Status notify(std::string_view title, std::string_view body) override;
    Status enable_launch_at_login() override;
    Status disable_launch_at_login() override;
    void refresh_tray_status() override;
    void set_tray_tooltip(std::string_view text) override;
    void emit(std::string_view event, const json::Value& payload) override;
    void show_main_window() override;

private:
    void on_global_shortcut(const Shortcut& shortcut, KeyState state);
    void on_tray_menu_event(std::string_view id);
    void perform(ShellAction action);
    WindowExit close_now() const;
    // The tray icon "main", or null before it is built.
    AppIndicator* main_tray() const { return tray_.main_tray(); }

    std::unique_ptr<WorkerPool> pool_;
    GtkDialogs dialogs_;
    std::unique_ptr<BridgeRouter> router_;
    std::optional<AppHandle> app_;  // set once by setup, then read-only

    WindowOptions window_options_;
    std::shared_ptr<MainWindow> window_;
    Tray tray_;
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    DesktopNotifications notifications_;
};

}  // namespace kestrove::shell
