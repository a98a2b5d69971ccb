/*
 * Checks how games and their save folders are found on disk, from the smallest reader up to the
 * whole search. Manifest text is read token by token and line by line, and path patterns are first
 * expanded into pieces and then matched against folders. Definitions supply those patterns, and
 * `discover` joins the save folders they find with the games in the Steam library. The tests build
 * real folder trees in temporary directories and pass home, platform and environment in as
 * arguments, so the machine's own games play no part. Errors that are hard to produce on a real
 * disk come from a replaced system layer.
 */
#include "core/scanner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::scanner {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::TempDir;
using kestrove::testing::write_file;

// Parents are created as needed and a folder that exists already is no error, so lists may
// overlap, such as "a/b" followed by "a".
void make_dirs(const fs::path& root, std::initializer_list<const char*> relative) {
    for (const char* r : relative) {
        fs::create_directories(root / r);
    }
}

// A manifest as the Steam client writes it: tabs, nested blocks, LF endings.
std::string manifest(std::string_view app_id, std::string_view name, std::string_view install_dir) {
    // Values go in unescaped. A caller that wants a backslash in the value must pass it doubled,
    // the way the manifest format stores it.
    std::string text = "\"AppState\"\n{\n";
    text += "\t\"appid\"\t\t\"" + std::string(app_id) + "\"\n";
    text += "\t\"Universe\"\t\t\"1\"\n";
    // An empty name leaves the whole line out, which gives a manifest without the key. A blank
    // name such as " \t" is still written, and that is a different case for the scanner.
    if (!name.empty()) {
        text += "\t\"name\"\t\t\"" + std::string(name) + "\"\n";
    }
    text += "\t\"StateFlags\"\t\t\"4\"\n";
    text += "\t\"installdir\"\t\t\"" + std::string(install_dir) + "\"\n";
    // The nested block has keys of its own, so that a reader has to cope with lines that do not
    // belong to the top level. Its inner key is the app id with a 1 appended: 413150 gives
    // "4131501".
    text += "\t\"InstalledDepots\"\n\t{\n\t\t\"" + std::string(app_id) +
            "1\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7182519331290483393\"\n\t\t\t\"size\"\t\t\"1024\"\n\t\t}\n\t}\n}\n";
    return text;
}

EnvLookup env_of(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, so the lookup owns its values and stays valid after this
    // function returns. A name that is not in the map gives nullopt, which is distinct from a
    // variable set to empty text.
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

// Keeps the order of the candidates, so a comparison with its result checks sorting as well as
// content.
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
    // Two rules run through these cases. The reader goes by lines and ignores nesting, so a "size"
    // inside a block wins over a later one at the top level. And the first line that starts with
    // the key decides: if its value is missing, unquoted or unclosed, the result is nothing, even
    // when a later line with the same key would be readable.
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
        // Both sides are optionals, so an empty value ("") and an absent one (nullopt) are told
        // apart.
        EXPECT_EQ(acf_value(c.text, c.key), c.value) << c.what;
    }
}

TEST(AcfToken, AdvancesPastEachToken) {
    const std::string line = "  \"appid\"\t\"42\"  x\"y\"";
    // `pos` is passed on from call to call: a token read moves it past the closing quote, and the
    // next call skips the white space in front of its own token.
    std::size_t pos = 0;
    EXPECT_EQ(acf_token(line, pos), "appid");
    EXPECT_EQ(acf_token(line, pos), "42");
    // "x" is not a quote: nothing, and the "x" is consumed.
    EXPECT_EQ(acf_token(line, pos), std::nullopt);
    // The x stands at index 16, so `pos` must now be 17, the opening quote of "y". Consuming the
    // bad character lets a caller that keeps on calling make progress.
    EXPECT_EQ(line[pos], '"');
    EXPECT_EQ(acf_token(line, pos), "y");
    EXPECT_EQ(pos, line.size());
    // At the end of the line there is no token left, and the call must not read past it.
    EXPECT_EQ(acf_token(line, pos), std::nullopt);
}

// ---------------------------------------------------------------------------
// Wildcard matcher

