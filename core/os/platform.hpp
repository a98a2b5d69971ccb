#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kestrove::os {

// The platform-dependent values the core reads: where the user's folders
// are, which save-folder patterns of a game definition apply, where the
// Steam library lives and what diagnostics call the operating system.
// Linux is what runs here; the macOS description is kept so tests can pin
// down that behaviour too.
struct Platform {
    // "linux" or "macos": the operating system as diagnostics report it.
    std::string os_name;
    // Which key of a definition's "paths" map discovery searches.
    std::string paths_key;
    // The user's home folder; empty when it could not be determined.
    std::filesystem::path home;
    // The per-user application data folder (before KESTROVE_DATA_DIR).
    std::filesystem::path app_data_dir;
    // The Steam "steamapps" folder searched for app manifests; its
    // subfolder "common" holds the game folders.
    std::filesystem::path steam_apps;

    // Linux: home from $HOME (else the password database), data folder
    // $XDG_DATA_HOME (default ~/.local/share) + "app.kestrove.desktop",
    // Steam library $XDG_DATA_HOME/Steam/steamapps.
    static Platform linux_for(const std::filesystem::path& home,
                              const std::optional<std::string>& xdg_data_home);
    // macOS: ~/Library/Application Support/app.kestrove.desktop and
    // ~/Library/Application Support/Steam/steamapps.
    static Platform macos_for(const std::filesystem::path& home);

    // The description of the machine this process runs on.
    static const Platform& current();

    // The home folder, or the error the caller words for its own message.
    Result<std::filesystem::path> home_dir() const;
};

inline constexpr const char* kBundleIdentifier = "app.kestrove.desktop";
inline constexpr const char* kDataDirVariable = "KESTROVE_DATA_DIR";

// The data folder: KESTROVE_DATA_DIR unchanged when set, else the
// platform's application data folder.
Result<std::filesystem::path> resolve_data_dir(const Platform& platform);

// Reads an environment variable; nullopt when unset.
std::optional<std::string> env(const char* name);

}  // namespace kestrove::os
