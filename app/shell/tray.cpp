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

// Where no status notifier watcher takes the icon, the indicator falls back
// to a GTK status icon in the X system tray. The library's own fallback
// renames that icon after GTK has already embedded and realised it, which
// makes GTK hide, unrealise and show the icon window again, and GDK then
// fails an assertion (an unbalanced update thaw) at every start. This
// fallback builds the same icon without the rename: GTK names the icon
// window after the program already.
struct FallbackIndicator {
    AppIndicator parent;
};
struct FallbackIndicatorClass {
    AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the X system tray's icon

void update_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_PASSIVE) {
        gtk_status_icon_set_visible(icon, FALSE);
        return;
    }
    const gchar* image = app_indicator_get_icon(indicator);
    if (image != nullptr && g_path_is_absolute(image)) gtk_status_icon_set_from_file(icon, image);
    else if (image != nullptr && *image != '\0') gtk_status_icon_set_from_icon_name(icon, image);
    gtk_status_icon_set_visible(icon, TRUE);
}

void pop_up_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data));
    if (menu != nullptr) gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

GtkStatusIcon* fall_back(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
    const auto update = +[](AppIndicator* self, gpointer data) { update_status_icon(self, GTK_STATUS_ICON(data)); };
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(update), icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS,
                     G_CALLBACK(+[](AppIndicator* self, const gchar*, gpointer data) {
                         update_status_icon(self, GTK_STATUS_ICON(data));
                     }),
                     icon);
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* activated, gpointer data) {
                         pop_up_menu(activated, 1, gtk_get_current_event_time(), data);
                     }),
                     indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(pop_up_menu), indicator);
    update_status_icon(indicator, icon);
    return icon;
}

void unfall_back(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(indicator, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(FallbackIndicator, fallback_indicator, APP_INDICATOR_TYPE)

void fallback_indicator_class_init(FallbackIndicatorClass* type) {
    type->parent_class.fallback = fall_back;
    type->parent_class.unfallback = unfall_back;
}

void fallback_indicator_init(FallbackIndicator*) {}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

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
    gtk_style_context_add_class(gtk_widget_get_style_context(menu), std::string(kMenuClass).c_str());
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

    indicator_ = APP_INDICATOR(g_object_new(fallback_indicator_get_type(), "id", "kestrove", "category",
                                            "ApplicationStatus", "icon-name", "", nullptr));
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
    follow_watcher();
    return {};
}

// A watcher on the bus takes the icon even when no host shows items: only
// its IsStatusNotifierHostRegistered tells. It is read when the watcher
// appears and again on each of its host signals and property changes.
void Tray::follow_watcher() {
    watcher_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
            static_cast<Tray*>(data)->on_watcher(bus, true);
        },
        [](GDBusConnection* bus, const gchar*, gpointer data) { static_cast<Tray*>(data)->on_watcher(bus, false); },
        this, nullptr);
}

void Tray::on_watcher(GDBusConnection* bus, bool present) {
    host_registered_ = false;
    if (reading_ != nullptr) {
        g_cancellable_cancel(reading_);
        g_clear_object(&reading_);
    }
    if (bus_ != nullptr) {
        g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
        g_dbus_connection_signal_unsubscribe(bus_, property_signals_);
        g_clear_object(&bus_);
        host_signals_ = property_signals_ = 0;
    }
    if (!present || bus == nullptr) return;
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    const auto reread = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            gpointer data) { static_cast<Tray*>(data)->read_host_registered(); };
    // StatusNotifierHostRegistered and, where a watcher sends it,
    // StatusNotifierHostUnregistered.
    host_signals_ = g_dbus_connection_signal_subscribe(bus_, kWatcherName, kWatcherName, nullptr, kWatcherPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, reread, this, nullptr);
    property_signals_ =
        g_dbus_connection_signal_subscribe(bus_, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                           kWatcherPath, kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
                                           reread, this, nullptr);
    read_host_registered();
}

void Tray::read_host_registered() {
    if (bus_ == nullptr) return;
    if (reading_ != nullptr) {
        g_cancellable_cancel(reading_);
        g_object_unref(reading_);
    }
    reading_ = g_cancellable_new();
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, reading_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (answer == nullptr) return;  // cancelled (the tray may be gone), or no answer: nothing known
            auto* self = static_cast<Tray*>(data);
            GVariant* value = nullptr;
            g_variant_get(answer, "(v)", &value);
            self->host_registered_ =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
            g_variant_unref(value);
            g_variant_unref(answer);
        },
        this);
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
    if (host_registered_) return true;
    // The indicator shows its fallback icon only while no watcher took it.
    return !connected_ && x11_system_tray_present();
}

void Tray::set_tooltip(const std::string& text) {
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
}

void Tray::set_status_item(const std::string& text) {
    if (status_item_ != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), text.c_str());
}

}  // namespace kestrove::shell