TEST(Glob, MatchesInAscendingOrderFolderByFolder) {
    TempDir tmp;
    const fs::path r = tmp.path();
    // "p/a" and "p/A" have to be two folders here, so the temporary directory must be on a file
    // system that tells case apart.
    make_dirs(r, {"p/b/s", "p/a/s", "p/A/s", "p/.hidden/s", "p/c/other", "q/x1", "q/x2", "q/y1", "q/x10",
                  "deep/a/b/c/t", "deep/t", "deep/z/t"});
    // A plain file among folders: the matcher returns it like any other entry, so a caller that
    // wants folders has to check for itself.
    write_file(r / "q/x3", "a file");
    const std::string base = r.native();
    struct Case {
        std::string pattern;
        std::vector<std::string> matches;
    };
    // Names are ordered by their bytes, which puts ".hidden" before "A", "A" before "a", and "x10"
    // before "x2". The order applies at each folder level and not to the finished paths: "deep/t"
    // comes before "deep/a/b/c/t", because "**" first tries matching no folder at all. A "]"
    // directly after "[" stands for itself, and a doubled slash counts as one.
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
        // The result is dereferenced below, so a failed match has to end the test here.
        ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().user_text();
        std::vector<std::string> want;
        for (const auto& m : c.matches) {
            want.push_back(base + "/" + m);
        }
        EXPECT_EQ(*got, want) << c.pattern;
    }
}

TEST(Glob, RejectsMalformedPatterns) {
    // In turn: a bracket that is not closed, "**" joined to other text in one path part, a range
    // that runs backwards, and a negated bracket without an end. Each is an error and not an empty
    // result, so a typing mistake in a definition does not look like a game without saves.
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
    // If "**" entered links, this one would add "tree/out/save" to the matches, and the loop above
    // would offer the same folders again at ever greater depth.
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
    // The values are chosen to cause trouble if they were read as anything but text: one holds
    // brackets, one looks like a placeholder and one is not valid UTF-8.
    const auto env = env_of({{"APPDATA", "C:/Users/p[1]/Roaming"},
                             {"USERPROFILE", "%APPDATA%"},
                             {"LOCALAPPDATA", std::string("bad\xFF")}});
    struct Case {
        std::string pattern;
        std::vector<PatternPiece> pieces;
    };
    // The flag is true for inserted text, which must match itself, and false for text from the
    // pattern, where wildcards work. "~" is replaced only as the first character with a slash or
    // the end behind it, so "a/~/b" and "~user/b" stay as they are. Two placeholders side by side
    // give two pieces, and a placeholder left in place stays part of the surrounding pattern text.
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
        // The sizes must agree before the loop indexes both lists with the same counter.
        ASSERT_EQ(got.size(), c.pieces.size()) << c.pattern;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.pieces[i].text) << c.pattern;
            EXPECT_EQ(got[i].literal, c.pieces[i].literal) << c.pattern;
        }
    }
    // A home folder holding "%APPDATA%" keeps it.
    const auto home = expand_pattern("~/a", "/h/%APPDATA%", env);
    // Guards the access to the first piece on the next line.
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home[0].text, "/h/%APPDATA%");
}

