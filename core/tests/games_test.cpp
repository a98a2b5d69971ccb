/*
 * Exercises folder inspection, adding a game, changing its save folder and refreshing the running
 * flags, against a temporary library with a real engine and database. Inspection is called with
 * the fixture's own platform, while adding and changing go through the engine, which inspects,
 * scans and then takes a first snapshot. Failures are provoked by system wrappers installed for a
 * scope, and the tests then look at both the message and what was left stored. The last tests pin
 * down the order of the games list, which each write of a row changes and the panic target depends
 * on.
 */
#include "core/games.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/hooked_system.hpp"
#include "core/tests/support/library.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::HookedSystem;
using testing::make_snapshot;
using testing::TestLibrary;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the list, because the refresh test compares library order and not just
// membership.
std::vector<std::string> ids(const std::vector<Game>& games) {
    std::vector<std::string> out;
    for (const auto& g : games) out.push_back(g.id);
    return out;
}

class Registering : public ::testing::Test {
protected:
    // The library root serves as the home folder, so "~" leads into the temporary tree and never
    // to the real home of whoever runs the tests.
    Registering() : platform(os::Platform::linux_for(lib.root(), std::nullopt)) {}

    Result<FolderInspection> inspect(std::string_view path, std::optional<std::string_view> game_id = std::nullopt) {
        return games::inspect_folder(lib.engine(), path, game_id, platform);
    }
    // Gives the outermost message without its causes. Success becomes a text that equals no
    // expected error, so a folder accepted by mistake shows up as a plain mismatch instead of a
    // read of an error that is not there.
    std::string inspect_error(std::string_view path, std::optional<std::string_view> game_id = std::nullopt) {
        auto result = inspect(path, game_id);
        return result ? std::string("(no error)") : result.error().message();
    }
    std::string str(const fs::path& p) { return p.string(); }

    // Must stay declared before platform: members are initialised in declaration order, and the
    // constructor reads lib.root() to build the platform.
    TestLibrary lib;
    os::Platform platform;
};

TEST_F(Registering, InspectionRefusals) {
    write_file(lib / "file.sav", "x");
    fs::create_directories(lib / "Library/steamapps/common/Hades/saves");
    fs::create_directories(lib / "games/other/inner");
    fs::create_directories(lib / "data2");
    // One registered folder serves three cases below: the folder itself, a folder inside it and
    // the folder around it. Overlap is refused in both directions.
    lib.put_game("Other", lib / "games/other");
    const std::string overlap_data =
        "Save and backup storage folders must not overlap. Choose the game's save folder; Kestrove manages backup "
        "storage separately.";

    struct Case {
        std::string path;
        std::string error;
    };
    // Blankness is judged after trimming, but the path itself is not trimmed: " ~" is looked up as
    // written and not found, while "~" expands to the home folder and gets as far as the overlap
    // check. A regular file shares the message of the drive root.
    const std::vector<Case> cases = {
        {"   ", "Choose a save folder first"},
        {"", "Choose a save folder first"},
        {"\xC2\xA0\t\xE3\x80\x80", "Choose a save folder first"},  // Unicode white space only
        {" ~", "Save folder cannot be found or accessed"},
        {str(lib / "missing"), "Save folder cannot be found or accessed"},
        {"/", "Choose a game save folder, not a drive root"},
        {str(lib / "file.sav"), "Choose a game save folder, not a drive root"},
        {"~", overlap_data},  // the home folder holds the data folder
        {str(lib.data_dir()), overlap_data},
        {str(lib.data_dir() / "blobs/.."), overlap_data},
        {str(lib.root()), overlap_data},
        {str(lib / "Library/steamapps/common/Hades"),
         "This is a Steam installation folder. Choose the folder containing the game's save files instead."},
        {str(lib / "games/other"), "This folder overlaps another monitored game"},
        {str(lib / "games/other/inner"), "This folder overlaps another monitored game"},
        {str(lib / "games"), "This folder overlaps another monitored game"},
    };
    // The case ending in "blobs/.." needs this folder to exist. Without it the path could not be
    // resolved, and the case would not reach the overlap check.
    fs::create_directories(lib.data_dir() / "blobs");
    for (const auto& c : cases) {
        EXPECT_EQ(inspect_error(c.path), c.error) << "path: '" << c.path << "'";
    }
    // Not overlapping: a name that merely begins with another folder's name,
    // and a folder deeper inside a Steam game folder.
    EXPECT_TRUE(inspect(str(lib / "data2")));
    EXPECT_TRUE(inspect(str(lib / "Library/steamapps/common/Hades/saves")));

    auto no_home = games::inspect_folder(lib.engine(), "~/saves", std::nullopt, os::Platform::linux_for({}, {}));
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().message(), "Could not find your home directory");
    auto missing = inspect(str(lib / "missing"));
    ASSERT_FALSE(missing);
    // The short message says nothing about why the lookup failed; that reason stays reachable as
    // the cause.
    EXPECT_NE(missing.error().cause(), nullptr);
}

