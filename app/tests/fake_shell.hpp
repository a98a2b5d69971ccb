#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "core/engine.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::testing {

// Records every call of the shell's services; notifications and launch at
// login fail on demand.
class FakeShell final : public Shell {
public:
    Status notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex);
        notifications.push_back(std::string(title) + "|" + std::string(body));
        calls.push_back("notify");
        // Asked from another thread: the caller may hold the engine itself.
        if (engine_free_check) engine_free_at_notify.push_back(std::async(std::launch::async, engine_free_check).get());
        if (notify_error) return fail(*notify_error);
        return {};
    }
    Status enable_launch_at_login() override { return launch("enable"); }
    Status disable_launch_at_login() override { return launch("disable"); }
    void refresh_tray_status() override {
        std::lock_guard lock(mutex);
        ++tray_refreshes;
        calls.push_back("refresh");
        if (engine_free_check) engine_was_free.push_back(engine_free_check());
    }
    void set_tray_tooltip(std::string_view text) override {
        std::lock_guard lock(mutex);
        tooltips.emplace_back(text);
        calls.push_back("tooltip");
    }
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + "|" + json::write(payload));
        calls.push_back(std::string(event));
    }
    void show_main_window() override {
        std::lock_guard lock(mutex);
        ++windows_shown;
        calls.push_back("show");
    }

    std::mutex mutex;
    std::vector<std::string> notifications;
    std::vector<std::string> launch_calls;
    std::vector<std::string> tooltips;
    std::vector<std::string> events;
    // Every call above in the order made: "notify", "refresh", "tooltip",
    // "show", or the event's name.
    std::vector<std::string> calls;
    std::vector<bool> engine_was_free;
    std::vector<bool> engine_free_at_notify;
    std::function<bool()> engine_free_check;
    int tray_refreshes = 0;
    int windows_shown = 0;
    std::optional<std::string> notify_error;
    std::optional<std::string> launch_error;

private:
    Status launch(const char* what) {
        std::lock_guard lock(mutex);
        launch_calls.emplace_back(what);
        if (launch_error) return fail(*launch_error);
        return {};
    }
};

// A library in a temporary data folder, shared behind the engine lock, with
// a fake shell.
struct AppFixture {
    TempDir dir;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    AppHandle app;

    AppFixture() {
        auto engine = Engine::open(dir.path() / "data");
        if (!engine) {
            ADD_FAILURE() << engine.error().user_text();
            return;
        }
        app.state = std::make_shared<AppState>(AppState{std::make_shared<Poisonable<Engine>>(std::move(*engine))});
        app.preferences = std::make_shared<Preferences>();
        app.shell = shell;
        shell->engine_free_check = [engine = app.state->engine] { return engine->try_lock().has_value(); };
    }
};

}  // namespace kestrove::testing
