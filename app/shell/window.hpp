#pragma once

// The main window "main": a GTK window with the standard menu bar and the
// web view that shows the interface and carries the page's bridge calls.
// It serves the shell's `show_main_window` and `emit`. Everything here runs
// on the GTK main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/bridge.hpp"
#include "app/shell/window_policy.hpp"

namespace kestrove::shell {

struct WindowOptions {
    // Test use only: lets WebKitWebDriver drive the window's web view (the
    // end-to-end tests set it through the `--automation` option). Never set
    // in normal use: it opens the view to any automation client of the
    // session.
    bool automation = false;
};

// The style class of the application's menus (the menu bar's and the
// tray's): the window styles them in its dark colours.
inline constexpr std::string_view kMenuClass = "kestrove-menu";

// A pixbuf of an RGBA image (8 bits per channel, straight alpha, rows
// from the top), or null.
GdkPixbuf* rgba_pixbuf(std::span<const std::uint8_t> rgba, int width, int height);

class MainWindow : public std::enable_shared_from_this<MainWindow> {
public:
    struct Handlers {
        // What closing (close button, close key, Close Window) does now.
        std::function<WindowExit()> on_close;
        // What Hide in the application menu does now.
        std::function<WindowExit()> on_hide;
        // Quit in the application menu.
        std::function<void()> on_quit;
    };

    MainWindow(BridgeRouter& router, Handlers handlers, WindowOptions options);

    // Builds the window with its menu bar and web view, starts loading the
    // interface and shows the window.
    void create();
    // The GTK window, or null once it has been destroyed.
    GtkWindow* gtk_window() const { return window_ == nullptr ? nullptr : GTK_WINDOW(window_); }
    // Show, unminimize, focus, in that order: one call handles every state.
    // Does nothing once the window is gone.
    void show();
    // Calls one of the bridge's page functions.
    void call(const PageCall& call);

    // The standard menu's items.
    enum class MenuCommand : int;

private:
    void build_menu_bar(GtkWidget* box);
    void run_menu_command(MenuCommand command);
    void leave(WindowExit how);
    void on_script_message(const std::string& message);
    void enable_automation(WebKitWebContext* context);

    static void handle_menu_item(GtkMenuItem* item, gpointer self);
    static void handle_uri_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void handle_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean handle_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean handle_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self);
    static void handle_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    // The page's calls and their answers; an answer still on its way when
    // the window goes reaches nothing.
    PageChannel channel_;
    Handlers handlers_;
    WindowOptions options_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace kestrove::shell