TEST_F(Registering, InspectionOfOwnFolderNeedsTheGameId) {
    fs::create_directories(lib / "saves");
    write_file(lib / "saves/a.sav", "x");
    Game game = lib.put_game("Hades", lib / "saves");
    EXPECT_EQ(inspect_error(str(lib / "saves")), "This folder overlaps another monitored game");
    // Passing the id takes that game out of the overlap check. Without it, a game's own folder
    // counts as belonging to another game, as the line above shows.
    EXPECT_TRUE(inspect(str(lib / "saves"), game.id));
}

TEST_F(Registering, InspectionCountsFilesAndListsTheFirstEight) {
    for (int i = 1; i <= 9; ++i) {
        // File i holds i bytes, so nine files add up to 1 + 2 + ... + 9 = 45, and leaving out any
        // one of them changes the total.
        write_file(lib / "saves" / ("slot" + std::to_string(i) + ".sav"), std::string(i, 'x'));
    }
    // Both ignored files hold 7 bytes. Were they counted, the result would be 11 files and 59
    // bytes instead of 9 and 45.
    write_file(lib / "saves/.DS_Store", "ignored");
    write_file(lib / "saves/save.tmp", "ignored");
    // The chosen folder may itself be reached through a link: the result then carries the real
    // path. A link found inside the folder is another matter and is refused, as a later test
    // shows.
    fs::create_directory_symlink(lib / "saves", lib / "link");

    // "~" is followed by the rest of the path's components, however many
    // separators stand between them.
    for (const char* home_path : {"~//link", "~/./link/"}) {
        auto through_home = inspect(home_path);
        ASSERT_TRUE(through_home) << home_path << ": " << through_home.error().user_text();
        EXPECT_EQ(through_home->path, fs::canonical(lib / "saves").string()) << home_path;
    }
    auto result = inspect("~/link");
    ASSERT_TRUE(result) << result.error().user_text();
    EXPECT_EQ(result->path, fs::canonical(lib / "saves").string());
    EXPECT_EQ(result->file_count, 9u);
    EXPECT_EQ(result->total_bytes, 45u);
    ASSERT_EQ(result->files.size(), 8u);
    // The first eight counted files in the order the file system lists the
    // folder, unsorted.
    std::vector<InspectedFile> listed;
    // Repeats the inspection's own choice: ignored files may turn up between the slots and are
    // skipped, and the ninth slot listed, whichever it is, is left out. Sorting here would break
    // the comparison.
    for (const auto& entry : fs::directory_iterator(lib / "saves")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("slot") && listed.size() < 8) {
            listed.push_back({name, fs::file_size(entry.path())});
        }
    }
    EXPECT_EQ(result->files, listed);

    fs::create_directories(lib / "quiet");
    write_file(lib / "quiet/.DS_Store", "x");
    // Ignored names are skipped in subfolders too, not just at the top.
    write_file(lib / "quiet/sub/Thumbs.db", "x");
    auto quiet = inspect(str(lib / "quiet"));
    ASSERT_TRUE(quiet);
    // A folder with nothing to count still passes inspection, with zero files. Refusing it is left
    // to add_game and change_save_folder, which have their own messages for it.
    EXPECT_EQ(quiet->file_count, 0u);
    EXPECT_THAT(quiet->files, IsEmpty());
}

