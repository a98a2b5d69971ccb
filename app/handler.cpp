#include "app/handler.hpp"

#include <fcntl.h>

#include <cstdio>
#include <span>

#include "app/actions.hpp"
#include "app/reply.hpp"
#include "core/database.hpp"
#include "core/os/platform.hpp"
#include "core/os/system.hpp"
#include "core/scanner.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"

namespace kestrove {

namespace {

using json::Value;

// The error of a poisoned warnings lock (the guard has already released it).
Error poisoned_lock_error() { return Error("poisoned lock: another task failed inside"); }

// The view is written as text while its records are read; the warnings
// are copied after it, under their own lock.
Result<Reply> library(Engine& engine, const AppHandle& app) {
    auto text = library_reply(engine, [&]() -> Result<std::vector<std::string>> {
        auto guard = app.preferences->warnings.lock();
        if (!guard) return fail(poisoned_lock_error());
        return std::vector<std::string>(**guard);
    }, app.state->library_reply.get());
    if (!text) return std::unexpected(std::move(text.error()));
    return Reply::written(std::move(*text));
}

Result<Value> capture(Engine& engine, const request::Capture& r, const AppHandle& app,
                      std::vector<std::string>* notifications) {
    auto target = r.game_id ? engine.game(*r.game_id) : engine.panic_target();
    if (!target) return std::unexpected(std::move(target.error()));
    auto snapshot = engine.capture(target->id, r.kind, r.label);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto settings = database::settings(engine.db());
    if (!settings) return std::unexpected(std::move(settings.error()));

    // The kind and the setting decide, not whether anything new was stored.
    const bool panic = r.kind == "panic";
    if (panic ? settings->panic_notifications : settings->notifications) {
        std::string body = capture_notification(r.kind, target->name);
        if (notifications != nullptr) notifications->push_back(std::move(body));
        else show_notification(app, body);
    }
    return serialize_optional_snapshot(*snapshot);
}

// Sets `watching` on one game and stores it; nothing else of it changes.
Status set_watching(Engine& engine, std::string_view game_id, bool watching) {
    auto game = engine.game(game_id);
    if (!game) return std::unexpected(std::move(game.error()));
    game->watching = watching;
    return database::game(engine.db(), *game);
}

Status set_watching_all(Engine& engine, std::optional<bool> watching) {
    auto games = engine.games();
    if (!games) return std::unexpected(std::move(games.error()));
    if (!watching) {
        bool any = false;
        for (const auto& g : *games) any = any || g.watching;
        watching = !any;
    }
    // The first failure ends the loop; the games stored before it keep
    // the new value.
    for (const auto& g : *games) {
        if (Status s = set_watching(engine, g.id, *watching); !s) return s;
    }
    return {};
}

Result<Value> save_settings(Engine& engine, const Settings& next, const AppHandle& app) {
    auto old = database::settings(engine.db());
    if (!old) return std::unexpected(std::move(old.error()));
    if (Status s = engine.save_settings(next); !s) return std::unexpected(std::move(s.error()));
    if (next.launch_at_startup != old->launch_at_startup) {
        Status switched = next.launch_at_startup ? app.shell->enable_launch_at_login()
                                                 : app.shell->disable_launch_at_login();
        if (!switched) {
            if (Status restored = engine.save_settings(*old); !restored) {
                return std::unexpected(std::move(restored.error()));
            }
            return fail(Error("Could not update launch-at-startup setting", std::move(switched.error())));
        }
    }
    app.preferences->minimize_to_tray.store(next.minimize_to_tray);
    return Value();
}

Result<Value> compare(Engine& engine, const request::Compare& r) {
    auto before = engine.snapshot(r.before);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = engine.snapshot(r.after);
    if (!after) return std::unexpected(std::move(after.error()));
    if (before->game_id != after->game_id) return fail("Choose snapshots from the same game");
    auto changes = snapshots::compare(before->files, after->files);
    return serialize_file_changes(changes);
}

// Writes the whole text to a new file and flushes it to permanent storage.
// An existing file is never truncated or replaced.
Status write_new_file(const std::string& path, std::string_view text) {
    auto file = os::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) return fail(os::to_error(file.error()));
    if (Status written = os::write_all(file->fd(), std::as_bytes(std::span(text))); !written) return written;
    if (auto synced = os::sys().sync(file->fd()); !synced) return fail(os::to_error(synced.error()));
    if (auto closed = file->close(); !closed) return fail(os::to_error(closed.error()));
    return {};
}

Result<Value> diagnostics(Engine& engine, const request::Diagnostics& r) {
    // A path holding NUL would be cut there and another file written; it
    // is refused, before anything is read, as the system refuses a name.
    if (r.path.find('\0') != std::string::npos) {
        return fail(os::to_error(std::make_error_code(std::errc::invalid_argument)));
    }
    auto games = engine.games();
    if (!games) return std::unexpected(std::move(games.error()));
    // Every snapshot row is read (an unreadable one fails the report), one
    // at a time, to be counted.
    std::uint64_t snapshot_count = 0;
    auto counted = engine.each_snapshot([&](Snapshot&) -> Status {
        ++snapshot_count;
        return {};
    });
    if (!counted) return std::unexpected(std::move(counted.error()));
    const std::uint64_t storage = storage::usage(engine.data_dir(), snapshots::parallelism());
    auto health = engine.verify_library();
    if (!health) return std::unexpected(std::move(health.error()));

    json::Object report;
    report.set("version", kVersion);
    report.set("os", os::Platform::current().os_name);
    report.set("gameCount", static_cast<std::uint64_t>(games->size()));
    report.set("snapshotCount", snapshot_count);
    report.set("storageBytes", storage);
    report.set("health", serialize_health_report(*health));
    if (Status s = write_new_file(r.path, pretty_text(Value(std::move(report)))); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return Value();
}

template <class T>
Result<Value> as_value(Result<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return to_json(*r);
}

Result<Value> as_null(Status s) {
    if (!s) return std::unexpected(std::move(s.error()));
    return Value();
}

}  // namespace

Result<Reply> handle_request(Engine& engine, Request request, const AppHandle& app,
                             std::vector<std::string>* notifications) {
    using namespace request;
    return std::visit(
        [&](auto& r) -> Result<Reply> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Library>) {
                return library(engine, app);
            } else if constexpr (std::is_same_v<T, AddGame>) {
                return as_value(engine.add_game(r.name, r.path, r.steam_app_id));
            } else if constexpr (std::is_same_v<T, InspectFolder>) {
                std::optional<std::string_view> game_id;
                if (r.game_id) game_id = *r.game_id;
                return as_value(engine.inspect_folder(r.path, game_id));
            } else if constexpr (std::is_same_v<T, ChangeSaveFolder>) {
                return as_value(engine.change_save_folder(r.game_id, r.path));
            } else if constexpr (std::is_same_v<T, PreviewRestore>) {
                return as_value(engine.preview_restore(r.id));
            } else if constexpr (std::is_same_v<T, Capture>) {
                return capture(engine, r, app, notifications);
            } else if constexpr (std::is_same_v<T, Restore>) {
                return as_value(engine.restore_report(r.id));
            } else if constexpr (std::is_same_v<T, PatchSnapshot>) {
                return as_null(engine.patch_snapshot(r.id, r.label, r.notes, r.favorite, r.is_protected));
            } else if constexpr (std::is_same_v<T, Monitoring>) {
                if (r.game_id) return as_null(set_watching(engine, *r.game_id, r.watching));
                return as_null(set_watching_all(engine, r.watching));
            } else if constexpr (std::is_same_v<T, ToggleMonitoring>) {
                return as_null(set_watching_all(engine, std::nullopt));
            } else if constexpr (std::is_same_v<T, Retention>) {
                if (Status s = engine.set_retention(r.game_id, r.policy); !s) {
                    return std::unexpected(std::move(s.error()));
                }
                auto deleted = engine.apply_retention(r.game_id);
                if (!deleted) return std::unexpected(std::move(deleted.error()));
                return Value(*deleted);
            } else if constexpr (std::is_same_v<T, SaveSettings>) {
                return save_settings(engine, r.settings, app);
            } else if constexpr (std::is_same_v<T, Verify>) {
                return as_value(engine.verify_library());
            } else if constexpr (std::is_same_v<T, Discover>) {
                auto found = scanner::discover(engine.data_dir() / scanner::kUserDefinitionsFile);
                if (!found) return std::unexpected(std::move(found.error()));
                json::Array list;
                for (const auto& c : *found) list.push_back(to_json(c));
                return Value(std::move(list));
            } else if constexpr (std::is_same_v<T, Compare>) {
                return compare(engine, r);
            } else if constexpr (std::is_same_v<T, Export>) {
                std::optional<std::string_view> snapshot_id;
                if (r.snapshot_id) snapshot_id = *r.snapshot_id;
                return as_null(engine.export_archive(r.game_id, snapshot_id, r.path));
            } else if constexpr (std::is_same_v<T, Import>) {
                auto id = engine.import_archive(r.path, r.target);
                if (!id) return std::unexpected(std::move(id.error()));
                return Value(std::move(*id));
            } else {
                static_assert(std::is_same_v<T, Diagnostics>);
                return diagnostics(engine, r);
            }
        },
        request);
}

}  // namespace kestrove
