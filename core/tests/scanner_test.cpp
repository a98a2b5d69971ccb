#include "core/scanner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/support/temp_dir.hpp"

namespace kestrove::scanner {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::TempDir;
using kestrove::testing::write_file;

void make_dirs(const fs::path& root, std::initializer_list<const char*> relative) {
    for (const char* r : relative) {
        fs::create_directories(root / r);
    }
}

// A manifest as the Steam client writes it: tabs, nested blocks, LF endings.
std::string manifest(std::string_view app_id, std::string_view name, std::string_view install_dir) {
    std::string text = "\"AppState\"\n{\n";
    text += "\t\"appid\"\t\t\"" + std::string(app_id) + "\"\n";
    text += "\t\"Universe\"\t\t\"1\"\n";
    if (!name.empty()) {
        text += "\t\"name\"\t\t\"" + std::string(name) + "\"\n";
    }
    text += "\t\"StateFlags\"\t\t\"4\"\n";
    text += "\t\"installdir\"\t\t\"" + std::string(install_dir) + "\"\n";
    text += "\t\"InstalledDepots\"\n\t{\n\t\t\"" + std::string(app_id) +
            "1\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7182519331290483393\"\n\t\t\t\"size\"\t\t\"1024\"\n\t\t}\n\t}\n}\n";
    return text;
}

EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

std::vector<std::string> names(const std::vector<DiscoveryCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        out.push_back(c.name);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Steam manifest reader

TEST(AcfValue, ReadsTheFirstLineStartingWithTheKey) {
    struct Case {
        const char* what;
        std::string text;
        std::string key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"plain", manifest("413150", "Stardew Valley", "Stardew Valley"), "name", "Stardew Valley"},
        {"install folder", manifest("413150", "Stardew Valley", "Stardew Valley"), "installdir", "Stardew Valley"},
        {"absent key", manifest("413150", "", "Stardew Valley"), "name", std::nullopt},
        {"key is case-sensitive", manifest("413150", "Hades", "Hades"), "Name", std::nullopt},
        {"nested block decides when it comes first", "\"AppState\"\n{\n\t\"Depot\"\n\t{\n\t\t\"size\"\t\"1\"\n\t}\n\t\"size\"\t\"2\"\n}\n",
         "size", "1"},
        {"CRLF line endings", "\"AppState\"\r\n{\r\n\t\"name\"\t\t\"Hades\"\r\n}\r\n", "name", "Hades"},
        {"last line without line feed", "\"name\" \"Hades\"", "name", "Hades"},
        {"escaped quotes", "\"name\"\t\"The \\\"Quoted\\\" Game\"\n", "name", "The \"Quoted\" Game"},
        {"escaped backslash", "\"name\"\t\"a\\\\b\"\n", "name", "a\\b"},
        {"other escapes keep the backslash", "\"name\"\t\"C:\\games\\n\"\n", "name", "C:\\games\\n"},
        {"missing closing quote", "\"name\"\t\"Hades\n\"name\"\t\"Other\"\n", "name", std::nullopt},
        {"backslash at the end", "\"name\"\t\"Hades\\", "name", std::nullopt},
        {"key without value stops the search", "\"name\"\n\"name\"\t\"Later\"\n", "name", std::nullopt},
        {"value not quoted", "\"name\"\tHades\n", "name", std::nullopt},
        {"line not starting with a quote is passed over", "x \"name\" \"No\"\n\"name\" \"Yes\"\n", "name", "Yes"},
        {"Unicode white space around tokens", "\xE3\x80\x80\"name\"\xC2\xA0\"Hades\"\xE2\x80\x83\n", "name", "Hades"},
        {"empty value", "\"name\"\t\"\"\n", "name", ""},
        {"empty text", "", "name", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acf_value(c.text, c.key), c.value) << c.what;
    }
}

TEST(AcfToken, AdvancesPastEachToken) {
    const std::string line = "  \"appid\"\t\"42\"  x\"y\"";
    std::size_t pos = 0;
    EXPECT_EQ(acf_token(line, pos), "appid");
    EXPECT_EQ(acf_token(line, pos), "42");
    // "x" is not a quote: nothing, and the "x" is consumed.
    EXPECT_EQ(acf_token(line, pos), std::nullopt);
    EXPECT_EQ(line[pos], '"');
    EXPECT_EQ(acf_token(line, pos), "y");
    EXPECT_EQ(pos, line.size());
    EXPECT_EQ(acf_token(line, pos), std::nullopt);
}

// ---------------------------------------------------------------------------
// Wildcard matcher

TEST(Glob, MatchesInAscendingOrderFolderByFolder) {
    TempDir tmp;
    const fs::path r = tmp.path();
    make_dirs(r, {"p/b/s", "p/a/s", "p/A/s", "p/.hidden/s", "p/c/other", "q/x1", "q/x2", "q/y1", "q/x10",
                  "deep/a/b/c/t", "deep/t", "deep/z/t"});
    write_file(r / "q/x3", "a file");
    const std::string base = r.native();
    struct Case {
        std::string pattern;
        std::vector<std::string> matches;
    };
    const Case cases[] = {
        {"p/*/s", {"p/.hidden/s", "p/A/s", "p/a/s", "p/b/s"}},
        {"q/x?", {"q/x1", "q/x2", "q/x3"}},
        {"q/x*", {"q/x1", "q/x10", "q/x2", "q/x3"}},
        {"q/[xy]1", {"q/x1", "q/y1"}},
        {"q/x[0-2]", {"q/x1", "q/x2"}},
        {"q/[!x]*", {"q/y1"}},
        {"q/[]x]1", {"q/x1"}},
        {"p/a/s", {"p/a/s"}},
        {"p/[a]/s", {"p/a/s"}},
        {"p/missing/s", {}},
        {"P/*/s", {}},
        {"deep/**/t", {"deep/t", "deep/a/b/c/t", "deep/z/t"}},
        {"q//x1", {"q/x1"}},
    };
    for (const Case& c : cases) {
        auto got = glob(base + "/" + c.pattern);
        ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().user_text();
        std::vector<std::string> want;
        for (const auto& m : c.matches) {
            want.push_back(base + "/" + m);
        }
        EXPECT_EQ(*got, want) << c.pattern;
    }
}

TEST(Glob, RejectsMalformedPatterns) {
    for (const char* pattern : {"/tmp/a[bc", "/tmp/a**/b", "/tmp/[z-a]", "/tmp/[!"}) {
        auto got = glob(pattern);
        ASSERT_FALSE(got.has_value()) << pattern;
        EXPECT_TRUE(got.error().message().starts_with(std::string("Invalid path pattern \"") + pattern + "\": "))
            << got.error().message();
    }
}

TEST(Glob, RecursiveWildcardDoesNotFollowSymbolicLinks) {
    TempDir tmp;
    const fs::path r = tmp.path();
    make_dirs(r, {"tree/a/save", "outside/save"});
    // A loop back to the top and a link leading out of the tree.
    fs::create_directory_symlink(r / "tree", r / "tree/a/loop");
    fs::create_directory_symlink(r / "outside", r / "tree/out");
    auto got = glob(r.native() + "/tree/**/save");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<std::string>{r.native() + "/tree/a/save"});
    // A named link is still followed.
    got = glob(r.native() + "/tree/out/save");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<std::string>{r.native() + "/tree/out/save"});
}

