#include "app/shell/actions.hpp"

namespace kestrove::shell {

namespace {

ShellAction capture(std::string kind) {
    return ShellAction{ShellAction::Kind::quick_action,
                       Request(request::Capture{std::nullopt, std::move(kind), std::string()})};
}

}  // namespace

std::string Shortcut::text() const {
    std::string out;
    if (modifiers & kShift) out += "shift+";
    if (modifiers & kControl) out += "control+";
    out += key;
    return out;
}

std::string shortcut_error_line(std::string_view cause) {
    return "Could not register shortcut: " + std::string(cause);
}

std::string shortcut_warning(std::string_view cause) {
    return "Global shortcut registration failed: " + std::string(cause) + ". Use the UI or system tray instead.";
}

ShellAction shortcut_action(const Shortcut& shortcut, KeyState state) {
    if (state == KeyState::released) return {};
    if (shortcut == kShowWindowShortcut) return ShellAction{ShellAction::Kind::show_window, std::nullopt};
    return capture(shortcut == kPanicShortcut ? "panic" : "manual");
}

ShellAction tray_action(std::string_view item_id) {
    if (item_id == "open") return ShellAction{ShellAction::Kind::show_window, std::nullopt};
    if (item_id == "quit") return ShellAction{ShellAction::Kind::quit, std::nullopt};
    if (item_id == "checkpoint") return capture("manual");
    if (item_id == "panic") return capture("panic");
    if (item_id == "pause") return ShellAction{ShellAction::Kind::quick_action, Request(request::ToggleMonitoring{})};
    return {};
}

}  // namespace kestrove::shell