TEST(Glob, LiteralPiecesMatchThemselvesOnly) {
    TempDir tmp;
    const fs::path r = tmp.path();
    // The first folder really is named "h[ab]*?". The other two are names that this text, or its
    // shorter form below, would match if it were read as a wildcard.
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
    // Manifests lie directly in this folder and the games one level down in "common". The scanner
    // is given the "common" path and finds the manifests beside it.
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
    // A blank name is treated like a missing one: the candidate takes its folder's name and still
    // keeps app id 1.
    lib.app("appmanifest_1.acf", manifest("1", " \t", "Blank Name"));
    // The id has to be all digits. "12a" is dropped, but the name "Odd" from the same manifest
    // still replaces the folder name.
    lib.app("appmanifest_2.acf", manifest("12a", "Odd", "Odd Id"));
    // Manifests whose folder is absent or unsafe give nothing.
    lib.app("appmanifest_3.acf", manifest("3", "Gone", "Gone"));
    lib.app("appmanifest_4.acf", manifest("4", "Escape", "../Hades"));
    // Files that are not manifests by name are not read.
    lib.app("appmanifest_5.acf.bak", manifest("5", "Backup", "NoManifest"));
    lib.app("libraryfolders.vdf", manifest("6", "Library", "NoManifest"));
    write_file(lib.common() / "file.txt", "not a game");
    // Points to a real game folder, and "Linked" must still not appear in the result: links in
    // "common" are not counted as games.
    fs::create_directory_symlink(tmp / "steamapps/common/Hades", lib.common() / "Linked");

    auto got = discover_steam_installs(lib.common());
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    const std::string common = lib.common().native();
    // ".hidden" and "Steam Controller Configs" are missing although both are folders, while
    // "steamworks common" in lower case is listed. "NoManifest" has no app id, because the two
    // files that mention it are passed over by their names. The order follows the candidate's name
    // and not the folder's.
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
    // The manifest holds this text as given, so "a\\\\b" in the source is a doubled backslash in
    // the file and is read as a single one.
    for (const char* install_dir : {"a/b", "..", "a\\\\b", "C:x", "", "./a", "/abs"}) {
        TempDir tmp;
        SteamLibrary lib{tmp / "steamapps"};
        // The folders behind "a/b", "./a" and "C:x" exist, so those manifests are turned away for
        // the form of the name and not because the folder is missing.
        make_dirs(lib.common(), {"a/b", "a", "C:x"});
        lib.app("appmanifest_7.acf", manifest("7", "Named", install_dir));
        auto got = discover_steam_installs(lib.common());
        ASSERT_TRUE(got.has_value()) << install_dir;
        // Folders in "common" may still be listed under their own names. What must not happen is
        // that the manifest lends its name to one of them.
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
    // Either name is right, since the order in which a directory lists its entries is not fixed.
    // The test relies on there being one candidate, not on which manifest wins.
    EXPECT_TRUE((*got)[0].name == "First" || (*got)[0].name == "Second");
}

TEST(SteamInstalls, MissingLibraryGivesNothing) {
    TempDir tmp;
    // Nothing was created under the temporary directory. A machine without Steam is an ordinary
    // case, so a missing folder gives an empty list and not an error.
    auto got = discover_steam_installs(tmp / "steamapps/common");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
}

TEST(SteamInstalls, ManifestSizeLimit) {
    // The limit itself is still allowed and one byte more is refused.
    for (std::uint64_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
        TempDir tmp;
        SteamLibrary lib{tmp / "steamapps"};
        lib.game("Game");
        std::string text = manifest("9", "Big", "Game");
        // Pads behind the closing brace with blanks, which leaves the content readable. This needs
        // a limit larger than the manifest itself, or resize would cut the text short.
        text.resize(size, ' ');
        lib.app("appmanifest_9.acf", text);
        // A large manifest fails even without its game folder being there.
        lib.app("appmanifest_10.acf", manifest("10", "Other", "Absent"));
        auto got = discover_steam_installs(lib.common());
        if (size == kMaxManifestBytes) {
            ASSERT_TRUE(got.has_value()) << got.error().user_text();
            // The second manifest names a folder that does not exist, so "Big" remains the single
            // result.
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
    // The byte \xFF cannot occur in UTF-8, so the file opens but its text is refused. The error
    // names the manifest, and the underlying reason is kept as its cause.
    lib.app("appmanifest_1.acf", "\"name\"\t\"\xFF\"\n");
    auto got = discover_steam_installs(lib.common());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Cannot read Steam manifest " + (lib.steamapps / "appmanifest_1.acf").native());
    ASSERT_NE(got.error().cause(), nullptr);
}

TEST(SteamInstalls, CommonThatIsAFileFailsToList) {
    TempDir tmp;
    SteamLibrary lib{tmp / "steamapps"};
    // Something exists at this path but cannot be listed. Unlike a missing folder, that is
    // reported as an error.
    write_file(lib.common(), "");
    auto got = discover_steam_installs(lib.common());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Cannot read Steam game folder " + lib.common().native());
}

TEST(SteamInstalls, SystemErrorsEndTheCall) {
    TempDir tmp;
    SteamLibrary lib{tmp / "steamapps"};
    lib.game("Game");
    lib.app("appmanifest_1.acf", manifest("1", "Game", "Game"));
    // Taken from the system's own table, so the expected text does not depend on how a platform
    // words the error.
    const std::string denied = std::error_code(EACCES, std::generic_category()).message();
    struct Case {
        os::Op op;
        std::string path_contains;
        std::string text;
    };
    // Failures to list or open carry a sentence with the path, whereas a failed status call passes
    // on the bare system text. The fragment "steamapps" also fits the "common" path, yet the
    // expected message names the library folder, so the manifests' folder is listed before the
    // games.
    const Case cases[] = {
        {os::Op::status, "common", denied},
        {os::Op::list_dir, "steamapps", "Cannot read Steam library " + lib.steamapps.native() + ": " + denied},
        {os::Op::list_dir, "common", "Cannot read Steam game folder " + lib.common().native() + ": " + denied},
        {os::Op::status, "appmanifest_1.acf", denied},
        {os::Op::open, "appmanifest_1.acf",
         "Cannot read Steam manifest " + (lib.steamapps / "appmanifest_1.acf").native() + ": " + denied},
    };
    for (const Case& c : cases) {
        // Built anew for each case, after the files have been written, so the setup is not hit by
        // the fault. `faults` is declared before `use` and therefore outlives it.
        os::FaultySystem faults;
        faults.fail(c.op, 0, EACCES, c.path_contains);
        os::ScopedSystem use(faults);
        auto got = discover_steam_installs(lib.common());
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().user_text(), c.text);
    }
}

TEST(Glob, UnreadableFoldersArePassedOver) {
    TempDir tmp;
    make_dirs(tmp.path(), {"a/x/s", "b/x/s", "c/x/s"});
    os::FaultySystem faults;
    faults.fail(os::Op::list_dir, 0, EACCES, "/b");
    os::ScopedSystem use(faults);
    // "[x]" can match just one name, but it is still a wildcard, so the folder above it has to be
    // listed. That is where "b" fails: its match is lost, while those under "a" and "c" are kept
    // and the call succeeds.
    auto got = glob(tmp.path().native() + "/*/[x]/s");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::string>{tmp.path().native() + "/a/x/s", tmp.path().native() + "/c/x/s"}));
}

