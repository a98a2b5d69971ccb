#include "app/shell/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/tests/support/temp_dir.hpp"

namespace kestrove::shell {
namespace {

TEST(Autostart, ConfigFolderFromTheEnvironmentOrHome) {
    EXPECT_EQ(config_home("/xdg/config", "/home/ann"), std::filesystem::path("/xdg/config"));
    EXPECT_EQ(config_home(std::nullopt, "/home/ann"), std::filesystem::path("/home/ann/.config"));
    EXPECT_EQ(config_home("", "/home/ann"), std::filesystem::path("/home/ann/.config"));
    EXPECT_EQ(config_home("relative/config", "/home/ann"), std::filesystem::path("/home/ann/.config"));
    EXPECT_FALSE(config_home(std::nullopt, ""));
    EXPECT_EQ(autostart_entry_path("/home/ann/.config", "Kestrove"),
              std::filesystem::path("/home/ann/.config/autostart/Kestrove.desktop"));
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/kestrove", "/usr/bin/kestrove"},
        {"/opt/My Apps/kestrove", "\"/opt/My Apps/kestrove\""},
        {"/opt/a\"b/kestrove", "\"/opt/a\\\\\"b/kestrove\""},
        {"/opt/$HOME/kestrove", "\"/opt/\\\\$HOME/kestrove\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/100%/kestrove", "/opt/100%%/kestrove"},
        {"/opt/new\nline", "\"/opt/new\\nline\""},
    };
    for (const auto& [argument, written] : cases) EXPECT_EQ(exec_argument(argument), written) << argument;
}

TEST(Autostart, EntryRunsTheProgramAlone) {
    EXPECT_EQ(autostart_entry("Kestrove", "/opt/kestrove/kestrove"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestrove\n"
              "TryExec=/opt/kestrove/kestrove\n"
              "Exec=/opt/kestrove/kestrove\n"
              "Icon=kestrove\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// The entry names its program in TryExec, so that a session skips it once
// the program is gone: the path as it is, with only the escapes of a string
// value (no quoting, no field codes).
TEST(Autostart, EntryNamesTheProgramToTry) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/kestrove", "TryExec=/usr/bin/kestrove\nExec=/usr/bin/kestrove\n"},
        {"/opt/My Apps/kestrove", "TryExec=/opt/My Apps/kestrove\nExec=\"/opt/My Apps/kestrove\"\n"},
        {"/opt/back\\slash", "TryExec=/opt/back\\\\slash\nExec=\"/opt/back\\\\\\\\slash\"\n"},
        {"/opt/100%/kestrove", "TryExec=/opt/100%/kestrove\nExec=/opt/100%%/kestrove\n"},
    };
    for (const auto& [program, lines] : cases) {
        EXPECT_NE(autostart_entry("Kestrove", program).find(lines), std::string::npos) << program;
    }
}

// The desktop's own checker accepts the entry, also for a program whose path
// needs quoting.
TEST(Autostart, EntryPassesTheDesktopEntryChecker) {
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "desktop-file-validate is not installed";
    }
    testing::TempDir dir;
    for (const char* program : {"/usr/bin/kestrove", "/opt/My Apps/kestrove"}) {
        const std::filesystem::path entry = dir / "kestrove.desktop";
        testing::write_file(entry, autostart_entry("Kestrove", program));
        const std::string command = "desktop-file-validate '" + entry.native() + "' >'" +
                                    (dir / "validate.log").native() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << program << ": " << testing::read_file(dir / "validate.log");
    }
}

TEST(Autostart, EnableWritesAndDisableRemovesTheEntry) {
    testing::TempDir dir;
    const std::filesystem::path config = dir / "config";
    const std::filesystem::path entry = config / "autostart" / "Kestrove.desktop";

    ASSERT_TRUE(enable_autostart(config, "Kestrove", "/opt/old/kestrove"));
    ASSERT_TRUE(enable_autostart(config, "Kestrove", "/opt/new/kestrove"));
    EXPECT_EQ(testing::read_file(entry), autostart_entry("Kestrove", "/opt/new/kestrove"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config / "autostart"),
                            std::filesystem::directory_iterator()),
              1) << "no temporary file is left behind";

    ASSERT_TRUE(disable_autostart(config, "Kestrove"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(disable_autostart(config, "Kestrove")) << "an absent entry counts as removed";
}

TEST(Autostart, FailuresNameThePlace) {
    testing::TempDir dir;
    testing::write_file(dir / "config", "a file where the folder should be");
    auto enabled = enable_autostart(dir / "config", "Kestrove", "/opt/kestrove");
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().user_text().find("autostart"), std::string::npos) << enabled.error().user_text();

    std::filesystem::create_directories(dir / "other" / "autostart" / "Kestrove.desktop" / "inside");
    auto disabled = disable_autostart(dir / "other", "Kestrove");
    ASSERT_FALSE(disabled);
    EXPECT_NE(disabled.error().user_text().find("Cannot remove"), std::string::npos);
}

TEST(Autostart, RunningProgramIsCanonical) {
    auto program = current_executable();
    ASSERT_TRUE(program) << program.error().user_text();
    EXPECT_TRUE(program->is_absolute());
    EXPECT_EQ(program->filename(), "shell_autostart_test");
}

}  // namespace
}  // namespace kestrove::shell
