#pragma once

// Desktop notifications through the freedesktop notification service on the
// session bus. Sending never waits for the service: the call is made
// asynchronously on the main loop (the default GLib main context), and a
// notification that cannot be shown is reported when that is known, as the
// standard-error line "Notification failed: " and the cause. A stalled service costs at most a
// bounded number of calls in flight; later notifications fail at once.

#include <functional>
#include <memory>
#include <string>

namespace kestrove::shell {

class DesktopNotifications {
public:
    // Calls in flight that the service has not answered, at most this many;
    // and notifications waiting for the session bus connection.
    static constexpr int kMaxInFlight = 8;
    static constexpr std::size_t kMaxWaiting = 16;
    // How long one call may take before it counts as failed.
    static constexpr int kCallTimeoutMs = 5000;

    // Told the cause of each notification that could not be shown, on the
    // main thread.
    using FailureReport = std::function<void(const std::string& cause)>;
    // Writes "Notification failed: " and the cause to standard error.
    static void write_failure(const std::string& cause);

    // `app_name` is the sending application's name shown by the service.
    explicit DesktopNotifications(std::string app_name, int call_timeout_ms = kCallTimeoutMs,
                                  FailureReport report = write_failure);

    // Any thread; returns at once.
    void send(std::string title, std::string body);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestrove::shell
