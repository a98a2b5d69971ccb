/*
 * Works out the user's folders from a home folder and environment values. `linux_for` and
 * `macos_for` only combine paths from their arguments, while `current` feeds the former with what
 * this process finds. An unknown folder stays an empty path, which `home_dir` and
 * `resolve_data_dir` turn into an error.
 */
#include "core/os/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestrove::os {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

Platform Platform::linux_for(const fs::path& home, const std::optional<std::string>& xdg_data_home) {
    Platform p;
    p.os_name = "linux";
    p.paths_key = "linux";
    p.home = home;
    // Stays empty when there is neither a usable XDG value nor a home folder; both derived folders
    // then stay empty instead of becoming relative paths.
    fs::path data_home;
    // XDG: a relative value is invalid and must be ignored.
    if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute()) {
        data_home = *xdg_data_home;
    } else if (!home.empty()) {
        data_home = home / ".local" / "share";
    }
    if (!data_home.empty()) {
        p.app_data_dir = data_home / kBundleIdentifier;
        p.steam_apps = data_home / "Steam" / "steamapps";
    }
    return p;
}

Platform Platform::macos_for(const fs::path& home) {
    Platform p;
    p.os_name = "macos";
    p.paths_key = "macos";
    p.home = home;
    if (!home.empty()) {
        const fs::path support = home / "Library" / "Application Support";
        p.app_data_dir = support / kBundleIdentifier;
        p.steam_apps = support / "Steam" / "steamapps";
    }
    return p;
}

namespace {

fs::path find_home() {
    if (auto h = env("HOME"); h && !h->empty()) {
        return *h;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggested size, hence the fallback.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pwd{};
    passwd* result = nullptr;
    // A return of 0 with a null `result` means that the user has no entry. `pw_dir` points into
    // `buffer`, so it is copied into the returned path before the buffer goes away.
    if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return result->pw_dir;
    }
    return {};
}

}  // namespace

const Platform& Platform::current() {
    // Computed once; later changes to HOME or XDG_DATA_HOME have no effect.
    static const Platform platform = linux_for(find_home(), env("XDG_DATA_HOME"));
    return platform;
}

Result<fs::path> Platform::home_dir() const {
    if (home.empty()) {
        return fail("home folder unknown");
    }
    return home;
}

Result<fs::path> resolve_data_dir(const Platform& platform) {
    // Read on every call, unlike the cached platform values. An empty variable counts as unset.
    if (auto dir = env(kDataDirVariable); dir && !dir->empty()) {
        return fs::path(*dir);
    }
    if (platform.app_data_dir.empty()) {
        return fail("Could not resolve the application data folder");
    }
    return platform.app_data_dir;
}

}  // namespace kestrove::os
