#include "app/shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <utility>

#include "app/shell/config.hpp"

namespace kestrove::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

std::string cause_of(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

}  // namespace

void DesktopNotifications::write_failure(const std::string& cause) {
    std::fprintf(stderr, "Notification failed: %s\n", cause.c_str());
}

// Lives on the main loop: every member is touched on the main thread only.
struct DesktopNotifications::State : std::enable_shared_from_this<State> {
    struct Notification {
        std::string title;
        std::string body;
    };

    std::string app_name;
    int call_timeout_ms = kCallTimeoutMs;
    FailureReport report_failure;
    GDBusConnection* bus = nullptr;
    bool connecting = false;
    std::deque<Notification> waiting;  // for the bus connection
    int in_flight = 0;

    ~State() {
        if (bus != nullptr) g_object_unref(bus);
    }

    // Each asynchronous callback holds the state alive.
    gpointer hold() { return new std::shared_ptr<State>(shared_from_this()); }
    static std::shared_ptr<State> take(gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        return *held;
    }

    void send(Notification notification) {
        if (bus != nullptr && g_dbus_connection_is_closed(bus)) {
            g_object_unref(bus);
            bus = nullptr;
        }
        if (bus != nullptr) {
            call(notification);
            return;
        }
        if (waiting.size() >= kMaxWaiting) {
            report_failure("the session bus is not answering");
            return;
        }
        waiting.push_back(std::move(notification));
        if (connecting) return;
        connecting = true;
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::on_connected, hold());
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        auto self = take(data);
        self->connecting = false;
        GError* error = nullptr;
        self->bus = g_bus_get_finish(result, &error);
        std::deque<Notification> ready;
        ready.swap(self->waiting);
        if (self->bus == nullptr) {
            const std::string cause = cause_of(error);
            for (std::size_t i = 0; i < ready.size(); ++i) self->report_failure(cause);
            g_clear_error(&error);
            return;
        }
        // A lost session bus fails the notifications, never the application.
        g_dbus_connection_set_exit_on_close(self->bus, FALSE);
        for (const Notification& notification : ready) self->call(notification);
    }

    void call(const Notification& notification) {
        if (in_flight >= kMaxInFlight) {
            report_failure("the notification service is not answering");
            return;
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const std::string entry(kDesktopEntry);
        const std::string icon(kIconName);
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
        GVariant* arguments = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(),
                                            notification.title.c_str(), notification.body.c_str(), &actions, &hints,
                                            -1);
        ++in_flight;
        g_dbus_connection_call(bus, kService, kPath, kService, "Notify", arguments, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &State::on_answered, hold());
    }

    static void on_answered(GObject* source, GAsyncResult* result, gpointer data) {
        auto self = take(data);
        --self->in_flight;
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer != nullptr) {
            g_variant_unref(answer);
            return;
        }
        self->report_failure(cause_of(error));
        g_error_free(error);
    }
};

DesktopNotifications::DesktopNotifications(std::string app_name, int call_timeout_ms, FailureReport report)
    : state_(std::make_shared<State>()) {
    state_->app_name = std::move(app_name);
    state_->call_timeout_ms = call_timeout_ms;
    state_->report_failure = std::move(report);
}

void DesktopNotifications::send(std::string title, std::string body) {
    struct Posted {
        std::shared_ptr<State> state;
        State::Notification notification;
    };
    auto* posted = new Posted{state_, State::Notification{std::move(title), std::move(body)}};
    // Queued to the main loop, which owns the state, and not waited for.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Posted*>(data);
            p->state->send(std::move(p->notification));
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<Posted*>(data); });
}

}  // namespace kestrove::shell