TEST(DiscoveryCandidateJson, KeysInTableOrderWithNulls) {
    const DiscoveryCandidate c{"Hades", std::nullopt, std::nullopt, "/lib/common/Hades", kSourceSteamInstall};
    // Absent values are written as null and not left out, so a reader of the JSON finds the same
    // five keys for any candidate.
    json::Object want;
    want.set("name", "Hades");
    want.set("steamAppId", nullptr);
    want.set("path", nullptr);
    want.set("installPath", "/lib/common/Hades");
    want.set("source", "steamInstall");
    EXPECT_EQ(to_json(c), json::Value(want));
}

TEST(SortCandidates, ByLowerCasedNameKeepingOrderOfEqualKeys) {
    // The path serves as a label here, to show where each entry ended up. It is set in every row,
    // because it is dereferenced below.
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
    // "Alpha" and "ALPHA" share the key "alpha" and keep their order, 2 before 3. "zed" comes
    // before "zeta", as d precedes t, and the source has no influence on that. "élan" is last,
    // since its first byte is greater than that of any ASCII letter.
    EXPECT_EQ(paths, (std::vector<std::string>{"2", "3", "1", "6", "5", "4"}));
}

// ---------------------------------------------------------------------------
// Game definitions

TEST(Definitions, BuiltInsInTableOrder) {
    auto defs = definitions();
    ASSERT_TRUE(defs.has_value()) << defs.error().user_text();
    struct Row {
        const char* name;
        const char* app_id;
        std::vector<std::string> executables;
        std::vector<std::string> macos;
    };
    const Row rows[] = {
        {"Baldur's Gate 3", "1086940", {"bg3.exe", "bg3_dx11.exe", "Baldur's Gate 3"},
         {"~/Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/*/Savegames/Story"}},
        {"Elden Ring", "1245620", {"eldenring.exe"}, {}},
        {"Stardew Valley", "413150", {"Stardew Valley.exe", "StardewValley", "Stardew Valley"},
         {"~/.config/StardewValley/Saves"}},
        {"Hollow Knight", "367520", {"hollow_knight.exe", "hollow_knight", "Hollow Knight"},
         {"~/Library/Application Support/unity.Team Cherry.Hollow Knight"}},
        {"Cyberpunk 2077", "1091500", {"Cyberpunk2077.exe"}, {}},
        {"Hades", "1145360", {"Hades.exe", "Hades"}, {"~/Library/Application Support/Supergiant Games/Hades"}},
        {"Backpack Hero", "1970580", {"Backpack Hero", "Backpack Hero.exe"},
         {"~/Library/Application Support/TheJaspel/Backpack Hero"}},
    };
    // The loop indexes both tables, so a different number of definitions has to stop the test
    // first.
    ASSERT_EQ(defs->size(), std::size(rows));
    for (std::size_t i = 0; i < defs->size(); ++i) {
        const Definition& d = (*defs)[i];
        EXPECT_EQ(d.name, rows[i].name);
        EXPECT_EQ(d.steam_app_id, rows[i].app_id);
        EXPECT_EQ(d.executables, rows[i].executables);
        // Every built-in definition carries the three platform keys, also where the list behind
        // one is empty. The calls to at() below depend on this, as they throw for a missing key.
        ASSERT_EQ(d.paths.size(), 3u) << d.name;
        EXPECT_EQ(d.paths.at("macos"), rows[i].macos) << d.name;
        EXPECT_EQ(d.paths.at("windows").size(), 1u) << d.name;
        // Row 6, "Backpack Hero", has an empty list for Linux. The others have one pattern each.
        EXPECT_EQ(d.paths.at("linux").size(), i == 6 ? 0u : 1u) << d.name;
    }
    // The indexes follow the row order above: 2 is "Stardew Valley", 5 is "Hades" and 0 is
    // "Baldur's Gate 3".
    EXPECT_EQ((*defs)[2].paths.at("linux"), std::vector<std::string>{"~/.config/StardewValley/Saves"});
    EXPECT_EQ((*defs)[5].paths.at("windows"), std::vector<std::string>{"%USERPROFILE%/Documents/Saved Games/Hades"});
    EXPECT_EQ((*defs)[0].paths.at("linux"),
              std::vector<std::string>{"~/.local/share/Steam/steamapps/compatdata/1086940/pfx/drive_c/users/steamuser/"
                                       "AppData/Local/Larian Studios/Baldur's Gate 3/PlayerProfiles/*/Savegames/Story"});
}

