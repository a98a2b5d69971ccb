// The start-up handling of interrupted restores, and restores killed at each
// of their steps in a child process, followed by the next start-up.

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/restore.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/restore_scene.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::read_tree;
using testing::RestoreScene;
using testing::Tree;
using testing::write_file;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kRolledBack =
    "An interrupted restore was rolled back to your original saves. Review your history and resume monitoring "
    "when ready.";
constexpr const char* kInvalidJournal = "Invalid interrupted-restore journal. Files were not changed.";

std::string review(const std::string& backup) {
    return "An interrupted restore needs review. Current files were left in place. Original files may be recovered "
           "from " +
           backup + " or the protected safety checkpoint.";
}

// Everything a start-up may change, to show that a second one changes
// nothing more.
struct LibraryState {
    std::optional<Tree> save;
    std::vector<std::string> beside;
    std::vector<std::pair<std::string, std::string>> journal;
    Game game;

    friend bool operator==(const LibraryState&, const LibraryState&) = default;
};

LibraryState state_of(RestoreScene& s) {
    LibraryState state;
    if (fs::exists(s.folder)) {
        state.save = fs::is_directory(s.folder) ? read_tree(s.folder) : Tree{{"(file)", ""}};
    }
    state.beside = s.beside();
    // Quoted, so that rows of any column type can be read.
    auto rows = s.lib.engine().db().query("SELECT quote(game_id),quote(backup) FROM restores");
    EXPECT_TRUE(rows);
    for (const auto& row : rows ? *rows : std::vector<std::vector<std::string>>{}) {
        state.journal.emplace_back(row[0], row[1]);
    }
    state.game = s.current_game();
    return state;
}

void expect_second_open_changes_nothing(RestoreScene& s, const std::string& name) {
    const LibraryState first = state_of(s);
    ASSERT_TRUE(s.lib.reopen()) << name;
    EXPECT_EQ(state_of(s), first) << name;
}

// --- Start-up handling of journal rows ---

TEST(InterruptedRestore, EmptyJournalChangesNothing) {
    RestoreScene s;
    const Game before = s.current_game();
    ASSERT_TRUE(s.lib.reopen());
    EXPECT_EQ(s.current_game(), before);
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
}

