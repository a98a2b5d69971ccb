// Test helper: a notification service on the session bus that takes every
// notification and never answers, as a stalled notification daemon does.
// Prints "ready" once it owns the service's name, then one line
// "notify: SUMMARY|BODY" per notification received.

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
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        std::printf("notify: %s|%s\n", summary, body);
        std::fflush(stdout);
    }
    // Never answered: the invocation is kept for the life of the process.
    g_object_ref(invocation);
}

}  // namespace

int main() {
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