TEST(ExpandPattern, FillsHomeAndVariablesAsLiteralText) {
    const auto env = env_of({{"APPDATA", "C:/Users/p[1]/Roaming"},
                             {"USERPROFILE", "%APPDATA%"},
                             {"LOCALAPPDATA", std::string("bad\xFF")}});
    struct Case {
        std::string pattern;
        std::vector<PatternPiece> pieces;
    };
    const Case cases[] = {
        {"~/Saves/*", {{"/home/[me]", true}, {"/Saves/*", false}}},
        {"~", {{"/home/[me]", true}}},
        {"a/~/b", {{"a/~/b", false}}},
        {"~user/b", {{"~user/b", false}}},
        {"%APPDATA%/Game", {{"C:/Users/p[1]/Roaming", true}, {"/Game", false}}},
        // A value is never searched for further placeholders.
        {"%USERPROFILE%/x", {{"%APPDATA%", true}, {"/x", false}}},
        // Unset variables and values that are not UTF-8 leave the placeholder.
        {"%LOCALAPPDATA%/x/%PROGRAMFILES(X86)%", {{"%LOCALAPPDATA%/x/%PROGRAMFILES(X86)%", false}}},
        {"x%APPDATA%%APPDATA%", {{"x", false}, {"C:/Users/p[1]/Roaming", true}, {"C:/Users/p[1]/Roaming", true}}},
    };
    for (const Case& c : cases) {
        const auto got = expand_pattern(c.pattern, "/home/[me]", env);
        ASSERT_EQ(got.size(), c.pieces.size()) << c.pattern;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.pieces[i].text) << c.pattern;
            EXPECT_EQ(got[i].literal, c.pieces[i].literal) << c.pattern;
        }
    }
    // A home folder holding "%APPDATA%" keeps it.
    const auto home = expand_pattern("~/a", "/h/%APPDATA%", env);
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home[0].text, "/h/%APPDATA%");
}