TEST(InterruptedRestore, EachFolderSituationIsSettledOrFlagged) {
    struct Case {
        std::string name;
        // Puts the folders in place; the journal row names `recovery`.
        std::function<void(RestoreScene&, const fs::path& recovery)> arrange;
        bool fail_move_back;
        std::optional<std::string> expected_save;  // "live" or "file"; none: missing
        bool recovery_left;
        std::string error;  // "{review}" for the review text
        bool row_kept;
    } cases[] = {
        {"save folder missing, recovery folder present",
         [](RestoreScene& s, const fs::path& r) { fs::rename(s.folder, r); }, false, "live", false, kRolledBack,
         false},
        {"save folder and recovery folder present",
         [](RestoreScene& s, const fs::path& r) {
             fs::copy(s.folder, r, fs::copy_options::recursive);
         },
         false, "live", true, "{review}", false},
        {"a file where the save folder was",
         [](RestoreScene& s, const fs::path& r) {
             fs::rename(s.folder, r);
             write_file(s.folder, "not a folder");
         },
         false, "file", true, "{review}", true},
        {"save folder and recovery folder missing", [](RestoreScene& s, const fs::path&) { fs::remove_all(s.folder); },
         false, std::nullopt, false, "{review}", true},
        {"the move back fails", [](RestoreScene& s, const fs::path& r) { fs::rename(s.folder, r); }, true,
         std::nullopt, true, "Interrupted restore needs recovery: Permission denied. Original files remain at {backup}",
         true},
    };
    for (const auto& c : cases) {
        RestoreScene s;
        const fs::path recovery = s.lib.root() / ".kestrove-recovery-0f6f4a2e-4c1b-4f5e-9d7a-3b2c1d0e9f8a";
        c.arrange(s, recovery);
        ASSERT_TRUE(database::add_journal_row(s.lib.engine().db(), s.game.id, recovery.string()));
        const Game before = s.current_game();
        {
            os::FaultySystem faults;
            if (c.fail_move_back) {
                faults.fail(os::Op::rename_exclusive, 0, EACCES);
            }
            os::ScopedSystem use(faults);
            ASSERT_TRUE(s.lib.reopen()) << c.name;
        }

        if (!c.expected_save) {
            EXPECT_FALSE(fs::exists(s.folder)) << c.name;
        } else if (*c.expected_save == "live") {
            EXPECT_EQ(read_tree(s.folder), s.live_tree) << c.name;
        } else {
            EXPECT_EQ(testing::read_file(s.folder), "not a folder") << c.name;
        }
        EXPECT_EQ(fs::exists(recovery), c.recovery_left) << c.name;
        if (c.recovery_left) {
            EXPECT_EQ(read_tree(recovery), s.live_tree) << c.name;
        }
        Game expected = before;
        expected.watching = false;
        expected.error = c.error == "{review}" ? review(recovery.string()) : c.error;
        if (auto at = expected.error->find("{backup}"); at != std::string::npos) {
            expected.error->replace(at, 8, recovery.string());
        }
        EXPECT_EQ(s.current_game(), expected) << c.name;
        EXPECT_EQ(s.journal().size(), c.row_kept ? 1u : 0u) << c.name;

        if (c.fail_move_back) {
            // The row stayed, so the next start tries again.
            ASSERT_TRUE(s.lib.reopen()) << c.name;
            EXPECT_EQ(read_tree(s.folder), s.live_tree) << c.name;
            EXPECT_EQ(s.current_game().error, kRolledBack) << c.name;
        }
        expect_second_open_changes_nothing(s, c.name);
    }
}

TEST(InterruptedRestore, BadRowsNeverKeepTheLibraryClosedNorTouchFiles) {
    struct Case {
        std::string name;
        std::string sql;  // ?1: the game's id, ?2: the backup text
        std::string backup;  // below the test root
        bool game_flagged;
        bool row_kept;
    } cases[] = {
        {"recovery folder in another folder", "INSERT INTO restores (game_id,backup) VALUES (?1,?2)",
         "elsewhere/.kestrove-recovery-x", true, false},
        {"not a recovery folder name", "INSERT INTO restores (game_id,backup) VALUES (?1,?2)", "backup-of-saves",
         true, false},
        {"backup that is not text", "INSERT INTO restores (game_id,backup) VALUES (?1,CAST(?2 AS BLOB))",
         ".kestrove-recovery-x", true, false},
        {"unknown game", "INSERT INTO restores (game_id,backup) VALUES ('no-such-game',?2)", ".kestrove-recovery-x",
         false, true},
        {"game id that is not text", "INSERT INTO restores (game_id,backup) VALUES (CAST(?1 AS BLOB),?2)",
         ".kestrove-recovery-x", false, true},
    };
    for (const auto& c : cases) {
        RestoreScene s;
        // The save folder is missing and the named folder holds the saves:
        // a row that is not trusted must not move it.
        const fs::path backup = s.lib.root() / c.backup;
        fs::create_directories(backup.parent_path());
        fs::rename(s.folder, backup);
        ASSERT_TRUE(s.lib.engine().db().execute(c.sql, {s.game.id, backup.string()})) << c.name;
        const Game before = s.current_game();

        ASSERT_TRUE(s.lib.reopen()) << c.name;
        EXPECT_FALSE(fs::exists(s.folder)) << c.name;
        EXPECT_EQ(read_tree(backup), s.live_tree) << c.name;
        Game expected = before;
        if (c.game_flagged) {
            expected.watching = false;
            expected.error = kInvalidJournal;
        }
        EXPECT_EQ(s.current_game(), expected) << c.name;
        auto rows = s.lib.engine().db().query("SELECT CAST(count(*) AS TEXT) FROM restores");
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->front().front(), c.row_kept ? "1" : "0") << c.name;

        expect_second_open_changes_nothing(s, c.name);
    }
}

