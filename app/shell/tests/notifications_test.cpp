#include "app/shell/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrove::shell {
namespace {

constexpr const char* kServiceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Runs the default main context until `done` holds; false when it still
// does not after a generous while.
bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// A notification service on a private session bus, on a connection of its
// own: it records each notification and answers, or never answers.
class FakeService {
public:
    explicit FakeService(bool answer) : answer_(answer) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeService::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node_->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeService*>(self)->owned_ = true; },
            nullptr, this, nullptr);
        EXPECT_TRUE(run_until([this] { return owned_; })) << "the service's name was not granted";
    }
    ~FakeService() {
        if (owner_ != 0) g_bus_unown_name(owner_);
        for (GDBusMethodInvocation* call : unanswered_) g_object_unref(call);
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }

    // "APP|SUMMARY|BODY" per notification received.
    std::vector<std::string> received;

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeService*>(data);
        const gchar* app = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        g_variant_get_child(parameters, 0, "&s", &app);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        self->received.push_back(std::string(app) + "|" + summary + "|" + body);
        if (self->answer_) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        }
    }

    bool answer_;
    bool owned_ = false;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint owner_ = 0;
    std::vector<GDBusMethodInvocation*> unanswered_;
};

class Notifications : public ::testing::Test {
protected:
    // One private session bus per test program: the process's session bus
    // connection outlives a single test.
    static void SetUpTestSuite() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    static void TearDownTestSuite() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    static GTestDBus* bus_;

    // Shared with the sender, whose calls may settle after the test.
    std::shared_ptr<std::vector<std::string>> reported = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& failures = *reported;
    DesktopNotifications::FailureReport record = [list = reported](const std::string& cause) {
        list->push_back(cause);
    };
};
GTestDBus* Notifications::bus_ = nullptr;

TEST_F(Notifications, ReachTheServiceWithNameTitleAndBody) {
    FakeService service(true);
    DesktopNotifications notifications("Kestrove", DesktopNotifications::kCallTimeoutMs, record);
    notifications.send("Kestrove", "Panic snapshot created for Hades.");
    notifications.send("Kestrove", "Checkpoint created for Hollow Knight.");
    ASSERT_TRUE(run_until([&] { return service.received.size() == 2; }));
    EXPECT_EQ(service.received, (std::vector<std::string>{"Kestrove|Kestrove|Panic snapshot created for Hades.",
                                                          "Kestrove|Kestrove|Checkpoint created for Hollow Knight."}));
    // Answered: no failure follows.
    run_until([] { return !g_main_context_pending(nullptr); });
    EXPECT_TRUE(failures.empty());
}

TEST_F(Notifications, SendingReturnsAtOnceFromAnyThread) {
    FakeService service(true);
    DesktopNotifications notifications("Kestrove", DesktopNotifications::kCallTimeoutMs, record);
    // Sent from a thread without a main loop: carried to the main loop.
    std::thread([&] { notifications.send("Kestrove", "Snapshot created for Celeste."); }).join();
    ASSERT_TRUE(run_until([&] { return service.received.size() == 1; }));
    EXPECT_EQ(service.received[0], "Kestrove|Kestrove|Snapshot created for Celeste.");
}

TEST_F(Notifications, AStalledServiceHoldsABoundedNumberOfCallsAndEachFails) {
    FakeService service(false);
    constexpr int kTimeoutMs = 300;
    DesktopNotifications notifications("Kestrove", kTimeoutMs, record);
    const int sent = DesktopNotifications::kMaxInFlight + 3;
    for (int i = 0; i < sent; ++i) notifications.send("Kestrove", "Panic snapshot created for Hades.");
    ASSERT_TRUE(run_until([&] { return failures.size() == static_cast<std::size_t>(sent); }));
    // The calls beyond the bound fail at once; the others when their time is up.
    EXPECT_EQ(service.received.size(), static_cast<std::size_t>(DesktopNotifications::kMaxInFlight));
    std::vector<std::string> expected(3, "the notification service is not answering");
    expected.insert(expected.end(), DesktopNotifications::kMaxInFlight, "Timeout was reached");
    EXPECT_EQ(failures, expected);

    // Timed-out calls free their places.
    notifications.send("Kestrove", "Checkpoint created for Hades.");
    ASSERT_TRUE(run_until([&] { return service.received.size() == DesktopNotifications::kMaxInFlight + 1u; }));
    ASSERT_TRUE(run_until([&] { return failures.size() == static_cast<std::size_t>(sent) + 1; }));
    EXPECT_EQ(failures.back(), "Timeout was reached");
}

TEST(NotificationFailures, WrittenAsOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    DesktopNotifications::write_failure("Timeout was reached");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Notification failed: Timeout was reached\n");
}

}  // namespace
}  // namespace kestrove::shell
