#pragma once

// The application's fixed configuration: identity, the one window and its
// icon. Compiled in; nothing of it is read from disk.

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrove::shell {

inline constexpr std::string_view kProductName = "Kestrove";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "app.kestrove.desktop";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "Kestrove";
    int width = 1440;
    int height = 960;
    int min_width = 900;
    int min_height = 650;
    std::uint8_t background[4] = {16, 18, 17, 255};  // "#101211"
};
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