TEST(Glob, LiteralPiecesMatchThemselvesOnly) {
    TempDir tmp;
    const fs::path r = tmp.path();
    make_dirs(r, {"h[ab]*?/s", "ha12/s", "hb/s"});
    const std::vector<PatternPiece> pieces = {{r.native() + "/h[ab]*?", true}, {"/s", false}};
    auto got = glob(pieces);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<std::string>{r.native() + "/h[ab]*?/s"});
    // The same text as pattern text is a wildcard.
    got = glob(r.native() + "/h[ab]*/s");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::string>{r.native() + "/ha12/s", r.native() + "/hb/s"}));
}

// ---------------------------------------------------------------------------
// Steam library

struct SteamLibrary {
    fs::path steamapps;
    fs::path common() const { return steamapps / "common"; }
    void game(const char* folder) const { fs::create_directories(common() / folder); }
    void app(const std::string& file, const std::string& text) const { write_file(steamapps / file, text); }
};

TEST(SteamInstalls, NamesGamesFromTheirManifests) {
    TempDir tmp;
    SteamLibrary lib{tmp / "steamapps"};
    lib.game("Hades");
    lib.game("Stardew Valley");
    lib.game("NoManifest");
    lib.game("Blank Name");
    lib.game("Odd Id");
    lib.game(".hidden");
    lib.game("Steam Controller Configs");
    lib.game("steamworks common");
    lib.app("appmanifest_1145360.acf", manifest("1145360", "Hades", "Hades"));
    lib.app("appmanifest_413150.acf", manifest("413150", "Stardew Valley", "Stardew Valley"));
    lib.app("appmanifest_1.acf", manifest("1", " \t", "Blank Name"));
    lib.app("appmanifest_2.acf", manifest("12a", "Odd", "Odd Id"));
    // Manifests whose folder is absent or unsafe give nothing.
    lib.app("appmanifest_3.acf", manifest("3", "Gone", "Gone"));
    lib.app("appmanifest_4.acf", manifest("4", "Escape", "../Hades"));
    // Files that are not manifests by name are not read.
    lib.app("appmanifest_5.acf.bak", manifest("5", "Backup", "NoManifest"));
    lib.app("libraryfolders.vdf", manifest("6", "Library", "NoManifest"));
    write_file(lib.common() / "file.txt", "not a game");
    fs::create_directory_symlink(tmp / "steamapps/common/Hades", lib.common() / "Linked");

    auto got = discover_steam_installs(lib.common());
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    const std::string common = lib.common().native();
    const std::vector<DiscoveryCandidate> want = {
        {"Blank Name", "1", std::nullopt, common + "/Blank Name", kSourceSteamInstall},
        {"Hades", "1145360", std::nullopt, common + "/Hades", kSourceSteamInstall},
        {"NoManifest", std::nullopt, std::nullopt, common + "/NoManifest", kSourceSteamInstall},
        {"Odd", std::nullopt, std::nullopt, common + "/Odd Id", kSourceSteamInstall},
        {"Stardew Valley", "413150", std::nullopt, common + "/Stardew Valley", kSourceSteamInstall},
        {"steamworks common", std::nullopt, std::nullopt, common + "/steamworks common", kSourceSteamInstall},
    };
    EXPECT_EQ(*got, want);
}

