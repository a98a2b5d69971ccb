#pragma once

// Launch at login as an XDG autostart entry: "<product>.desktop" in the
// "autostart" folder of the user's configuration folder, which starts the
// running executable when the user logs in, as long as that executable is
// still installed. Enabling writes it, disabling removes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrove::shell {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::filesystem::path> config_home(const std::optional<std::string>& xdg_config_home,
                                          const std::filesystem::path& home);

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view product);

// A text as the value of a desktop entry's string key (TryExec):
// backslashes and control characters escaped.
std::string string_value(std::string_view text);

// One argument of an Exec line, quoted and escaped as desktop entries need.
std::string exec_argument(std::string_view argument);

// The entry's text: runs `program` alone, with no arguments, and only
// while `program` is there.
std::string autostart_entry(std::string_view product, const std::filesystem::path& program);

// Writes the entry (creating the folder; replacing an older entry).
Status enable_autostart(const std::filesystem::path& config_home, std::string_view product,
                        const std::filesystem::path& program);
// Removes the entry; an entry that is not there counts as removed.
Status disable_autostart(const std::filesystem::path& config_home, std::string_view product);

// The canonical path of the running executable.
Result<std::filesystem::path> current_executable();

}  // namespace kestrove::shell
