// Test helper: a notification service on the session bus. By default it
// takes every call and never answers, as a stalled notification daemon does;
// with --answer it answers like a working one. Prints "ready" once it owns
// the service's name, then one line "notify: SUMMARY|BODY" per notification
// received.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kInterface = R"(<node>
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

bool g_answer = false;
guint32 g_last_id = 0;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    const bool notify = g_strcmp0(method, "Notify") == 0;
    if (notify) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        std::printf("notify: %s|%s\n", summary, body);
        std::fflush(stdout);
    }
    if (!g_answer) {
        // Never answered: the invocation is kept for the life of the process.
        g_object_ref(invocation);
        return;
    }
    if (notify) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++g_last_id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_answer = argc > 1 && g_strcmp0(argv[1], "--answer") == 0;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    if (node == nullptr) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, gpointer data) {
            auto* info = static_cast<GDBusNodeInfo*>(data);
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              nullptr, nullptr, nullptr);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::fprintf(stderr, "cannot own the notification service's name\n");
            std::exit(1);
        },
        node, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
