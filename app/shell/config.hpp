#pragma once

// The application's fixed configuration: identity and the one window (from
// the application configuration) and the window's icon. Compiled in;
// nothing of it is read from disk.

#include <cstdint>
#include <span>
#include <string_view>

#include "app/config/application.hpp"

namespace kestrove::shell {

inline constexpr std::string_view kProductName = config::kProductName;
inline constexpr std::string_view kVersion = config::kVersion;
inline constexpr std::string_view kIdentifier = config::kIdentifier;

// The installed launcher entry (kestrove.desktop, without its extension)
// and the icon installed in the hicolor theme under the same name: the
// desktop groups notifications under the entry and shows the icon.
inline constexpr std::string_view kDesktopEntry = "kestrove";
inline constexpr std::string_view kIconName = "kestrove";

using config::WindowConfig;
inline constexpr WindowConfig kMainWindow{};

// The default window icon: 32 by 32 pixels, 8-bit RGBA with straight
// alpha, rows from the top. Rendered from the product mark at build time.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};
WindowIcon default_window_icon();

}  // namespace kestrove::shell
