#pragma once

// What closing or hiding the main window does, and which running instance
// a launch belongs to. Decided without a display so that tests can cover
// every case.

#include <filesystem>
#include <optional>
#include <string>

namespace kestrove::shell {

// What becomes of the main window when the user closes or hides it.
enum class WindowExit {
    close,     // the window goes, and with it the application
    hide,      // the window is hidden; the tray brings it back
    minimize,  // the window is minimised and stays in the task list
};

// Close Window, the close button or the close key. With minimize-to-tray
// on, the window is hidden only when a tray host shows the icon; without
// one, hiding would leave no way back, so it is minimised instead.
WindowExit close_action(bool minimize_to_tray, bool tray_shown);
// Hide in the application menu: never closes.
WindowExit hide_action(bool tray_shown);

// The desktop application id of the instance that owns a data folder: one
// per canonical data folder, so that a second launch for the same folder
// finds the running instance and one for another folder runs on its own.
// `data_dir` is the folder as chosen at start; it is made absolute and
// its existing part canonical first. None when that fails (for example an
// empty path): the launch then runs on its own and reports the failure
// when it opens the library.
std::optional<std::string> instance_id(const std::filesystem::path& data_dir);

}  // namespace kestrove::shell