TEST_F(Registering, InspectionRefusesWhatCannotBeCaptured) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
    };
    // The first link has a name that is ignored for regular files and a target that does not
    // exist, so links must be refused before ignored names are skipped, and without following
    // them. Messages about unsafe names show the path relative to the chosen folder, with its
    // subfolder, as in the last case.
    const Case cases[] = {
        {"link named .DS_Store", [](const fs::path& d) { fs::create_symlink("/nowhere", d / ".DS_Store"); },
         "Save folders containing symbolic links are not supported"},
        {"FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); },
         "Special files cannot be backed up"},
        {"invalid UTF-8", [](const fs::path& d) { write_file(d / "bad\xFF", "x"); },
         "Save filenames must be valid UTF-8"},
        {"colon", [](const fs::path& d) { write_file(d / "a:b", "x"); }, "Unsafe file path: a:b"},
        {"backslash", [](const fs::path& d) { write_file(d / "slot\\1.sav", "x"); }, "Unsafe file path: slot\\1.sav"},
        {"backslash in a folder name", [](const fs::path& d) { write_file(d / "a\\b/slot.sav", "x"); },
         "Unsafe file path: a\\b/slot.sav"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh folder for each case, so that an entry left by an earlier case cannot be the one
        // that is refused.
        fs::path folder = lib / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        c.make(folder);
        EXPECT_EQ(inspect_error(str(folder)), c.error) << c.name;
    }
}

TEST_F(Registering, InspectionWalkErrorsCarryTheirCause) {
    write_file(lib / "saves/sub/slot.sav", "x");
    struct Case {
        const char* folder;  // the folder whose listing fails
    };
    for (const Case& c : {Case{"saves"}, Case{"saves/sub"}}) {
        os::FaultySystem faults;
        faults.fail(os::Op::list_dir, 0, EACCES, str(lib / c.folder));
        // Declared after faults on purpose: locals are destroyed in reverse order, so the override
        // ends before the system it was given goes away.
        os::ScopedSystem use(faults);
        auto result = inspect(str(lib / "saves"));
        ASSERT_FALSE(result) << c.folder;
        EXPECT_EQ(result.error().message(), "Cannot read the selected folder") << c.folder;
        ASSERT_NE(result.error().cause(), nullptr) << c.folder;
        // The outer message is the same for the top folder and a subfolder, so the cause is what
        // tells the user which listing failed.
        EXPECT_THAT(result.error().cause()->message(), ::testing::HasSubstr(str(lib / c.folder))) << c.folder;
    }
}

TEST_F(Registering, AddGameStoresGameAndFirstSnapshot) {
    write_file(lib / "saves/slot.sav", "slot");
    Settings settings;
    settings.default_retention = "smart";
    lib.put_settings(settings);

    // The name is stored trimmed, and the trimming covers Unicode white space as well as the tab
    // and plain spaces.
    auto added = lib.engine().add_game("\xC2\xA0 Hades \t", str(lib / "saves"), std::nullopt);
    ASSERT_TRUE(added) << added.error().user_text();
    EXPECT_EQ(added->name, "Hades");
    EXPECT_EQ(added->path, fs::canonical(lib / "saves").string());
    EXPECT_EQ(added->steam_app_id, std::nullopt);
    EXPECT_TRUE(added->watching);
    // A new game takes its retention from the settings in force when it is added, which is why
    // they are stored first.
    EXPECT_EQ(added->retention, "smart");
    EXPECT_FALSE(added->running);
    EXPECT_EQ(added->error, std::nullopt);
    EXPECT_THAT(added->executables, ElementsAre("Hades.exe", "Hades"));
    auto snapshots = lib.snapshots_of(added->id);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].kind, "automatic");
    // The first snapshot also sets the game's last activity, to the very same time stamp.
    EXPECT_EQ(added->last_activity, snapshots[0].created_at);

    write_file(lib / "other/slot.sav", "slot");
    // A name with no known executables is no reason to refuse a game. It is stored with an empty
    // list and keeps the Steam id it was given.
    auto unknown = lib.engine().add_game("Some Indie", str(lib / "other"), "12345");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->steam_app_id, "12345");
    EXPECT_THAT(unknown->executables, IsEmpty());
}

