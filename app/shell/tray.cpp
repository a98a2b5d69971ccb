#include "app/shell/tray.hpp"

#include <gdk/gdkx.h>

// Xlib's macro of the same name would shadow ours.
#undef Status

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/shell/config.hpp"
#include "app/shell/window.hpp"

namespace kestrove::shell {

namespace {

// A system tray (the XEmbed kind) owns this selection on the X screen.
bool x11_system_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(xdisplay));
    return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

}  // namespace

Tray::Tray(std::function<void(std::string_view id)> on_item) : on_item_(std::move(on_item)) {}

Status Tray::build() {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("kestrove-tray-XXXXXX", &error);
    if (dir == nullptr) {
        Error failure("Cannot build the tray icon", Error(error->message));
        g_error_free(error);
        return fail(failure);
    }
    icon_dir_ = dir;
    g_free(dir);

    GtkWidget* menu = gtk_menu_new();
    status_item_ = gtk_menu_item_new_with_label(std::string(kInitialStatusItem).c_str());
    gtk_widget_set_sensitive(status_item_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), status_item_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    static constexpr std::pair<const char*, const char*> kItems[] = {
        {"checkpoint", "Create Checkpoint"}, {"panic", "Panic Save"}, {"pause", "Pause / Resume Monitoring"},
        {"open", "Open Kestrove"},           {"quit", "Quit"},
    };
    for (const auto& [id, text] : kItems) {
        GtkWidget* entry = gtk_menu_item_new_with_label(text);
        g_object_set_data(G_OBJECT(entry), "kestrove-id", const_cast<char*>(id));
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                             const auto* chosen =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "kestrove-id"));
                             static_cast<Tray*>(data)->on_item_(chosen);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    indicator_ = app_indicator_new("kestrove", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("Cannot build the tray icon");
    set_icon(std::nullopt);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_title(indicator_, std::string(kInitialTooltip).c_str());
    // The indicator reports whether a status notifier host took the icon:
    // at first, and again whenever the host comes or goes.
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                         static_cast<Tray*>(data)->connected_ = connected != FALSE;
                     }),
                     this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void Tray::set_icon(const std::optional<Rgba>& dot) {
    if (indicator_ == nullptr) return;
    const WindowIcon icon = default_window_icon();
    if (icon.rgba.empty()) return;
    const std::vector<std::uint8_t> pixels = tray_icon_pixels(icon.rgba, icon.width, icon.height, dot);
    GdkPixbuf* pixbuf = rgba_pixbuf(pixels, icon.width, icon.height);
    if (pixbuf == nullptr) return;
    // A new file name makes the indicator host load the new image.
    const std::string previous = icon_dir_ + "/tray-" + std::to_string(icon_generation_) + ".png";
    const std::string next = icon_dir_ + "/tray-" + std::to_string(++icon_generation_) + ".png";
    if (gdk_pixbuf_save(pixbuf, next.c_str(), "png", nullptr, nullptr)) {
        app_indicator_set_icon_full(indicator_, next.c_str(), "Kestrove");
        std::remove(previous.c_str());
    }
    g_object_unref(pixbuf);
}

void Tray::remove() {
    if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (!icon_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(icon_dir_, ec);
    }
}

bool Tray::shown() const {
    if (indicator_ == nullptr) return false;
    return connected_ || x11_system_tray_present();
}

void Tray::set_tooltip(const std::string& text) {
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
}

void Tray::set_status_item(const std::string& text) {
    if (status_item_ != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), text.c_str());
}

}  // namespace kestrove::shell
