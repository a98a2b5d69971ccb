#pragma once

// Registering and checking games: the folder inspection, adding a game with
// its first snapshot, moving a game to another save folder with a first
// checkpoint there, and running-game detection. The operations are Engine
// methods (declared with the Engine); the functions here are the seams that
// let tests choose the home folder and the process list.

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/os/platform.hpp"
#include "core/os/processes.hpp"
#include "core/records.hpp"

namespace kestrove {
class Engine;
}

namespace kestrove::games {

// `Engine::inspect_folder` with the home folder taken from `platform`.
Result<FolderInspection> inspect_folder(Engine& engine, std::string_view path, std::optional<std::string_view> game_id,
                                        const os::Platform& platform);

// `Engine::refresh_processes` over the given process list.
Status refresh_processes(Engine& engine, const os::ProcessList& processes);

// True when one of `names` equals one of `executables`, ignoring ASCII case.
bool any_running(const std::vector<std::string>& executables, const std::vector<std::string>& names);

}  // namespace kestrove::games
