#include "app/shell/window_policy.hpp"

#include <glib.h>

#include <system_error>

#include "app/shell/config.hpp"

namespace kestrove::shell {

WindowExit close_action(bool minimize_to_tray, bool tray_shown) {
    if (!minimize_to_tray) return WindowExit::close;
    return hide_action(tray_shown);
}

WindowExit hide_action(bool tray_shown) { return tray_shown ? WindowExit::hide : WindowExit::minimize; }

std::optional<std::string> instance_id(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return std::nullopt;
    std::error_code ec;
    // The folder may not exist yet on a first start: the part that exists is
    // resolved, so the id stays the same once setup has created the rest.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec || canonical.empty()) return std::nullopt;
    const std::string& text = canonical.native();
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                                text.size());
    // Application ids allow letters, digits, '_' and '-' in each element, and
    // an element must not start with a digit.
    std::string id = std::string(kIdentifier) + ".library_" + std::string(digest, 32);
    g_free(digest);
    return id;
}

}  // namespace kestrove::shell
