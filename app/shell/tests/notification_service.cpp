// Test helper: a notification service on the session bus. By default it
// takes every call and never answers, as a stalled notification daemon does;
// with --answer it answers like a working one. Prints "ready" once it owns
// the service's name, then one line "notify: SUMMARY|BODY" per notification
// received.

#include <cstdio>

#include "app/shell/tests/fake_notification_service.hpp"

int main(int argc, char** argv) {
    using kestrove::shell::testing::FakeNotificationService;
    const bool answer = argc > 1 && g_strcmp0(argv[1], "--answer") == 0;
    FakeNotificationService service(answer, [](const FakeNotificationService::Notification& n) {
        std::printf("notify: %s|%s\n", n.summary.c_str(), n.body.c_str());
        std::fflush(stdout);
    });
    if (!service.error().empty()) {
        std::fprintf(stderr, "%s\n", service.error().c_str());
        return 1;
    }
    while (!service.owned()) g_main_context_iteration(nullptr, TRUE);
    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