TEST_F(Registering, AddGameRefusals) {
    write_file(lib / "file.sav", "x");
    fs::create_directories(lib / "empty");
    write_file(lib / "only-ignored/.DS_Store", "x");
    write_file(lib / "only-ignored/Thumbs.db", "x");
    write_file(lib / "saves/slot.sav", "x");
    const std::string no_files =
        "No save files found. Choose the folder where the game already saves your progress, not an empty folder for "
        "backups.";
    struct Case {
        std::string name, path, error;
    };
    // The blank names come with a usable folder, so the name alone can be the reason for refusal.
    // The last two folders would pass inspection; add_game refuses them because no file is left to
    // back up once ignored ones are skipped.
    const std::vector<Case> cases = {
        {" \t ", str(lib / "saves"), "Give your game a name"},
        {"\xC2\xA0\xE2\x80\x83", str(lib / "saves"), "Give your game a name"},
        {"Hades", str(lib / "missing"), "Save folder cannot be found or accessed"},
        {"Hades", str(lib / "file.sav"), "Choose a game save folder, not a drive root"},
        {"Hades", str(lib / "empty"), no_files},
        {"Hades", str(lib / "only-ignored"), no_files},
    };
    for (const auto& c : cases) {
        auto result = lib.engine().add_game(c.name, c.path, std::nullopt);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().message(), c.error) << c.path;
    }
    // Checked once after the loop: had any of the refused calls stored a game, it would still be
    // in the list.
    auto games = lib.engine().games();
    ASSERT_TRUE(games);
    EXPECT_THAT(*games, IsEmpty());
}

