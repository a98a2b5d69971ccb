#include "app/shell/window_policy.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/support/temp_dir.hpp"

namespace kestrove::shell {
namespace {

TEST(WindowPolicy, ClosingHidesOnlyWhereATrayCanBringTheWindowBack) {
    struct Case {
        bool minimize_to_tray;
        bool tray_shown;
        WindowExit close;
        WindowExit hide;
    };
    const Case cases[] = {
        {true, true, WindowExit::hide, WindowExit::hide},
        {true, false, WindowExit::minimize, WindowExit::minimize},
        {false, true, WindowExit::close, WindowExit::hide},
        {false, false, WindowExit::close, WindowExit::minimize},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(close_action(c.minimize_to_tray, c.tray_shown), c.close)
            << "minimize_to_tray " << c.minimize_to_tray << ", tray " << c.tray_shown;
        EXPECT_EQ(hide_action(c.tray_shown), c.hide) << "tray " << c.tray_shown;
    }
}

TEST(WindowPolicy, OneInstancePerCanonicalDataFolder) {
    testing::TempDir root;
    const auto library = root / "library";
    std::filesystem::create_directories(library);
    std::filesystem::create_directory_symlink(library, root / "link");

    const auto id = instance_id(library);
    ASSERT_TRUE(id);
    EXPECT_TRUE(g_application_id_is_valid(id->c_str())) << *id;
    EXPECT_TRUE(id->starts_with("app.kestrove.desktop.")) << *id;
    // Every spelling of the same folder names the same instance.
    for (const auto& same : {library / "", root / "." / "library", root / "link", root / "x" / ".." / "library"}) {
        EXPECT_EQ(instance_id(same), id) << same;
    }
    // A relative path counts from the working folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    EXPECT_EQ(instance_id("library"), id);
    std::filesystem::current_path(previous);

    // Another folder runs on its own, also one that does not exist yet; that
    // one keeps its id once it has been created.
    const auto fresh = root / "fresh" / "data";
    const auto before = instance_id(fresh);
    ASSERT_TRUE(before);
    EXPECT_NE(before, id);
    std::filesystem::create_directories(fresh);
    EXPECT_EQ(instance_id(fresh), before);

    EXPECT_FALSE(instance_id(""));
}

}  // namespace
}  // namespace kestrove::shell
