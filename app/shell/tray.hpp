#pragma once

// The tray icon "main" with its menu: built once by setup, it serves the
// shell's `refresh_tray_status` and `set_tray_tooltip`, and tells the
// window whether a tray host shows it (without one, hiding the window would
// leave no way back to it). Everything here runs on the GTK main thread.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/tray_status.hpp"
#include "core/error.hpp"

namespace kestrove::shell {

class Tray {
public:
    // `on_item` gets the id of each chosen menu item.
    explicit Tray(std::function<void(std::string_view id)> on_item);

    Status build();
    // At quit: the icon goes, and its image files with it.
    void remove();

    // The tray icon "main", or null before it is built.
    AppIndicator* main_tray() const { return indicator_; }
    // Whether a tray host shows the icon now: the status notifier watcher
    // that took the icon has a host registered, or, while no watcher took
    // it, a system tray on the X screen shows the indicator's fallback icon.
    // A watcher alone shows nothing.
    bool shown() const;

    void set_tooltip(const std::string& text);
    void set_status_item(const std::string& text);
    // The default window icon, with the status dot when one is given.
    void set_icon(const std::optional<Rgba>& dot);

private:
    std::function<void(std::string_view)> on_item_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* status_item_ = nullptr;
    std::string icon_dir_;
    unsigned icon_generation_ = 0;
    bool connected_ = false;
    // The watcher's IsStatusNotifierHostRegistered, followed while the
    // watcher is on the session bus.
    bool host_registered_ = false;
    GDBusConnection* bus_ = nullptr;
    guint watcher_watch_ = 0;
    guint host_signals_ = 0;
    guint property_signals_ = 0;
    GCancellable* reading_ = nullptr;

    void follow_watcher();
    void on_watcher(GDBusConnection* bus, bool present);
    void read_host_registered();
};

}  // namespace kestrove::shell
