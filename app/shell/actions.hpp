#pragma once

// What a global shortcut or a tray menu item asks the shell to do. The GTK
// layer turns the answer into a window request, the end of the event loop
// or a quick action; kept apart from it so the routing is tested alone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/request.hpp"

namespace kestrove::shell {

// A system-wide shortcut: Control+Shift and one key. The identifier is the
// modifier bits (Shift 0x200, Control 0x8) shifted left by 16, or-ed with
// the key's code.
struct Shortcut {
    std::uint32_t modifiers = 0;
    std::string_view key;          // the KeyboardEvent code value
    std::uint32_t key_code = 0;
    std::string_view accelerator;  // how the X11 key grab names it
    std::uint32_t id() const { return (modifiers << 16) | key_code; }
    // "shift+control+F12": how error texts name it.
    std::string text() const;
    bool operator==(const Shortcut&) const = default;
};

inline constexpr std::uint32_t kShift = 0x200;
inline constexpr std::uint32_t kControl = 0x8;

inline constexpr Shortcut kPanicShortcut{kShift | kControl, "F12", 0xAB, "<Control><Shift>F12"};
inline constexpr Shortcut kCheckpointShortcut{kShift | kControl, "KeyS", 0x25, "<Control><Shift>s"};
inline constexpr Shortcut kShowWindowShortcut{kShift | kControl, "Space", 0x3E, "<Control><Shift>space"};

// Registration order.
inline constexpr std::array<Shortcut, 3> kShortcuts{kPanicShortcut, kCheckpointShortcut, kShowWindowShortcut};

// The standard-error line and the interface warning of a shortcut that
// could not be registered.
std::string shortcut_error_line(std::string_view cause);
std::string shortcut_warning(std::string_view cause);

struct ShellAction {
    enum class Kind { nothing, show_window, quit, quick_action };
    Kind kind = Kind::nothing;
    std::optional<Request> request;  // quick actions only
};

enum class KeyState { pressed, released };

// Presses only: Space shows the window, F12 is a panic save, any other
// registered shortcut a checkpoint.
ShellAction shortcut_action(const Shortcut& shortcut, KeyState state);

// The tray menu's items, by id.
ShellAction tray_action(std::string_view item_id);

}  // namespace kestrove::shell