TEST(SteamInstalls, IgnoresUnsafeInstallFolders) {
    for (const char* install_dir : {"a/b", "..", "a\\\\b", "C:x", "", "./a", "/abs"}) {
        TempDir tmp;
        SteamLibrary lib{tmp / "steamapps"};
        make_dirs(lib.common(), {"a/b", "a", "C:x"});
        lib.app("appmanifest_7.acf", manifest("7", "Named", install_dir));
        auto got = discover_steam_installs(lib.common());
        ASSERT_TRUE(got.has_value()) << install_dir;
        for (const auto& c : *got) {
            EXPECT_NE(c.name, "Named") << install_dir;
        }
    }
}

TEST(SteamInstalls, TwoManifestsForOneFolderGiveOneCandidate) {
    TempDir tmp;
    SteamLibrary lib{tmp / "steamapps"};
    lib.game("Game");
    lib.app("appmanifest_1.acf", manifest("1", "First", "Game"));
    auto got = discover_steam_installs(lib.common());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    // Whichever the listing gives last replaces the other.
    lib.app("appmanifest_2.acf", manifest("2", "Second", "Game"));
    got = discover_steam_installs(lib.common());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE((*got)[0].name == "First" || (*got)[0].name == "Second");
}

TEST(SteamInstalls, MissingLibraryGivesNothing) {
    TempDir tmp;
    auto got = discover_steam_installs(tmp / "steamapps/common");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
}

TEST(SteamInstalls, ManifestSizeLimit) {
    for (std::uint64_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
        TempDir tmp;
        SteamLibrary lib{tmp / "steamapps"};
        lib.game("Game");
        std::string text = manifest("9", "Big", "Game");
        text.resize(size, ' ');
        lib.app("appmanifest_9.acf", text);
        // A large manifest fails even without its game folder being there.
        lib.app("appmanifest_10.acf", manifest("10", "Other", "Absent"));
        auto got = discover_steam_installs(lib.common());
        if (size == kMaxManifestBytes) {
            ASSERT_TRUE(got.has_value()) << got.error().user_text();
            EXPECT_EQ(names(*got), std::vector<std::string>{"Big"});
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().user_text(),
                      "Steam manifest is unexpectedly large: " + (lib.steamapps / "appmanifest_9.acf").native());
        }
    }
}

TEST(SteamInstalls, UnreadableManifestFailsWithItsPath) {
    TempDir tmp;
    SteamLibrary lib{tmp / "steamapps"};
    lib.game("Game");
    lib.app("appmanifest_1.acf", "\"name\"\t\"\xFF\"\n");
    auto got = discover_steam_installs(lib.common());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Cannot read Steam manifest " + (lib.steamapps / "appmanifest_1.acf").native());
    ASSERT_NE(got.error().cause(), nullptr);
}

TEST(SteamInstalls, CommonThatIsAFileFailsToList) {
    TempDir tmp;
    SteamLibrary lib{tmp / "steamapps"};
    write_file(lib.common(), "");
    auto got = discover_steam_installs(lib.common());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Cannot read Steam game folder " + lib.common().native());
}

TEST(SortCandidates, ByLowerCasedNameKeepingOrderOfEqualKeys) {
    std::vector<DiscoveryCandidate> list = {
        {"beta", std::nullopt, "1", std::nullopt, kSourceSaveFolder},
        {"Alpha", std::nullopt, "2", std::nullopt, kSourceSaveFolder},
        {"ALPHA", std::nullopt, "3", std::nullopt, kSourceSaveFolder},
        {"\xC3\x89lan", std::nullopt, "4", std::nullopt, kSourceSaveFolder},  // "Élan" sorts as "élan"
        {"zeta", std::nullopt, "5", std::nullopt, kSourceSaveFolder},
        {"Zed", std::nullopt, "6", std::nullopt, kSourceSteamInstall},
    };
    sort_candidates(list);
    std::vector<std::string> paths;
    for (const auto& c : list) {
        paths.push_back(*c.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"2", "3", "1", "6", "5", "4"}));
}

}  // namespace
}  // namespace kestrove::scanner