TEST_F(Registering, AddGameScanFailureStoresNothing) {
    write_file(lib / "saves/slot.sav", "slot");
    HookedSystem hooked;
    // Rewrites the file right after the scan has opened it, growing it from 4 to 13 bytes, so the
    // scan meets a file that changes while it is being read.
    hooked.after_open("slot.sav", [&] { write_file(lib / "saves/slot.sav", "slot, growing"); });
    os::ScopedSystem use(hooked);
    auto result = lib.engine().add_game("Hades", str(lib / "saves"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Save files are still changing; waiting for writes to finish");
    // The scan runs before the game is stored, so its failure fails the whole call. A failure in
    // the later first snapshot is treated differently: the game stays and carries the error.
    auto games = lib.engine().games();
    ASSERT_TRUE(games);
    EXPECT_THAT(*games, IsEmpty());
}

// A name holding "\\" is refused before anything is stored: no game, no
// blob, instead of a game whose every capture fails later.
TEST_F(Registering, AddGameRefusesABackslashNameBeforeStoringAnything) {
    // A well-formed file beside the bad name gives a capture something it could store. That makes
    // the missing blobs folder below a real proof that nothing was written before the refusal.
    write_file(lib / "saves/slot.sav", std::string(16384, '\0'));
    write_file(lib / "saves/backup\\slot.sav", "old slot");
    auto result = lib.engine().add_game("Hades", str(lib / "saves"), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Unsafe file path: backup\\slot.sav");
    auto games = lib.engine().games();
    ASSERT_TRUE(games);
    EXPECT_THAT(*games, IsEmpty());
    EXPECT_FALSE(fs::exists(lib.engine().data_dir() / "blobs"));
}

TEST_F(Registering, AddGameReadsTheFolderNoMoreOftenThanItsFirstCapture) {
    // The check scan before the game is stored is the first snapshot's own
    // first scan: each file is opened as often as by a first capture alone.
    const std::string content = testing::make_content(testing::ContentKind::text, 16384);
    write_file(lib / "saves/slot.sav", content);
    write_file(lib / "saves/world/region.dat", testing::make_content(testing::ContentKind::zeros, 8192));
    int added_opens = 0;
    {
        HookedSystem hooked;
        hooked.after_open("slot.sav", [] {}, 0);
        os::ScopedSystem use(hooked);
        auto added = lib.engine().add_game("Hades", str(lib / "saves"), std::nullopt);
        ASSERT_TRUE(added) << added.error().user_text();
        // A first snapshot that failed part way would have opened fewer files, and the comparison
        // of the two counts would then mean nothing.
        ASSERT_EQ(added->error, std::nullopt);
        added_opens = hooked.opened();
    }
    // A second library with the same files, where the game is registered without add_game. Its
    // capture therefore runs with no check scan before it and gives the number of opens to compare
    // with.
    TestLibrary other;
    write_file(other / "saves/slot.sav", content);
    write_file(other / "saves/world/region.dat", testing::make_content(testing::ContentKind::zeros, 8192));
    Game game = other.put_game("Hades", other / "saves");
    HookedSystem hooked;
    hooked.after_open("slot.sav", [] {}, 0);
    os::ScopedSystem use(hooked);
    auto first = other.engine().capture(game.id, "automatic", "");
    // A capture has three outcomes: an error, success with an empty optional when there was
    // nothing new to store, and success with a snapshot. Both levels must be tested to know that
    // one was stored.
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(added_opens, hooked.opened());
}

TEST_F(Registering, AChangeAfterTheCheckScanFailsTheFirstSnapshotInsteadOfStoringIt) {
    write_file(lib / "saves/slot.sav", testing::make_content(testing::ContentKind::text, 8192));
    HookedSystem hooked;
    int opens = 0;
    // The first open is the check scan's; the change comes after it.
    hooked.after_open("slot.sav", [&] {
        // Counting the opens leaves the check scan undisturbed and changes the file at the second
        // open. The new content is one byte longer, 8193 instead of 8192.
        if (++opens == 2) write_file(lib / "saves/slot.sav", testing::make_content(testing::ContentKind::text, 8193));
    }, 10);
    os::ScopedSystem use(hooked);
    auto added = lib.engine().add_game("Hades", str(lib / "saves"), std::nullopt);
    ASSERT_TRUE(added) << added.error().user_text();
    // The call itself succeeds, since the game was already stored when its snapshot failed.
    // Callers must look at the game's error to learn that there is no first snapshot yet.
    ASSERT_TRUE(added->error.has_value());
    EXPECT_TRUE(added->error->starts_with("Initial snapshot failed: ")) << *added->error;
    EXPECT_THAT(lib.snapshots_of(added->id), IsEmpty());
}

TEST_F(Registering, FailedFirstSnapshotIsRecordedOnTheGame) {
    write_file(lib / "saves/slot.sav", "slot");
    os::FaultySystem faults;
    // Makes syncing under blobs fail as if the disk were full. The check scan stores nothing and
    // so passes, which puts the failure in the first snapshot, after the game's row exists.
    faults.fail(os::Op::sync, 0, ENOSPC, "blobs");
    os::ScopedSystem use(faults);
    auto added = lib.engine().add_game("Hades", str(lib / "saves"), std::nullopt);
    ASSERT_TRUE(added) << added.error().user_text();
    ASSERT_TRUE(added->error.has_value());
    EXPECT_TRUE(added->error->starts_with("Initial snapshot failed: ")) << *added->error;
    // Without a stored snapshot there is no activity to show, so the field stays empty rather than
    // taking the time of the attempt.
    EXPECT_EQ(added->last_activity, std::nullopt);
    EXPECT_THAT(lib.snapshots_of(added->id), IsEmpty());
}

TEST_F(Registering, ChangeSaveFolderTakesFirstCheckpoint) {
    write_file(lib / "old/slot.sav", "old");
    write_file(lib / "new/slot.sav", "new");
    // Defines the game with an empty executables list. That lets the test tell a list reset from
    // the definition apart from the "quiet" entry put into the row below.
    write_file(lib.data_dir() / "game-definitions.json",
               R"([{"name":"Quiet Game","executables":[],"paths":{}}])");
    auto added = lib.engine().add_game("Quiet Game", str(lib / "old"), std::nullopt);
    ASSERT_TRUE(added) << added.error().user_text();
    Game with_exe = *added;
    // Marks the row with an executable and an error that the engine did not put there. Both must
    // survive a change to the same folder and be gone after a real one.
    with_exe.executables = {"quiet"};
    with_exe.error = "Watch failed";
    ASSERT_TRUE(database::game(lib.engine().db(), with_exe));
    Snapshot legacy = make_snapshot(added->id, "2020-01-01T00:00:00+00:00", {});
    lib.put_snapshot(legacy);  // no sourcePath recorded

    // The same folder, after resolving links, changes nothing.
    fs::create_directory_symlink(lib / "old", lib / "old-link");
    auto same = lib.engine().change_save_folder(added->id, str(lib / "old-link"));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, with_exe);
    // Still the snapshot from add_game and the legacy one: choosing the same folder takes no
    // checkpoint.
    EXPECT_EQ(lib.snapshots_of(added->id).size(), 2u);

    auto moved = lib.engine().change_save_folder(added->id, str(lib / "new"));
    ASSERT_TRUE(moved) << moved.error().user_text();
    EXPECT_EQ(moved->path, fs::canonical(lib / "new").string());
    EXPECT_THAT(moved->executables, IsEmpty());  // the definition's empty list
    EXPECT_EQ(moved->error, std::nullopt);
    auto snapshots = lib.snapshots_of(added->id);
    ASSERT_EQ(snapshots.size(), 3u);
    // Snapshots come newest first, so index 0 is the new checkpoint, index 1 the one from add_game
    // and index 2 the legacy one from 2020.
    EXPECT_EQ(snapshots[0].kind, "manual");
    EXPECT_EQ(snapshots[0].label, "First checkpoint in corrected save folder");
    EXPECT_EQ(snapshots[0].source_path, moved->path);
    EXPECT_EQ(moved->last_activity, snapshots[0].created_at);
    EXPECT_EQ(snapshots[1].source_path, fs::canonical(lib / "old").string());
    // A snapshot without a source path gets the old folder written into it when the game moves.
    // Left empty, nothing would tell that its files came from the old folder and not the new one.
    EXPECT_EQ(lib.engine().snapshot(legacy.id)->source_path, fs::canonical(lib / "old").string());
}

TEST_F(Registering, ChangeSaveFolderRefusalsAndFailedCheckpoint) {
    write_file(lib / "old/slot.sav", "old");
    write_file(lib / "new/slot.sav", "new");
    fs::create_directories(lib / "empty");
    auto added = lib.engine().add_game("Hades", str(lib / "old"), std::nullopt);
    ASSERT_TRUE(added);

    auto empty = lib.engine().change_save_folder(added->id, str(lib / "empty"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "No save files found. Choose the folder containing your existing game saves.");
    auto unknown = lib.engine().change_save_folder("no-such-game", str(lib / "new"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Game not found");
    // Compares the whole row, so a refused change must leave every compared field as add_game
    // returned it.
    EXPECT_EQ(lib.game(added->id), *added);

    os::FaultySystem faults;
    // Set up after the first add and the refusals, so that just the checkpoint in the new folder
    // meets the full disk.
    faults.fail(os::Op::sync, 0, ENOSPC, "blobs");
    os::ScopedSystem use(faults);
    auto failed = lib.engine().change_save_folder(added->id, str(lib / "new"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Save folder updated; no live files were changed. Retry creating a checkpoint");
    ASSERT_NE(failed.error().cause(), nullptr);
    Game after = lib.game(added->id);
    // The new path is stored before the checkpoint is taken and is not rolled back when that
    // fails. The caller gets an error even though the folder has changed, which is why the message
    // asks for a new checkpoint and not for a new choice of folder.
    EXPECT_EQ(after.path, fs::canonical(lib / "new").string());
    // The snapshot from the old folder no longer counts as activity for the new one.
    EXPECT_EQ(after.last_activity, std::nullopt);
    ASSERT_TRUE(after.error.has_value());
    // The returned error keeps the reason as its cause, while the row holds one flat text, so the
    // cause's user text is joined on here.
    EXPECT_EQ(*after.error,
              "Save folder updated, but the first checkpoint failed: " + failed.error().cause()->user_text());
}

// Answers with a fixed list, so the running flags do not depend on what happens to run on the
// machine.
class FakeProcesses final : public os::ProcessList {
public:
    explicit FakeProcesses(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> names() const override { return names_; }

private:
    std::vector<std::string> names_;
};

TEST_F(Registering, RunningGamesFollowTheProcessList) {
    Game hades = lib.put_game("Hades", lib / "a");
    hades.executables = {"Hades.exe", "Hades"};
    ASSERT_TRUE(database::game(lib.engine().db(), hades));
    Game stardew = lib.put_game("Stardew Valley", lib / "b");
    stardew.executables = {"Stardew Valley.exe"};
    ASSERT_TRUE(database::game(lib.engine().db(), stardew));
    Game none = lib.put_game("No executables", lib / "c");
    // A game without executables can match no process, so the refresh has to clear this flag
    // instead of skipping the game.
    none.running = true;  // a stale flag
    ASSERT_TRUE(database::game(lib.engine().db(), none));

    struct Case {
        std::vector<std::string> processes;
        bool hades, stardew;
    };
    // Names match as a whole and without regard to ASCII case: "hades" matches the entry "Hades",
    // but "Hades II" and "Hades.exe.bak" match nothing. The suffix is not optional either:
    // "Stardew Valley" fails because that game lists just the name with ".exe".
    const Case cases[] = {
        {{"hades"}, true, false},
        {{"HADES.EXE", "bash"}, true, false},
        {{"Hades II", "Hades.exe.bak"}, false, false},
        {{"Stardew Valley"}, false, false},
        {{"stardew valley.exe"}, false, true},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(games::refresh_processes(lib.engine(), FakeProcesses(c.processes)));
        auto games = lib.engine().games();
        ASSERT_TRUE(games);
        // Every row was rewritten in library order, so the order is kept.
        ASSERT_EQ(games->size(), 3u);
        EXPECT_EQ((*games)[0].id, hades.id);
        EXPECT_EQ((*games)[0].running, c.hades);
        EXPECT_EQ((*games)[1].running, c.stardew);
        EXPECT_FALSE((*games)[2].running);
    }


    // With no flag changing every row is still written, in library order;
    // a refused write fails the refresh and leaves the rows after it.
    const std::uint64_t written = lib.engine().db().changes().count("games");
    ASSERT_TRUE(games::refresh_processes(lib.engine(), FakeProcesses({"bash"})));
    EXPECT_EQ(lib.engine().db().changes().count("games"), written + 3);
    EXPECT_EQ(ids(*lib.engine().games()), (std::vector<std::string>{hades.id, stardew.id, none.id}));
    // The trigger fires on inserts, so it also shows that rewriting an existing game goes through
    // an INSERT. The text given to RAISE comes back as the error's message.
    ASSERT_TRUE(lib.engine().db().execute(
        "CREATE TRIGGER refuse_games BEFORE INSERT ON games BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
    auto refused = games::refresh_processes(lib.engine(), FakeProcesses({"bash"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "disk is full");
}

// Every write of a game's row moves the game to the end of the games list,
// also a write that changes nothing in it; the panic target among equally
// active games follows that order.
TEST_F(Registering, EveryWriteOfAGameMovesItToTheEndOfTheList) {
    std::map<std::string, std::string> id_of;
    for (const std::string name : {"Alpha", "Beta", "Charlie"}) {
        const fs::path folder = lib / "saves" / name;
        testing::write_content_folder(folder, testing::content_table());
        Game game = lib.put_game(name, folder);
        // Gives each game a stored snapshot, so that a later automatic capture of the same files
        // finds nothing new.
        auto first = lib.engine().capture(game.id, "automatic", "");
        ASSERT_TRUE(first && *first) << (first ? "nothing stored" : first.error().user_text());
        id_of[name] = game.id;
    }
    // Equally active, in the order Alpha, Beta, Charlie.
    for (const std::string name : {"Alpha", "Beta", "Charlie"}) {
        // Runs after the captures, because those set the activity themselves. These writes also
        // fix the starting order, as each one moves its game to the end.
        Game game = lib.game(id_of[name]);
        game.last_activity = "2026-03-01T10:00:00+00:00";
        ASSERT_TRUE(database::game(lib.engine().db(), game));
    }
    Engine& engine = lib.engine();
    const auto names = [&] {
        std::vector<std::string> out;
        auto games = engine.games();
        EXPECT_TRUE(games);
        if (games) {
            for (const Game& g : *games) out.push_back(g.name);
        }
        return out;
    };

    // Expects success with an empty optional: no snapshot is stored, yet the game's row is written
    // and moves.
    const auto unchanged_capture = [&](const std::string& id) {
        auto captured = engine.capture(id, "automatic", "");
        ASSERT_TRUE(captured) << captured.error().user_text();
        EXPECT_FALSE(captured->has_value());
    };

    // One after the other, each from the order the last one left.
    struct Case {
        const char* what;
        std::function<void()> write;
        std::vector<std::string> order;
    };
    // The process refresh keeps the order because it rewrites every row in turn. From Alpha,
    // Charlie, Beta, writing Alpha gives Charlie, Beta, Alpha; writing Charlie gives Beta, Alpha,
    // Charlie; writing Beta restores the start. The cases depend on each other, so inserting or
    // moving one changes the expected orders after it.
    const Case cases[] = {
        {"an automatic capture of Alpha's unchanged folder",
         [&] { unchanged_capture(id_of["Alpha"]); },
         {"Beta", "Charlie", "Alpha"}},
        {"an error recorded on Beta", [&] { engine.record_error(id_of["Beta"], "Cannot monitor: gone"); },
         {"Charlie", "Alpha", "Beta"}},
        {"an error recorded on Charlie", [&] { engine.record_error(id_of["Charlie"], "Cannot monitor: gone"); },
         {"Alpha", "Beta", "Charlie"}},
        {"the error Beta holds recorded again", [&] { engine.record_error(id_of["Beta"], "Cannot monitor: gone"); },
         {"Alpha", "Charlie", "Beta"}},
        {"a process refresh with no flag changing",
         [&] { ASSERT_TRUE(games::refresh_processes(engine, FakeProcesses({"bash"}))); },
         {"Alpha", "Charlie", "Beta"}},
        {"an automatic capture of Alpha's unchanged folder again",
         [&] { unchanged_capture(id_of["Alpha"]); },
         {"Charlie", "Beta", "Alpha"}},
    };
    for (const Case& c : cases) {
        c.write();
        EXPECT_EQ(names(), c.order) << c.what;
        auto target = engine.panic_target();
        ASSERT_TRUE(target) << c.what;
        // With equal activity the first game in the list wins. In the last case that is Charlie,
        // which carries an error, so a recorded error does not rule a game out.
        EXPECT_EQ(target->name, c.order.front()) << c.what;
    }
    // The writes changed nothing else: the errors stay, the activity too.
    EXPECT_EQ(lib.game(id_of["Beta"]).error, "Cannot monitor: gone");
    EXPECT_EQ(lib.game(id_of["Alpha"]).last_activity, "2026-03-01T10:00:00+00:00");
}

TEST(RunningGames, NonAsciiCaseDoesNotMatch) {
    // The names differ just in the case of an accented first letter. Case folding covers ASCII
    // letters alone, as the plain pair below shows.
    EXPECT_FALSE(games::any_running({"\xC3\x89lan"}, {"\xC3\xA9lan"}));
    EXPECT_TRUE(games::any_running({"Elan"}, {"elan"}));
    // An empty list of executables matches nothing, not even an empty process name.
    EXPECT_FALSE(games::any_running({}, {"anything", ""}));
}

}  // namespace
}  // namespace kestrove