TEST(InterruptedRestore, EveryRowIsHandledInOneStart) {
    RestoreScene s;
    // A second game whose restore stopped with its folder moved aside.
    const fs::path other = s.lib / "other-saves";
    write_file(other / "a.sav", "a");
    Game second = s.lib.put_game("Celeste", other);
    const fs::path other_recovery = s.lib / ".kestrove-recovery-second";
    fs::rename(other, other_recovery);
    ASSERT_TRUE(database::add_journal_row(s.lib.engine().db(), second.id, other_recovery.string()));
    ASSERT_TRUE(database::add_journal_row(s.lib.engine().db(), s.game.id, (s.lib / ".kestrove-recovery-first").string()));

    ASSERT_TRUE(s.lib.reopen());
    EXPECT_EQ(read_tree(other), (Tree{{"a.sav", "a"}}));
    EXPECT_EQ(s.lib.game(second.id).error, kRolledBack);
    EXPECT_EQ(s.current_game().error, review((s.lib / ".kestrove-recovery-first").string()));
    EXPECT_FALSE(s.current_game().watching);
    EXPECT_FALSE(s.lib.game(second.id).watching);
    EXPECT_THAT(s.journal(), IsEmpty());
}

// --- Restores killed at each step ---

enum class Outcome { old_files, restored_files };

struct CrashCase {
    std::string hook;
    // The child's restore meets a failed swap / a failed final check.
    bool fail_swap = false;
    bool unverifiable = false;
    Outcome files = Outcome::old_files;
    // The game's error after the next start: none, the review text or the
    // rollback text.
    std::string error = {};
    bool recovery_left = false;
};

