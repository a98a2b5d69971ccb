#include "app/shell/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/tests/fake_notification_service.hpp"

namespace kestrove::shell {
namespace {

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

// The fake service, with what it received as "APP|SUMMARY|BODY" lines.
struct FakeService {
    explicit FakeService(bool answer)
        : service(answer, [this](const testing::FakeNotificationService::Notification& n) {
              received.push_back(n.app + "|" + n.summary + "|" + n.body);
              grouping.push_back(n.icon + "|" + n.desktop_entry);
          }) {
        EXPECT_EQ(service.error(), "");
        EXPECT_TRUE(run_until([this] { return service.owned(); })) << "the service's name was not granted";
    }
    std::vector<std::string> received;
    std::vector<std::string> grouping;  // "ICON|DESKTOP-ENTRY" of each
    testing::FakeNotificationService service;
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
    // The desktop groups them under the launcher entry and shows its icon.
    EXPECT_EQ(service.grouping, (std::vector<std::string>{"kestrove|kestrove", "kestrove|kestrove"}));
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
