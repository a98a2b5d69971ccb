#pragma once

// Named points inside multi-step operations (a restore's folder moves, for
// instance) where a test can stop the process as if it had crashed:
//
//     os::on_hook("restore.after-journal", [] { _exit(os::kCrashExitCode); });
//
// run in a forked child, then check what the next start-up makes of it.
// With nothing registered, `hook` does nothing.

#include <functional>
#include <string>
#include <string_view>

namespace kestrove::os {

inline constexpr int kCrashExitCode = 86;

// Marks a step; runs the action registered for `name`, if any.
void hook(std::string_view name);

// Registers `action` for `name`, replacing an earlier one.
void on_hook(std::string name, std::function<void()> action);
// Registers an action that ends the process at once with kCrashExitCode,
// without unwinding, flushing or running exit handlers.
void crash_at(std::string name);
void clear_hooks();

}  // namespace kestrove::os
