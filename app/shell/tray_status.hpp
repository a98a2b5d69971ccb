#pragma once

// The state of the library as the tray shows it: a status text, a tooltip,
// the status menu item's text and a coloured dot drawn on the icon.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/records.hpp"
#include "core/shared_engine.hpp"

namespace kestrove::shell {

// The texts the tray shows until the first refresh.
inline constexpr std::string_view kInitialTooltip = "Kestrove · Monitoring";
inline constexpr std::string_view kInitialStatusItem = "Kestrove · Local protection";
inline constexpr std::string_view kAttentionTooltip = "Kestrove · Needs attention";

using Rgba = std::array<std::uint8_t, 4>;

enum class TrayState { attention, watching, paused };

struct TrayStatus {
    TrayState state = TrayState::paused;
    std::string status_text;
    std::string tooltip;
    std::string item_text;
    Rgba colour{};
    bool operator==(const TrayStatus&) const = default;
};

// Classifies the stored games (attention before watching before paused) and
// words the texts around `last_snapshot` (the newest "createdAt", or none).
// `is_directory` tells whether a save folder exists as a folder.
TrayStatus tray_status(const std::vector<Game>& games, const std::optional<std::string>& last_snapshot,
                       const std::function<bool(const std::filesystem::path&)>& is_directory);

// Reads the status from the shared engine without waiting: none when the
// engine is busy, its lock poisoned or its games unreadable. The lock is
// released before this returns.
std::optional<TrayStatus> read_tray_status(Poisonable<Engine>& engine);

// Draws the status dot into the lower right corner of an RGBA image (rows
// from the top, 4 bytes a pixel): radius width/6, at least 2, no blending.
void draw_status_dot(std::span<std::uint8_t> rgba, int width, int height, Rgba colour);

// The tray icon's pixels: a fresh copy of the window icon `icon`, with the
// status dot drawn on it when there is one, so a dot never builds up on an
// earlier one.
std::vector<std::uint8_t> tray_icon_pixels(std::span<const std::uint8_t> icon, int width, int height,
                                           const std::optional<Rgba>& dot);

}  // namespace kestrove::shell