TEST(Definitions, UserFileIsReadAfterTheBuiltIns) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file
        std::vector<Definition> added;
    };
    // Unknown keys are skipped with whatever is nested in them, and an unknown platform such as
    // "amiga" is kept as data. A platform given twice keeps the later list, in contrast to a
    // repeated field of the definition itself, which is an error. The array form gives the fields
    // by position: name, app id, executables, paths.
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"empty list", "[]\n", {}},
        {"full definition with unknown keys",
         R"([{"name":"Mine","steamAppId":"42","executables":["mine"],"extra":{"a":[1,{"b":null}]},)"
         R"("paths":{"macos":["~/Mine"],"amiga":["x"]}}])",
         {{"Mine", "42", {"mine"}, {{"macos", {"~/Mine"}}, {"amiga", {"x"}}}}}},
        {"optional keys absent or null",
         R"([{"name":"A","paths":{}},{"name":"B","steamAppId":null,"executables":[],"paths":{"linux":[]}}])",
         {{"A", std::nullopt, {}, {}}, {"B", std::nullopt, {}, {{"linux", {}}}}}},
        {"repeated platform key keeps the last list", R"([{"name":"R","paths":{"macos":["a"],"macos":["b"]}}])",
         {{"R", std::nullopt, {}, {{"macos", {"b"}}}}}},
        {"array form", R"([["Arr",null,["arr.exe"],{"macos":["~/Arr"]}]])",
         {{"Arr", std::nullopt, {"arr.exe"}, {{"macos", {"~/Arr"}}}}}},
        {"duplicate names are kept", R"([{"name":"Hades","paths":{}}])", {{"Hades", std::nullopt, {}, {}}}},
    };
    for (const Case& c : cases) {
        TempDir data;
        const fs::path file = data / kUserDefinitionsFile;
        if (c.content) {
            write_file(file, *c.content);
        }
        auto got = load_definitions(file);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().user_text();
        auto want = definitions();
        ASSERT_TRUE(want.has_value());
        // The user's entries follow the built-ins and do not replace them, not even under the same
        // name. Lookups by name that take the first match depend on this order.
        want->insert(want->end(), c.added.begin(), c.added.end());
        EXPECT_EQ(*got, *want) << c.what;
    }
    // Without a path there is no user file to look for, and the seven built-ins remain.
    auto without = load_definitions(std::nullopt);
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->size(), 7u);
}

TEST(Definitions, BadUserFileFailsTheLoadWithTheReadersMessage) {
    struct Case {
        std::string content;
        std::string message;
    };
    // Columns count from 1 and mark where the reader noticed the problem. For a missing field that
    // is the closing brace: in the first case it is character 13. A repeated field is reported at
    // the end of the second key, column 19, and a number in the wrong place at its last digit, so
    // 1086940 starting at column 27 gives 33.
    const Case cases[] = {
        {R"([{"name":"X"}])", "missing field `paths` at line 1 column 13"},
        {R"([{"paths":{}}])", "missing field `name` at line 1 column 13"},
        {R"([{"name":"X","name":"Y","paths":{}}])", "duplicate field `name` at line 1 column 19"},
        {R"([{"name":"X","paths":{}}] x)", "trailing characters at line 1 column 27"},
        {"[\n  {\"name\": \"X\" \"paths\": {}}\n]", "expected `,` or `}` at line 2 column 16"},
        {R"([{"name":5,"paths":{}}])", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"([{"name":"X","steamAppId":1086940,"paths":{}}])",
         "invalid type: integer `1086940`, expected a string at line 1 column 33"},
        {R"([{"name":"X","paths":{"macos":"~/x"}}])",
         "invalid type: string \"~/x\", expected a sequence at line 1 column 35"},
        {R"([{"name":"X","paths":[]}])", "invalid type: sequence, expected a map at line 1 column 21"},
        {R"({"name":"X","paths":{}})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"(["X"])", "invalid type: string \"X\", expected struct Definition at line 1 column 4"},
        {R"([["X",null,[]]])", "invalid length 3, expected struct Definition with 4 elements at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[{\"name\":\"\xFF\",\"paths\":{}}]", "invalid unicode code point at line 1 column 12"},
    };
    for (const Case& c : cases) {
        TempDir data;
        write_file(data / kUserDefinitionsFile, c.content);
        auto got = load_definitions(data / kUserDefinitionsFile);
        // One bad entry fails the whole load. The built-ins are not returned in its place.
        ASSERT_FALSE(got.has_value()) << c.content;
        EXPECT_EQ(got.error().user_text(), c.message) << c.content;
    }
}

