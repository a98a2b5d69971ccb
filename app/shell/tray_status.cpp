#include "app/shell/tray_status.hpp"

#include <system_error>

namespace kestrove::shell {

TrayStatus tray_status(const std::vector<Game>& games, const std::optional<std::string>& last_snapshot,
                       const std::function<bool(const std::filesystem::path&)>& is_directory) {
    std::size_t watched = 0;
    for (const Game& game : games) {
        if (game.watching) ++watched;
    }
    bool attention = false;
    for (const Game& game : games) {
        if (game.error.has_value() || !is_directory(game.path)) {
            attention = true;
            break;
        }
    }

    TrayStatus out;
    if (attention) {
        out.state = TrayState::attention;
        out.status_text = "Needs attention";
        out.colour = {233, 132, 103, 255};
    } else if (watched > 0) {
        out.state = TrayState::watching;
        out.status_text = "Watching " + std::to_string(watched) + " games";
        out.colour = {145, 211, 92, 255};
    } else {
        out.state = TrayState::paused;
        out.status_text = "Monitoring paused";
        out.colour = {140, 145, 134, 255};
    }
    const std::string last = last_snapshot.value_or("None yet");
    out.tooltip = "Kestrove · " + out.status_text + "\nLast snapshot: " + last;
    out.item_text = out.status_text + " · Last snapshot: " + last;
    return out;
}

std::optional<TrayStatus> read_tray_status(Poisonable<Engine>& shared) {
    auto engine = shared.try_lock();
    if (!engine) return std::nullopt;
    auto games = (*engine)->games();
    if (!games) return std::nullopt;
    // The newest snapshot's time: "None yet" when any row cannot be read,
    // each row's text read only once until it is written again.
    auto newest = (*engine)->newest_snapshot_time();
    std::optional<std::string> last = newest ? std::move(*newest) : std::nullopt;
    // The folder checks run under the lock, like the reads.
    TrayStatus status = tray_status(*games, last, [](const std::filesystem::path& path) {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec);
    });
    return status;
}

void draw_status_dot(std::span<std::uint8_t> rgba, int width, int height, Rgba colour) {
    if (width <= 0 || height <= 0) return;
    const int r = width < 18 ? 2 : width / 6;
    const int cx = width - 1 - r;
    const int cy = height - 1 - r;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const long dx = x - cx;
            const long dy = y - cy;
            if (dx * dx + dy * dy > static_cast<long>(r) * r) continue;
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(x)) * 4;
            if (at + 4 > rgba.size()) continue;
            for (int c = 0; c < 4; ++c) rgba[at + c] = colour[c];
        }
    }
}

std::vector<std::uint8_t> tray_icon_pixels(std::span<const std::uint8_t> icon, int width, int height,
                                           const std::optional<Rgba>& dot) {
    std::vector<std::uint8_t> pixels(icon.begin(), icon.end());
    if (dot) draw_status_dot(pixels, width, height, *dot);
    return pixels;
}

}  // namespace kestrove::shell
