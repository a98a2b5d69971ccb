#pragma once

// The requests of the web interface: one `Request` per "dispatch" call,
// read from the call's JSON argument, and the shell's own tray and shortcut
// requests built directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace kestrove::request {

struct Library {};
struct AddGame {
    std::string name;
    std::string path;
    std::optional<std::string> steam_app_id;
};
struct InspectFolder {
    std::string path;
    std::optional<std::string> game_id;
};
struct ChangeSaveFolder {
    std::string game_id;
    std::string path;
};
struct PreviewRestore {
    std::string id;
};
struct Capture {
    std::optional<std::string> game_id;  // none: the panic-save target
    std::string kind;
    std::string label;
};
struct Restore {
    std::string id;
};
struct PatchSnapshot {
    std::string id;
    std::string label;
    std::string notes;
    bool favorite = false;
    bool is_protected = false;
};
struct Monitoring {
    std::optional<std::string> game_id;  // none: every game
    bool watching = false;
};
struct ToggleMonitoring {};
struct Retention {
    std::string game_id;
    std::string policy;
};
struct SaveSettings {
    Settings settings;
};
struct Verify {};
struct Discover {};
struct Compare {
    std::string before;
    std::string after;
};
struct Export {
    std::string game_id;
    std::optional<std::string> snapshot_id;  // none: the whole history
    std::string path;
};
struct Import {
    std::string path;
    std::string target;
};
struct Diagnostics {
    std::string path;
};

}  // namespace kestrove::request

namespace kestrove {

// One user request. The alternatives stand in the order of their action
// tags in `kRequestTags`; `Request::index()` is that position.
using Request = std::variant<request::Library, request::AddGame, request::InspectFolder,
                             request::ChangeSaveFolder, request::PreviewRestore, request::Capture,
                             request::Restore, request::PatchSnapshot, request::Monitoring,
                             request::ToggleMonitoring, request::Retention, request::SaveSettings,
                             request::Verify, request::Discover, request::Compare, request::Export,
                             request::Import, request::Diagnostics>;

inline constexpr std::string_view kRequestTags[] = {
    "library",     "addGame",  "inspectFolder", "changeSaveFolder", "previewRestore",
    "capture",     "restore",  "patchSnapshot", "monitoring",       "toggleMonitoring",
    "retention",   "saveSettings", "verify",    "discover",         "compare",
    "export",      "import",   "diagnostics"};
static_assert(std::size(kRequestTags) == std::variant_size_v<Request>);

// The action tag of a request ("library", "addGame", ...).
std::string_view request_tag(const Request& request);

// The position of an action tag among the 18 actions; an unknown tag:
// "unknown variant `{tag}`, expected one of `library`, ..., `diagnostics`".
Result<std::size_t> request_variant_from_str(std::string_view tag);

// Reads the argument `request` of a "dispatch" call: an object naming its
// action under "action", or an array holding the action and then its fields
// by position. Failures carry no position.
Result<Request> deserialize_request(const json::Value& value);

// Reads the settings object of "saveSettings": every absent key takes its
// default; ranges are checked only when the settings are saved.
Result<Settings> deserialize_settings(const json::Value& value);

}  // namespace kestrove