TEST(Definitions, FolderInPlaceOfTheUserFileFailsWithTheSystemsError) {
    TempDir data;
    // The path exists, so it does not count as a missing file, and reading it fails with the
    // system's error for a directory.
    fs::create_directory(data / kUserDefinitionsFile);
    auto got = load_definitions(data / kUserDefinitionsFile);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().user_text(), std::error_code(EISDIR, std::generic_category()).message());
}

TEST(Definitions, UserFileThatCannotBeLookedAtCountsAsAbsent) {
    TempDir data;
    // This content would fail the load if it were read. The seven definitions below therefore show
    // that a failed status call ends the matter before the file is opened.
    write_file(data / kUserDefinitionsFile, "not json");
    os::FaultySystem faults;
    faults.fail(os::Op::status, 0, EACCES, kUserDefinitionsFile);
    os::ScopedSystem use(faults);
    auto got = load_definitions(data / kUserDefinitionsFile);
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    EXPECT_EQ(got->size(), 7u);
}

TEST(Definitions, NameLookupIgnoresAsciiCaseOnly) {
    auto defs = definitions();
    ASSERT_TRUE(defs.has_value());
    // Added behind the built-in of the same name. "user.exe" is never expected below, because the
    // first match wins.
    defs->push_back({"Hades", "1", {"user.exe"}, {}});
    defs->push_back({"\xC3\x89lan", std::nullopt, {"elan"}, {}});
    struct Case {
        std::string name;
        std::optional<std::string> found_executable;
    };
    // Only the letters A to Z are folded. "ÉLAN" finds "Élan" because its accented letter is the
    // same, while "élan" does not. Blanks around the name are not trimmed.
    const Case cases[] = {
        {"Hades", "Hades.exe"},  {"HADES", "Hades.exe"}, {"hades", "Hades.exe"},     {" Hades", std::nullopt},
        {"Hades ", std::nullopt}, {"\xC3\x89lan", "elan"}, {"\xC3\xA9lan", std::nullopt}, {"\xC3\x89LAN", "elan"},
        {"Elden ring", "eldenring.exe"},
    };
    for (const Case& c : cases) {
        const Definition* d = find_definition(*defs, c.name);
        // A null pointer means that no definition has this name. Reading front() needs at least
        // one executable, which holds for the built-ins and for both entries added above.
        EXPECT_EQ(d ? std::optional<std::string>(d->executables.front()) : std::nullopt, c.found_executable) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Discovery

std::string mac_support(const fs::path& home) { return (home / "Library/Application Support").native(); }

TEST(Discover, NothingInstalledGivesAnEmptyList) {
    TempDir tmp;
    fs::create_directories(tmp / "home");
    // The home folder exists but is empty, and the folder for the user file was never created.
    // Neither is an error on either platform.
    for (const os::Platform& platform :
         {os::Platform::macos_for(tmp / "home"), os::Platform::linux_for(tmp / "home", std::nullopt)}) {
        auto got = discover(tmp / "data" / kUserDefinitionsFile, platform, env_of({}));
        ASSERT_TRUE(got.has_value()) << got.error().user_text();
        EXPECT_TRUE(got->empty()) << platform.os_name;
    }
}

TEST(Discover, FindsMacSaveFoldersAndMergesTheSteamLibrary) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    const std::string h = home.native();
    // "Empty" has no "Savegames/Story" below it, so the pattern must pass it over. The ".config"
    // folder is where Linux keeps these saves and must not be found on macOS.
    make_dirs(home, {"Library/Application Support/Supergiant Games/Hades",
                     "Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/Public/Savegames/Story",
                     "Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/Alice/Savegames/Story",
                     "Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/Empty",
                     "Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/Zed/Savegames/Story",
                     ".config/unity3d/Team Cherry/Hollow Knight", "Games/hollow"});
    // A file where a save folder would be is not a candidate.
    write_file(home / "Library/Application Support/TheJaspel/Backpack Hero", "");
    // The user file reaches the Hades folder once more, through a link, and
    // adds a game found only in Steam by app id.
    fs::create_directory_symlink(home / "Library/Application Support/Supergiant Games", home / "Games/sg");
    TempDir data;
    write_file(data / kUserDefinitionsFile,
               R"([{"name":"Hades Again","paths":{"macos":["~/Games/sg/Hades"]}},)"
               R"({"name":"hollow","steamAppId":"367520","paths":{"macos":["~/Games/hollow"]}}])");
    SteamLibrary lib{home / "Library/Application Support/Steam/steamapps"};
    lib.game("Hades");
    lib.game("Hades Dup");
    lib.game("Hollow");
    lib.game("Unnamed Game");
    lib.game("Dup A");
    lib.game("Dup B");
    lib.app("appmanifest_1145360.acf", manifest("1145360", "HADES", "Hades"));
    // The app id is taken from the text and not from the file name: this file is numbered 1 but
    // holds 1145360, and that id is what removes the game from the result.
    lib.app("appmanifest_1.acf", manifest("1145360", "Something Else", "Hades Dup"));
    lib.app("appmanifest_367520.acf", manifest("367520", "Hollow Knight", "Hollow"));
    lib.app("appmanifest_2.acf", manifest("2", "Same", "Dup A"));
    lib.app("appmanifest_3.acf", manifest("3", "same", "Dup B"));

    auto got = discover(data / kUserDefinitionsFile, os::Platform::macos_for(home), env_of({}));
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    const std::string bg3 = h + "/Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/";
    const std::string common = lib.common().native();
    // The slice of five entries below needs at least that many, otherwise its end iterator would
    // be out of range.
    ASSERT_GE(got->size(), 7u);
    // Save folders have a path and no install path, and Steam entries the reverse. The three
    // profiles of one game stay separate, in ascending order of their paths, even though "Public"
    // was created first.
    const std::vector<DiscoveryCandidate> head = {
        {"Baldur's Gate 3", "1086940", bg3 + "Alice/Savegames/Story", std::nullopt, kSourceSaveFolder},
        {"Baldur's Gate 3", "1086940", bg3 + "Public/Savegames/Story", std::nullopt, kSourceSaveFolder},
        {"Baldur's Gate 3", "1086940", bg3 + "Zed/Savegames/Story", std::nullopt, kSourceSaveFolder},
        {"Hades", "1145360", mac_support(home) + "/Supergiant Games/Hades", std::nullopt, kSourceSaveFolder},
        {"hollow", "367520", h + "/Games/hollow", std::nullopt, kSourceSaveFolder},
    };
    EXPECT_EQ(std::vector<DiscoveryCandidate>(got->begin(), got->begin() + 5), head);
    // Steam: "Hades" by name and "Hades Dup" by app id are dropped, so is
    // "Hollow Knight" by the user's app id; of two games named alike the
    // first listed stays.
    ASSERT_EQ(got->size(), 7u);
    // Compared without regard to case, because the listing order decides whether "Same" or "same"
    // is kept.
    EXPECT_TRUE(same_name((*got)[5].name, "same"));
    EXPECT_EQ((*got)[5].source, kSourceSteamInstall);
    EXPECT_EQ((*got)[6], (DiscoveryCandidate{"Unnamed Game", std::nullopt, std::nullopt, common + "/Unnamed Game",
                                              kSourceSteamInstall}));
}

TEST(Discover, LinuxSearchesLinuxPatternsAndTheXdgSteamLibrary) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    // The macOS folder for "Hades" is a decoy, since on Linux just the Linux patterns are
    // searched. "Elden Ring" is found through its folder under "compatdata", inside the home
    // folder.
    make_dirs(home, {".config/StardewValley/Saves", ".config/unity3d/Team Cherry/Hollow Knight",
                     "Library/Application Support/Supergiant Games/Hades",
                     ".local/share/Steam/steamapps/compatdata/1245620/pfx/drive_c/users/steamuser/AppData/Roaming/"
                     "EldenRing/76561198000000000"});
    SteamLibrary default_lib{home / ".local/share/Steam/steamapps"};
    default_lib.game("Celeste");
    SteamLibrary xdg_lib{tmp / "xdg/Steam/steamapps"};
    xdg_lib.game("Terraria");
    xdg_lib.app("appmanifest_105600.acf", manifest("105600", "Terraria", "Terraria"));

    auto got = discover(std::nullopt, os::Platform::linux_for(home, std::nullopt), env_of({}));
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    EXPECT_EQ(names(*got), (std::vector<std::string>{"Celeste", "Elden Ring", "Hollow Knight", "Stardew Valley"}));
    EXPECT_EQ((*got)[0].install_path, default_lib.common().native() + "/Celeste");

    // With the XDG folder given, the Steam library is looked for there and the default one is left
    // out: "Celeste" goes and "Terraria" comes. "Elden Ring" stays, because its save pattern
    // starts at the home folder and is not affected.
    got = discover(std::nullopt, os::Platform::linux_for(home, (tmp / "xdg").native()), env_of({}));
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    EXPECT_EQ(names(*got), (std::vector<std::string>{"Elden Ring", "Hollow Knight", "Stardew Valley", "Terraria"}));
    // Index 3 is "Terraria", the last name in the list just checked.
    EXPECT_EQ((*got)[3].steam_app_id, "105600");
}

