#include "app/actions.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "app/handler.hpp"
#include "core/database.hpp"
#include "core/engine.hpp"

namespace kestrove {

void run_quick_action(Request request, const AppHandle& app) {
    std::optional<std::string> failure;
    try {
        auto engine = app.engine->lock();
        if (!engine) {
            failure = kActionLockFailed;
        } else {
            auto reply = handle_request(**engine, std::move(request), app);
            if (!reply) failure = reply.error().user_text();
        }
    } catch (const std::exception& e) {
        failure = std::string("Quick action failed: ") + e.what();
    } catch (...) {
        failure = "Quick action failed";
    }
    if (failure) {
        std::fprintf(stderr, "Kestrove: %s\n", failure->c_str());
        app.shell->emit("engine-error", json::Value(*failure));
        app.shell->show_main_window();
    }
    app.shell->refresh_tray_status();
    app.shell->emit("library-changed", json::Value());
}

void quick_action_worker(Request request, AppHandle app) {
    std::thread([request = std::move(request), app = std::move(app)]() mutable {
        run_quick_action(std::move(request), app);
    }).detach();
}

namespace {

// The notification for a new automatic snapshot, when notifications are on.
// Any failure to read what it needs skips it silently.
void notify_captured(const AppHandle& app, const std::string& snapshot_id) {
    auto engine = app.engine->lock();
    if (!engine) return;
    auto settings = database::settings((*engine)->db());
    if (!settings || !settings->notifications) return;
    auto snapshot = (*engine)->snapshot(snapshot_id);
    if (!snapshot) return;
    auto game = (*engine)->game(snapshot->game_id);
    if (!game) return;
    const std::string body = "Snapshot created for " + game->name + ".";
    if (Status shown = app.shell->notify(kNotificationTitle, body); !shown) {
        std::fprintf(stderr, "Notification failed: %s\n", shown.error().user_text().c_str());
    }
}

}  // namespace

void on_watch_message(const AppHandle& app, watcher::WatchMessage message) {
    try {
        if (auto* error = std::get_if<watcher::WatchMessage::Error>(&message.value)) {
            std::fprintf(stderr, "%s\n", error->text.c_str());
            app.shell->emit("engine-error", json::Value(error->text));
            app.shell->set_tray_tooltip("Kestrove · Needs attention");
            app.shell->refresh_tray_status();
            return;
        }
        const auto& captured = std::get<watcher::WatchMessage::Captured>(message.value);
        notify_captured(app, captured.snapshot_id);
        app.shell->emit("library-changed", json::Value());
        app.shell->refresh_tray_status();
    } catch (...) {
        // Reports must never end the watcher's thread.
    }
}

}  // namespace kestrove