// Runs the restore in a child process that ends at `hook` as if the power
// went out; gives the child's exit code.
int restore_in_child(RestoreScene& s, const std::string& snapshot_id, const std::string& hook, bool fail_swap) {
    const fs::path data = s.lib.root() / "data";
    s.lib.close();
    const pid_t pid = ::fork();
    if (pid == 0) {
        os::crash_at(hook);
        os::FaultySystem faults;
        if (fail_swap) {
            faults.fail(os::Op::rename_exclusive, 1, EIO, ".kestrove-stage-");
        }
        os::ScopedSystem use(faults);
        auto engine = Engine::open(data);
        if (!engine) {
            ::_exit(2);
        }
        auto report = engine->restore_report(snapshot_id);
        ::_exit(report ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RestoreCrash, NextStartFindsOldOrRestoredFilesAfterACrashAtAnyStep) {
    const CrashCase cases[] = {
        {"restore.staging-created"},
        {"restore.staged"},
        {"restore.safety-taken"},
        {"restore.ignored-copied"},
        {"restore.before-process-check"},
        {"restore.checked"},
        {"restore.journal-written", false, false, Outcome::old_files, "review"},
        {"restore.moved-aside", false, false, Outcome::old_files, "rolled back"},
        {"restore.swapped", false, false, Outcome::restored_files, "review", true},
        {"restore.verified", false, false, Outcome::restored_files, "review", true},
        {"restore.committed", false, false, Outcome::restored_files, "", true},
        {"restore.swap-rolled-back", true, false, Outcome::old_files, "review"},
        {"restore.failed-moved-aside", false, true, Outcome::old_files, "rolled back"},
        {"restore.verify-rolled-back", false, true, Outcome::old_files, "review"},
    };
    for (const auto& c : cases) {
        RestoreScene s;
        std::string target = s.target.id;
        if (c.unverifiable) {
            Snapshot snapshot = testing::make_snapshot(s.game.id, "2024-02-01T00:00:00+00:00",
                                                       {s.lib.put_blob(".DS_Store", "x"), s.lib.put_blob("a.sav", "a")});
            s.lib.put_snapshot(snapshot);
            target = snapshot.id;
        }
        const Game before = s.current_game();

        ASSERT_EQ(restore_in_child(s, target, c.hook, c.fail_swap), os::kCrashExitCode) << c.hook;
        ASSERT_TRUE(s.lib.reopen()) << c.hook;

        // Never a mix, never nothing.
        EXPECT_EQ(read_tree(s.folder), c.files == Outcome::old_files ? s.live_tree : s.restored_tree) << c.hook;
        const fs::path recovery = s.beside_with(".kestrove-recovery-");
        EXPECT_EQ(!recovery.empty(), c.recovery_left) << c.hook;
        if (!recovery.empty()) {
            EXPECT_EQ(read_tree(recovery), s.live_tree) << c.hook;
        }
        EXPECT_THAT(s.journal(), IsEmpty()) << c.hook;
        // The staging folder of the stopped restore is gone.
        EXPECT_EQ(s.beside_with(".kestrove-stage-"), fs::path()) << c.hook;
        Game game = s.current_game();
        if (c.error.empty()) {
            EXPECT_EQ(game.watching, before.watching) << c.hook;
            EXPECT_EQ(game.error, std::nullopt) << c.hook;
        } else {
            EXPECT_FALSE(game.watching) << c.hook;
            ASSERT_TRUE(game.error) << c.hook;
            if (c.error == "review") {
                EXPECT_THAT(*game.error, StartsWith("An interrupted restore needs review.")) << c.hook;
            } else {
                EXPECT_EQ(*game.error, kRolledBack) << c.hook;
            }
        }
        expect_second_open_changes_nothing(s, c.hook);
    }
}

// What a crash leaves of ours beside save folders and in the data folder,
// with decoys around it that are not ours or hold the user's files.
struct Leftovers {
    RestoreScene& s;
    fs::path elsewhere = s.lib.root() / "elsewhere";
    Tree elsewhere_tree;

    explicit Leftovers(RestoreScene& scene) : s(scene) {
        write_file(elsewhere / "keep.sav", "linked to, never followed");
        elsewhere_tree = read_tree(elsewhere);
    }

    // A scratch folder of an import stopped while unpacking: a manifest and
    // blobs of compressible and random-looking content.
    static void fill_scratch(const fs::path& folder) {
        write_file(folder / "manifest.json", "{\"version\":1,\"game\":");
        write_file(folder / "blobs" / (std::string(64, 'a') + ".zst"), std::string(65536, '\0'));
        std::string noise(8193, '\0');
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        write_file(folder / "blobs" / (std::string(64, 'b') + ".zst"), noise);
    }
    // A staging folder of a restore stopped while staging.
    static void fill_staging(const fs::path& folder) {
        write_file(folder / "slot1.sav", std::string(16384, 'x'));
        write_file(folder / "profile/settings.ini", "volume=3\n");
    }

    // Ours: removed.
    std::vector<fs::path> ours() const {
        return {s.lib.data_dir() / ".tmpAb12Cd", s.lib.data_dir() / ".tmp000000", s.lib.root() / ".kestrove-stage-Xy34Zw"};
    }
    void make_ours() const {
        fill_scratch(ours()[0]);
        fs::create_directories(ours()[1]);
        fill_staging(ours()[2]);
    }

    // Not ours, or the user's: every one stays as it is.
    Tree make_decoys() {
        const fs::path data = s.lib.data_dir();
        const fs::path root = s.lib.root();
        for (const char* name : {".tmpAb12C", ".tmpAb12Cde", ".tmpAb-2Cd", "tmpAb12Cd", ".TMPAb12Cd", ".tmpÄb12C"}) {
            fill_scratch(data / name);
        }
        write_file(data / ".tmpQq11Qq", "a file, not a folder");
        fs::create_directory_symlink(elsewhere, data / ".tmpLk00Lk");
        for (const char* name : {".kestrove-stage-Ab12C", ".kestrove-stage-Ab12Cd7", ".kestrove-stage-Ab12Cd.old",
                                 ".kestrove-stage-0b2d1c4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e", "kestrove-stage-Ab12Cd",
                                 ".kestrove-recovery-Ab12Cd", ".kestrove-failed-Ab12Cd",
                                 ".kestrove-recovery-0b2d1c4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e",
                                 ".kestrove-failed-0b2d1c4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e"}) {
            fill_staging(root / name);
        }
        write_file(root / ".kestrove-stage-Fi00Fi", "a file, not a folder");
        fs::create_directory_symlink(elsewhere, root / ".kestrove-stage-Lk00Lk");
        // Beside no save folder of the library.
        fill_staging(elsewhere / "deeper" / ".kestrove-stage-Ab12Cd");
        elsewhere_tree = read_tree(elsewhere);
        return everything();
    }

    // The data folder (without the database) and the save folder's parent.
    Tree everything() const {
        Tree tree = read_tree(s.lib.root());
        std::erase_if(tree, [](const auto& e) { return e.first.find("library.sqlite3") != std::string::npos; });
        return tree;
    }
};

TEST(Leftovers, StartUpRemovesOurScratchAndStagingFoldersAndNothingElse) {
    RestoreScene s;
    Leftovers leftovers(s);
    const Tree decoys = leftovers.make_decoys();
    leftovers.make_ours();
    ASSERT_TRUE(s.lib.reopen());
    for (const fs::path& path : leftovers.ours()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_EQ(leftovers.everything(), decoys);
    EXPECT_EQ(read_tree(leftovers.elsewhere), leftovers.elsewhere_tree);
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
}

TEST(Leftovers, StagingBesideASaveFolderThatAJournalRowStillNamesStays) {
    RestoreScene s;
    Leftovers leftovers(s);
    leftovers.make_ours();
    // A restore stopped with its save folder and recovery folder gone: the
    // row stays at every start until the user has looked.
    const fs::path moved = s.lib.root() / "moved away";
    fs::rename(s.folder, moved);
    ASSERT_TRUE(database::add_journal_row(s.lib.engine().db(), s.game.id,
                                          (s.lib.root() / ".kestrove-recovery-gone").string()));
    ASSERT_TRUE(s.lib.reopen());
    ASSERT_EQ(s.journal().size(), 1u);
    EXPECT_TRUE(fs::exists(leftovers.ours()[2]));
    // The data folder's scratch goes all the same.
    EXPECT_FALSE(fs::exists(leftovers.ours()[0]));
}

// A folder named like one of our leftovers that is, or holds, a game's save
// folder belongs to the player: neither a start-up nor a restore removes it,
// also when a journal row names it or the game reaches it through a link.
TEST(Leftovers, NoFolderThatIsOrHoldsASaveFolderIsRemoved) {
    RestoreScene s;
    Leftovers leftovers(s);
    leftovers.make_ours();
    const fs::path root = s.lib.root();
    const fs::path named_like_staging = root / ".kestrove-stage-Pl4yer";
    const fs::path holding = root / ".kestrove-stage-H0lder";
    const fs::path linked = root / ".kestrove-stage-L1nked";
    const fs::path in_data = s.lib.data_dir() / ".tmpG4meSv";
    const fs::path journaled = root / ".kestrove-stage-J0urnl";
    for (const fs::path& folder : {named_like_staging, holding / "profile 1", linked, in_data, journaled}) {
        Leftovers::fill_staging(folder);
    }
    fs::create_directory_symlink(linked, root / "linked saves");
    const Game staged = s.lib.put_game("Named like staging", named_like_staging);
    const Game held = s.lib.put_game("Held", holding / "profile 1");
    const Game through_link = s.lib.put_game("Through a link", root / "linked saves");
    const Game scratch_like = s.lib.put_game("In the data folder", in_data);
    // A row of the scene's game that names another game's save folder is
    // not trusted; that folder stays as the message says.
    ASSERT_TRUE(database::add_journal_row(s.lib.engine().db(), s.game.id, named_like_staging.string()));
    // Nor is a row naming a folder of no game: whatever it holds stays too.
    ASSERT_TRUE(database::add_journal_row(s.lib.engine().db(), held.id, journaled.string()));
    auto players = [&] {
        Tree tree = read_tree(root);
        std::erase_if(tree, [&](const auto& e) {
            return !(e.first.starts_with(".kestrove-stage-Pl4yer") || e.first.starts_with(".kestrove-stage-H0lder") ||
                     e.first.starts_with(".kestrove-stage-L1nked") || e.first.starts_with("data/.tmpG4meSv") ||
                     e.first.starts_with(".kestrove-stage-J0urnl"));
        });
        return tree;
    };
    const Tree kept = players();
    ASSERT_EQ(kept.size(), 22u);  // five folders of three entries, the folders themselves, "profile 1"

    ASSERT_TRUE(s.lib.reopen());
    EXPECT_EQ(players(), kept);
    for (const fs::path& path : leftovers.ours()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_EQ(s.current_game().error, kInvalidJournal);
    for (const Game& game : {staged, through_link, scratch_like}) {
        EXPECT_EQ(s.lib.game(game.id), game) << game.name;
    }
    Game paused = held;
    paused.watching = false;
    paused.error = kInvalidJournal;
    EXPECT_EQ(s.lib.game(held.id), paused);

    // A restore of the scene's game clears the staging leftovers beside its
    // save folder, which the folder no row names any more now is, and
    // leaves the players' folders.
    Leftovers::fill_staging(leftovers.ours()[2]);
    auto report = s.lib.engine().restore_report(s.target.id);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_FALSE(fs::exists(leftovers.ours()[2]));
    EXPECT_FALSE(fs::exists(journaled));
    Tree still = kept;
    std::erase_if(still, [](const auto& e) { return e.first.starts_with(".kestrove-stage-J0urnl"); });
    EXPECT_EQ(players(), still);
}

TEST(Leftovers, ARestoreFirstRemovesStagingFoldersOfOursBesideTheSaveFolder) {
    RestoreScene s;
    Leftovers leftovers(s);
    const Tree decoys = leftovers.make_decoys();
    // Left by a restore stopped while this library was open.
    const fs::path stale = s.lib.root() / ".kestrove-stage-St4le0";
    Leftovers::fill_staging(stale);

    auto report = s.lib.engine().restore_report(s.target.id);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(report->status, "restored");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_tree(s.folder), s.restored_tree);
    // Besides the decoys only the new recovery folder, holding the old files.
    Tree after = leftovers.everything();
    ASSERT_TRUE(report->recovery_path);
    const fs::path recovery = *report->recovery_path;
    EXPECT_EQ(read_tree(recovery), s.live_tree);
    std::erase_if(after, [&](const auto& e) {
        return e.first.starts_with(recovery.filename().string()) || e.first.starts_with("saves/") ||
               e.first.starts_with("data/blobs/");
    });
    Tree expected = decoys;
    std::erase_if(expected, [](const auto& e) { return e.first.starts_with("saves/") || e.first.starts_with("data/blobs/"); });
    EXPECT_EQ(after, expected);
}

TEST(RestoreCrash, CrashWhileTheStartUpMovesTheFolderBack) {
    RestoreScene s;
    ASSERT_EQ(restore_in_child(s, s.target.id, "restore.moved-aside", false), os::kCrashExitCode);

    // The next start dies right after moving the originals back.
    const pid_t pid = ::fork();
    if (pid == 0) {
        os::crash_at("recover.moved-back");
        auto engine = Engine::open(s.lib.root() / "data");
        ::_exit(engine ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), os::kCrashExitCode);

    ASSERT_TRUE(s.lib.reopen());
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
    EXPECT_EQ(s.beside_with(".kestrove-recovery-"), fs::path());
    EXPECT_THAT(s.journal(), IsEmpty());
    EXPECT_FALSE(s.current_game().watching);
    EXPECT_THAT(*s.current_game().error, StartsWith("An interrupted restore needs review."));
    expect_second_open_changes_nothing(s, "after the second start");
}

}  // namespace
}  // namespace kestrove