TEST(Discover, HomeAndEnvironmentTextMatchLiterally) {
    TempDir tmp;
    // Read as a pattern, this home would match the decoy folders instead.
    const fs::path home = tmp / "h[ab]*?";
    make_dirs(tmp.path(), {"h[ab]*?/Library/Application Support/Supergiant Games/Hades",
                           "ha12/Library/Application Support/Supergiant Games/Hades",
                           "env[1]/Game/Save", "env1/Game/Save"});
    TempDir data;
    write_file(data / kUserDefinitionsFile, R"([{"name":"From Env","paths":{"macos":["%APPDATA%/Game/*"]}}])");
    // The home folder and the variable's value go in as literal text, while the "*" from the user
    // file still works as a wildcard and finds "Save". Read as a pattern, "env[1]" would lead to
    // "env1".
    auto got = discover(data / kUserDefinitionsFile, os::Platform::macos_for(home),
                        env_of({{"APPDATA", (tmp / "env[1]").native()}}));
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    const std::vector<DiscoveryCandidate> want = {
        {"From Env", std::nullopt, (tmp / "env[1]/Game/Save").native(), std::nullopt, kSourceSaveFolder},
        {"Hades", "1145360", mac_support(home) + "/Supergiant Games/Hades", std::nullopt, kSourceSaveFolder},
    };
    EXPECT_EQ(*got, want);
}

TEST(Discover, LinkLoopUnderRecursivePatternEnds) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    make_dirs(home, {"Saves/a/slot"});
    // Leads back to the folder that "**" starts from. A matcher that entered it would find "slot"
    // again on each round.
    fs::create_directory_symlink(home / "Saves", home / "Saves/a/loop");
    TempDir data;
    write_file(data / kUserDefinitionsFile, R"([{"name":"Deep","paths":{"macos":["~/Saves/**/slot"]}}])");
    auto got = discover(data / kUserDefinitionsFile, os::Platform::macos_for(home), env_of({}));
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    EXPECT_EQ(names(*got), std::vector<std::string>{"Deep"});
}

