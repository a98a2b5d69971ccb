#include "core/os/processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/support/temp_dir.hpp"

namespace kestrove::os {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::TempDir;
using kestrove::testing::write_file;

TEST(Processes, SameNameIgnoresAsciiCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"hades", "Hades", true},
        {"HADES.EXE", "hades.exe", true},
        {"Hades.exe", "Hades", false},       // no extension stripping
        {"Hades II", "Hades", false},        // whole name only
        {"Stardew Valley", "Stardew Valley.exe", false},
        {"\xC3\x89lan", "\xC3\xA9lan", false},  // non-ASCII letters do not fold
        {"", "", true},
        {"a", "", false},
        {"[@", "{`", false},                 // only A-Z fold, not every byte 0x20 apart
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_process_name(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(Processes, BaseNameSplitsAtBothSeparators) {
    struct Case {
        std::string_view path, name;
    };
    const Case cases[] = {
        {"/usr/bin/hades", "hades"},
        {"Z:\\games\\Hades\\Hades.exe", "Hades.exe"},
        {"C:/x\\y/Game.exe", "Game.exe"},
        {"Hades", "Hades"},
        {"/usr/bin/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_base_name(c.path), c.name) << c.path;
    }
}

TEST(Processes, ReadsExecutableAndFirstArgumentOfEveryProcess) {
    TempDir proc;
    // A native program: argv[0] and the executable agree.
    write_file(proc / "100/cmdline", std::string("/usr/games/celeste\0--fullscreen\0", 33));
    fs::create_symlink("/usr/games/celeste", proc / "100/exe");
    // A Windows game under Wine: the executable is Wine's loader, argv[0]
    // the Windows path of the game, longer than the 15 bytes of comm.
    write_file(proc / "200/cmdline", std::string("Z:\\Games\\Stardew Valley\\Stardew Valley.exe\0", 44));
    fs::create_symlink("/usr/bin/wine64-preloader", proc / "200/exe");
    write_file(proc / "200/comm", "Stardew Valley.");
    // A process whose executable is unreadable (another user's) and whose
    // command line is empty contributes nothing; one with only an exe counts.
    write_file(proc / "300/cmdline", "");
    write_file(proc / "400/cmdline", "");
    fs::create_symlink("/opt/game/bin/Game (deleted)", proc / "400/exe");
    // Entries that are not process ids are ignored.
    write_file(proc / "self/cmdline", std::string("ignored\0", 8));
    write_file(proc / "meminfo", "x");

    auto names = process_names_under(proc.path().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("celeste", "celeste", "Stardew Valley.exe",
                                                       "wine64-preloader", "Game"));
}

TEST(Processes, MissingProcFolderGivesEmptyList) {
    TempDir dir;
    EXPECT_TRUE(process_names_under((dir / "nothing").string()).empty());
}

TEST(Processes, SystemListFindsThisTestProgram) {
    auto names = SystemProcessList().names();
    auto self = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_THAT(names, ::testing::Contains(self));
}

}  // namespace
}  // namespace kestrove::os
