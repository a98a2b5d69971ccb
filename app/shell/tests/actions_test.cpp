#include "app/shell/actions.hpp"

#include <gtest/gtest.h>

namespace kestrove::shell {
namespace {

TEST(Shortcuts, IdentifiersTextsAndOrder) {
    EXPECT_EQ(kPanicShortcut.id(), 0x020800ABu);
    EXPECT_EQ(kCheckpointShortcut.id(), 0x02080025u);
    EXPECT_EQ(kShowWindowShortcut.id(), 0x0208003Eu);
    EXPECT_EQ(kPanicShortcut.text(), "shift+control+F12");
    EXPECT_EQ(kCheckpointShortcut.text(), "shift+control+KeyS");
    EXPECT_EQ(kShowWindowShortcut.text(), "shift+control+Space");
    EXPECT_EQ(kShortcuts[0], kPanicShortcut);
    EXPECT_EQ(kShortcuts[1], kCheckpointShortcut);
    EXPECT_EQ(kShortcuts[2], kShowWindowShortcut);
}

TEST(Shortcuts, RegistrationFailureTexts) {
    EXPECT_EQ(shortcut_error_line("shift+control+KeyS is taken"), "Could not register shortcut: shift+control+KeyS is taken");
    EXPECT_EQ(shortcut_warning("shift+control+KeyS is taken"),
              "Global shortcut registration failed: shift+control+KeyS is taken. Use the UI or system tray instead.");
}

// The capture a quick action runs, or none.
std::optional<request::Capture> capture_of(const ShellAction& action) {
    if (action.kind != ShellAction::Kind::quick_action || !action.request) return std::nullopt;
    if (const auto* capture = std::get_if<request::Capture>(&*action.request)) return *capture;
    return std::nullopt;
}

TEST(Shortcuts, PressesActReleasesDoNot) {
    for (const Shortcut& shortcut : kShortcuts) {
        EXPECT_EQ(shortcut_action(shortcut, KeyState::released).kind, ShellAction::Kind::nothing);
    }
    EXPECT_EQ(shortcut_action(kShowWindowShortcut, KeyState::pressed).kind, ShellAction::Kind::show_window);
    EXPECT_FALSE(shortcut_action(kShowWindowShortcut, KeyState::pressed).request);

    const auto panic = capture_of(shortcut_action(kPanicShortcut, KeyState::pressed));
    ASSERT_TRUE(panic);
    EXPECT_EQ(panic->kind, "panic");
    EXPECT_EQ(panic->game_id, std::nullopt);
    EXPECT_EQ(panic->label, "");

    const auto checkpoint = capture_of(shortcut_action(kCheckpointShortcut, KeyState::pressed));
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->kind, "manual");
    EXPECT_EQ(checkpoint->game_id, std::nullopt);
    EXPECT_EQ(checkpoint->label, "");
}

TEST(TrayMenu, ItemsRouteToTheirActions) {
    EXPECT_EQ(tray_action("open").kind, ShellAction::Kind::show_window);
    EXPECT_EQ(tray_action("quit").kind, ShellAction::Kind::quit);
    EXPECT_EQ(capture_of(tray_action("checkpoint"))->kind, "manual");
    EXPECT_EQ(capture_of(tray_action("panic"))->kind, "panic");
    const ShellAction pause = tray_action("pause");
    ASSERT_EQ(pause.kind, ShellAction::Kind::quick_action);
    EXPECT_TRUE(std::holds_alternative<request::ToggleMonitoring>(*pause.request));
    for (const char* other : {"status", "", "Quit", "unknown"}) {
        EXPECT_EQ(tray_action(other).kind, ShellAction::Kind::nothing) << other;
    }
}

}  // namespace
}  // namespace kestrove::shell