TEST(Discover, ErrorsEndTheWholeDiscovery) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    make_dirs(home, {"Library/Application Support/Supergiant Games/Hades"});
    struct Case {
        std::string user_file;
        std::string message;
    };
    // The first case fails while the user file is read, at the second comma in column 13. The
    // second fails later, when the pattern is matched, and its message shows the pattern with the
    // home folder already filled in.
    const Case cases[] = {
        {"[\n{\"name\":\"X\",,}]", "key must be a string at line 2 column 13"},
        {R"([{"name":"X","paths":{"macos":["~/a[b"]}}])",
         "Invalid path pattern \"" + home.native() + "/a[b\": unclosed \"[\""},
    };
    for (const Case& c : cases) {
        TempDir data;
        write_file(data / kUserDefinitionsFile, c.user_file);
        auto got = discover(data / kUserDefinitionsFile, os::Platform::macos_for(home), env_of({}));
        // The built-in "Hades" folder exists and would be found, so an error here shows that no
        // partial result is handed out.
        ASSERT_FALSE(got.has_value()) << c.user_file;
        EXPECT_EQ(got.error().user_text(), c.message);
    }
    // An empty home path is an error of its own. Without it, the patterns that begin with "~"
    // would have nothing to start from.
    auto got = discover(std::nullopt, os::Platform::macos_for(fs::path()), env_of({}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().user_text(), "Could not locate the current user's home directory");
}

TEST(Discover, FailedCanonicalPathEndsTheDiscovery) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    make_dirs(home, {"Library/Application Support/Supergiant Games/Hades"});
    os::FaultySystem faults;
    // A match is resolved to its real path to recognise folders reached twice. If that fails, the
    // whole search fails, in contrast to a folder that cannot be listed, which the matcher passes
    // over.
    faults.fail(os::Op::canonical, 1, EIO);
    os::ScopedSystem use(faults);
    auto got = discover(std::nullopt, os::Platform::macos_for(home), env_of({}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().user_text(), std::error_code(EIO, std::generic_category()).message());
}

TEST(Discover, EqualSortKeysKeepDefinitionOrder) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    make_dirs(home, {"Library/Application Support/TheJaspel/Backpack Hero", "bh"});
    TempDir data;
    write_file(data / kUserDefinitionsFile, R"([{"name":"backpack hero","paths":{"macos":["~/bh"]}}])");
    auto got = discover(data / kUserDefinitionsFile, os::Platform::macos_for(home), env_of({}));
    ASSERT_TRUE(got.has_value()) << got.error().user_text();
    // Both names have the same lower-cased key, so the built-in comes first and the user's entry
    // second. Both stay, because save folders are merged by real path and not by name, and these
    // are two different folders.
    EXPECT_EQ(names(*got), (std::vector<std::string>{"Backpack Hero", "backpack hero"}));
}

}  // namespace
}  // namespace kestrove::scanner
