#include "app/actions.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/handler.hpp"
#include "core/database.hpp"
#include "core/engine.hpp"

namespace kestrove {

namespace {

// What follows every quick action, with the engine lock released: a failure
// is written to standard error, sent as "engine-error" and brings up the
// main window; then, in every case, the tray is refreshed and the interface
// told that the library may have changed.
void finish_quick_action(const AppHandle& app, const std::optional<std::string>& failure) {
    if (failure) {
        std::fprintf(stderr, "Kestrove: %s\n", failure->c_str());
        emit_engine_error(app, *failure);
        app.shell->show_main_window();
    }
    app.shell->refresh_tray_status();
    app.shell->emit("library-changed", json::Value());
}

}  // namespace

void run_quick_action(const AppHandle& app, Request request) {
    try {
        std::thread([app, request = std::move(request)]() mutable {
            quick_action_worker(app, std::move(request));
        }).detach();
    } catch (const std::exception& e) {
        // No thread for the action: it fails without touching the engine.
        finish_quick_action(app, std::string("Could not start the action: ") + e.what());
    }
}

void quick_action_worker(const AppHandle& app, Request request) {
    std::optional<std::string> failure;
    std::vector<std::string> notifications;
    try {
        auto engine = app.state->engine->lock();
        if (!engine) {
            failure = kActionLockFailed;
        } else {
            auto reply = handle_request(**engine, std::move(request), app, &notifications);
            if (!reply) failure = reply.error().user_text();
        }
    } catch (const std::exception& e) {
        failure = std::string("Quick action failed: ") + e.what();
    } catch (...) {
        failure = "Quick action failed";
    }
    // The engine lock is released: nothing below runs under it.
    show_notifications(app, notifications);
    finish_quick_action(app, failure);
}

void emit_engine_error(const AppHandle& app, std::string_view message) {
    app.shell->emit("engine-error", json::Value(message));
}

std::string capture_notification(std::string_view kind, std::string_view game_name) {
    return std::string(kind == "panic" ? "Panic snapshot" : "Checkpoint") + " created for " +
           std::string(game_name) + ".";
}

std::string snapshot_notification(std::string_view game_name) {
    return "Snapshot created for " + std::string(game_name) + ".";
}

void show_notification(const AppHandle& app, std::string_view body) {
    if (Status shown = app.shell->notify(kNotificationTitle, body); !shown) {
        std::fprintf(stderr, "Notification failed: %s\n", shown.error().user_text().c_str());
    }
}

void show_notifications(const AppHandle& app, const std::vector<std::string>& bodies) {
    for (const std::string& body : bodies) show_notification(app, body);
}

namespace {

// The body of the notification for a new automatic snapshot, when
// notifications are on. Any failure to read what it needs skips it silently.
std::optional<std::string> captured_notification(const AppHandle& app, const std::string& snapshot_id) {
    auto engine = app.state->engine->lock();
    if (!engine) return std::nullopt;
    auto settings = database::settings((*engine)->db());
    if (!settings || !settings->notifications) return std::nullopt;
    auto snapshot = (*engine)->snapshot(snapshot_id);
    if (!snapshot) return std::nullopt;
    auto game = (*engine)->game(snapshot->game_id);
    if (!game) return std::nullopt;
    return snapshot_notification(game->name);
}

}  // namespace

void on_watch_message(const AppHandle& app, watcher::WatchMessage message) {
    try {
        if (auto* error = std::get_if<watcher::WatchMessage::Error>(&message.value)) {
            std::fprintf(stderr, "%s\n", error->text.c_str());
            emit_engine_error(app, error->text);
            app.shell->set_tray_tooltip("Kestrove · Needs attention");
            app.shell->refresh_tray_status();
            return;
        }
        const auto& captured = std::get<watcher::WatchMessage::Captured>(message.value);
        // Sent once the engine lock is released.
        if (auto body = captured_notification(app, captured.snapshot_id)) show_notification(app, *body);
        app.shell->emit("library-changed", json::Value());
        app.shell->refresh_tray_status();
    } catch (...) {
        // Reports must never end the watcher's thread.
    }
}

}  // namespace kestrove
