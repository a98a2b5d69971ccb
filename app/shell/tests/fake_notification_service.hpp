#pragma once

// A notification service for tests: owns org.freedesktop.Notifications on
// the session bus that DBUS_SESSION_BUS_ADDRESS names, over a connection of
// its own, and hands over what each notification carries. It answers like a
// working service or, stalled, never answers any call. Runs on the default
// main context.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrove::shell::testing {

class FakeNotificationService {
public:
    struct Notification {
        std::string app;
        std::string summary;
        std::string body;
        std::string icon;
        std::string desktop_entry;  // the hint, empty when not sent
    };
    using OnNotify = std::function<void(const Notification&)>;

    FakeNotificationService(bool answer, OnNotify on_notify) : answer_(answer), on_notify_(std::move(on_notify)) {
        GError* error = nullptr;
        const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        connection_ = address == nullptr
                          ? nullptr
                          : g_dbus_connection_new_for_address_sync(
                                address,
                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            error_ = error != nullptr ? error->message : "no session bus address";
            g_clear_error(&error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeNotificationService::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<FakeNotificationService*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
    }

    ~FakeNotificationService() {
        if (owner_ != 0) g_bus_unown_name(owner_);
        for (GDBusMethodInvocation* call : unanswered_) g_object_unref(call);
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // True once the bus has granted the service's name.
    bool owned() const { return owned_; }
    // Why the service could not connect, or empty.
    const std::string& error() const { return error_; }

private:
    static constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationService*>(data);
        const bool notify = g_strcmp0(method, "Notify") == 0;
        if (notify) {
            const gchar* app = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            const gchar* icon = nullptr;
            g_variant_get_child(parameters, 0, "&s", &app);
            g_variant_get_child(parameters, 2, "&s", &icon);
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            std::string desktop_entry;
            GVariant* hints = g_variant_get_child_value(parameters, 6);
            const gchar* entry = nullptr;
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) desktop_entry = entry;
            g_variant_unref(hints);
            if (self->on_notify_) self->on_notify_(Notification{app, summary, body, icon, desktop_entry});
        }
        if (!self->answer_) {
            self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
        }
        if (notify) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->last_id_));
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* capabilities[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    bool answer_;
    OnNotify on_notify_;
    bool owned_ = false;
    std::string error_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint owner_ = 0;
    guint32 last_id_ = 0;
    std::vector<GDBusMethodInvocation*> unanswered_;
};

}  // namespace kestrove::shell::testing
