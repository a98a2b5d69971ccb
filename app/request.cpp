#include "app/request.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace kestrove {

namespace {

using json::Value;

// One field of an action: its key, whether it may be null or absent, and how
// its value is converted into the request.
struct FieldSpec {
    std::string_view key;
    bool nullable;
    std::function<Status(const Value&)> read;
};

Status read_text(const Value& v, std::string& out) {
    json::ValueSource source(v);
    auto r = source.string();
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Status read_optional_text(const Value& v, std::optional<std::string>& out) {
    json::ValueSource source(v);
    auto r = source.optional_string();
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Status read_bool(const Value& v, bool& out) {
    json::ValueSource source(v);
    auto r = source.boolean();
    if (!r) return std::unexpected(std::move(r.error()));
    out = *r;
    return {};
}

FieldSpec text(std::string_view key, std::string& out) {
    return {key, false, [&out](const Value& v) { return read_text(v, out); }};
}
FieldSpec optional_text(std::string_view key, std::optional<std::string>& out) {
    return {key, true, [&out](const Value& v) { return read_optional_text(v, out); }};
}
FieldSpec boolean(std::string_view key, bool& out) {
    return {key, false, [&out](const Value& v) { return read_bool(v, out); }};
}
FieldSpec settings(std::string_view key, Settings& out) {
    return {key, false, [&out](const Value& v) -> Status {
                auto r = deserialize_settings(v);
                if (!r) return std::unexpected(std::move(r.error()));
                out = std::move(*r);
                return {};
            }};
}

// The fields of each action, in table order (the order of the array form
// and of the missing-field check).
std::vector<FieldSpec> fields_of(Request& request) {
    using namespace request;
    return std::visit(
        [](auto& r) -> std::vector<FieldSpec> {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, AddGame>) {
                return {text("name", r.name), text("path", r.path),
                        optional_text("steamAppId", r.steam_app_id)};
            } else if constexpr (std::is_same_v<T, InspectFolder>) {
                return {text("path", r.path), optional_text("gameId", r.game_id)};
            } else if constexpr (std::is_same_v<T, ChangeSaveFolder>) {
                return {text("gameId", r.game_id), text("path", r.path)};
            } else if constexpr (std::is_same_v<T, PreviewRestore> || std::is_same_v<T, Restore>) {
                return {text("id", r.id)};
            } else if constexpr (std::is_same_v<T, Capture>) {
                return {optional_text("gameId", r.game_id), text("kind", r.kind),
                        text("label", r.label)};
            } else if constexpr (std::is_same_v<T, PatchSnapshot>) {
                return {text("id", r.id), text("label", r.label), text("notes", r.notes),
                        boolean("favorite", r.favorite), boolean("protected", r.is_protected)};
            } else if constexpr (std::is_same_v<T, Monitoring>) {
                return {optional_text("gameId", r.game_id), boolean("watching", r.watching)};
            } else if constexpr (std::is_same_v<T, Retention>) {
                return {text("gameId", r.game_id), text("policy", r.policy)};
            } else if constexpr (std::is_same_v<T, SaveSettings>) {
                return {settings("settings", r.settings)};
            } else if constexpr (std::is_same_v<T, Compare>) {
                return {text("before", r.before), text("after", r.after)};
            } else if constexpr (std::is_same_v<T, Export>) {
                return {text("gameId", r.game_id), optional_text("snapshotId", r.snapshot_id),
                        text("path", r.path)};
            } else if constexpr (std::is_same_v<T, Import>) {
                return {text("path", r.path), text("target", r.target)};
            } else if constexpr (std::is_same_v<T, Diagnostics>) {
                return {text("path", r.path)};
            } else {
                return {};
            }
        },
        request);
}

// A default-constructed request of the alternative at `index`.
template <std::size_t... I>
Request make_request(std::size_t index, std::index_sequence<I...>) {
    Request out;
    static_cast<void>(((index == I ? (out.emplace<I>(), true) : false) || ...));
    return out;
}

Request make_request(std::size_t index) {
    return make_request(index, std::make_index_sequence<std::variant_size_v<Request>>{});
}

// "AddGame" for "addGame": the variant name in length messages.
std::string variant_name(std::size_t index) {
    std::string name(kRequestTags[index]);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

Error missing_field(std::string_view key) {
    return Error("missing field `" + std::string(key) + "`");
}

Result<std::size_t> read_action(const Value& v) {
    if (!v.is_string()) {
        return fail(json::invalid_type(v, "variant identifier"));
    }
    return request_variant_from_str(v.as_string());
}

// The members of an object in ascending byte order of their keys.
std::vector<const json::Member*> sorted_members(const json::Object& object) {
    std::vector<const json::Member*> out;
    out.reserve(object.size());
    for (const auto& m : object) out.push_back(&m);
    std::sort(out.begin(), out.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    return out;
}

Result<Request> read_object_form(const json::Object& object) {
    const auto members = sorted_members(object);
    std::optional<std::size_t> action;
    for (const json::Member* m : members) {
        if (m->key == "action") {
            auto index = read_action(m->value);
            if (!index) return std::unexpected(std::move(index.error()));
            action = *index;
        }
    }
    if (!action) return fail(missing_field("action"));

    Request request = make_request(*action);
    std::vector<FieldSpec> fields = fields_of(request);
    std::vector<bool> seen(fields.size(), false);
    for (const json::Member* m : members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != m->key) continue;
            if (Status s = fields[i].read(m->value); !s) return std::unexpected(std::move(s.error()));
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An absent text-or-null field is null, which the request already holds.
        if (!seen[i] && !fields[i].nullable) return fail(missing_field(fields[i].key));
    }
    return request;
}

Result<Request> read_array_form(const json::Array& array) {
    if (array.empty()) return fail(missing_field("action"));
    auto action = read_action(array[0]);
    if (!action) return std::unexpected(std::move(action.error()));

    Request request = make_request(*action);
    std::vector<FieldSpec> fields = fields_of(request);
    const std::size_t given = array.size() - 1;
    const std::size_t wanted = fields.size();
    for (std::size_t i = 0; i < std::min(given, wanted); ++i) {
        if (Status s = fields[i].read(array[i + 1]); !s) return std::unexpected(std::move(s.error()));
    }
    if (given < wanted) {
        return fail("invalid length " + std::to_string(given) + ", expected struct variant Request::" +
                    variant_name(*action) + " with " + elements(wanted));
    }
    if (given > wanted) {
        return fail("invalid length " + std::to_string(given) + ", expected " + elements(wanted) +
                    " in sequence");
    }
    return request;
}

// The settings keys in table order, each with its converter.
std::vector<FieldSpec> settings_fields(Settings& s) {
    auto u64 = [](std::string_view key, std::uint64_t& out) {
        return FieldSpec{key, false, [&out](const Value& v) -> Status {
                             json::ValueSource source(v);
                             auto r = source.unsigned_integer("u64",
                                                              std::numeric_limits<std::uint64_t>::max());
                             if (!r) return std::unexpected(std::move(r.error()));
                             out = *r;
                             return {};
                         }};
    };
    return {
        boolean("launchAtStartup", s.launch_at_startup),
        boolean("minimizeToTray", s.minimize_to_tray),
        boolean("notifications", s.notifications),
        boolean("panicNotifications", s.panic_notifications),
        FieldSpec{"compressionLevel", false,
                  [&s](const Value& v) -> Status {
                      json::ValueSource source(v);
                      auto r = source.signed_integer("i32", std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max());
                      if (!r) return std::unexpected(std::move(r.error()));
                      s.compression_level = static_cast<std::int32_t>(*r);
                      return {};
                  }},
        u64("debounceMs", s.debounce_ms),
        boolean("ignoreTemporary", s.ignore_temporary),
        text("defaultRetention", s.default_retention),
        u64("storageLimitGb", s.storage_limit_gb),
        optional_text("panicGameId", s.panic_game_id),
    };
}

}  // namespace

std::string_view request_tag(const Request& request) { return kRequestTags[request.index()]; }

Result<std::size_t> request_variant_from_str(std::string_view tag) {
    for (std::size_t i = 0; i < std::size(kRequestTags); ++i) {
        if (kRequestTags[i] == tag) return i;
    }
    // Appended piece by piece: GCC 12 at -O3 misreads a literal put in front
    // of a temporary string (operator+ inserting at 0) as an overlapping copy
    // and warns with -Wrestrict.
    std::string message = "unknown variant `";
    message += tag;
    message += "`, expected one of ";
    for (std::size_t i = 0; i < std::size(kRequestTags); ++i) {
        if (i > 0) message += ", ";
        message += '`';
        message += kRequestTags[i];
        message += '`';
    }
    return fail(std::move(message));
}

Result<Request> deserialize_request(const Value& value) {
    if (value.is_object()) return read_object_form(value.as_object());
    if (value.is_array()) return read_array_form(value.as_array());
    return fail(json::invalid_type(value, "internally tagged enum Request"));
}

Result<Settings> deserialize_settings(const Value& value) {
    Settings settings;
    std::vector<FieldSpec> fields = settings_fields(settings);
    if (value.is_object()) {
        for (const json::Member* m : sorted_members(value.as_object())) {
            for (auto& f : fields) {
                if (f.key != m->key) continue;
                if (Status s = f.read(m->value); !s) return std::unexpected(std::move(s.error()));
            }
        }
        return settings;
    }
    if (value.is_array()) {
        const auto& array = value.as_array();
        for (std::size_t i = 0; i < std::min(array.size(), fields.size()); ++i) {
            if (Status s = fields[i].read(array[i]); !s) return std::unexpected(std::move(s.error()));
        }
        if (array.size() > fields.size()) {
            return fail("invalid length " + std::to_string(array.size()) + ", expected " +
                        elements(fields.size()) + " in sequence");
        }
        return settings;
    }
    return fail(json::invalid_type(value, "struct Settings"));
}

}  // namespace kestrove
