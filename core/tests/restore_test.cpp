/*
 * Exercises putting a game's save folder back to the state held in a snapshot, through the
 * engine's preview and report calls and through restore::restore_snapshot beneath them. A test
 * shapes its scenario by storing special snapshots, by making chosen system calls fail through
 * os::FaultySystem while an os::ScopedSystem is in force, or by acting at a named point of the
 * restore with os::on_hook. It then judges the outcome by the message, the live folder's tree,
 * what lies beside that folder, the journal rows and the stored snapshots. Together the tests pin
 * an order: stage and verify, take the safety snapshot, carry ignored files, move the live folder
 * aside, swap, verify again, clear the journal row.
 */
#include "core/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/compression.hpp"
#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/library.hpp"
#include "core/tests/support/restore_scene.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_tree;
using testing::RestoreScene;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected when the game is already running as the request arrives. A game that starts later,
// during the restore, gets another message, which the test of game activity spells out.
constexpr const char* kGameRunning =
    "Close the game before restoring. It is currently running and could overwrite restored progress.";

// GoogleTest builds a new fixture for each test, so one test's changes to the scene don't reach
// another. Cases looped over inside one test do share the scene, so each loop has to undo its own
// changes before the next round.
class Restore : public ::testing::Test {
protected:
    // Hooks are registered through free functions and outlive the test body, while their lambdas
    // capture the body's locals by reference. Clearing them here keeps a later restore from
    // calling into variables that are gone. TearDown also runs after an ASSERT has ended the body
    // early.
    void TearDown() override { os::clear_hooks(); }

    // Asks the library on each call instead of keeping a reference, because some tests reopen the
    // library halfway through.
    Engine& engine() { return s.lib.engine(); }

    // The restore request's error text, or "(restored)" / "(unchanged)".
    std::string restore_error(std::string_view snapshot_id) {
        // The brackets keep a status from being taken for an error text, so a single string
        // comparison settles both whether the restore failed and with which words.
        auto report = engine().restore_report(snapshot_id);
        return report ? "(" + report->status + ")" : report.error().user_text();
    }

    // Puts a snapshot of the game with the given files in the library.
    Snapshot put_target(std::vector<SaveFile> files) {
        // The source folder is left as make_snapshot() sets it, with none recorded, so the check
        // for a foreign folder doesn't apply to these snapshots. The files are stored in the order
        // given, which lets a test build lists that are out of order or hold a path twice.
        Snapshot snapshot = testing::make_snapshot(s.game.id, "2024-02-01T00:00:00+00:00", std::move(files));
        s.lib.put_snapshot(snapshot);
        return snapshot;
    }

    void set_game_path(const std::string& path) {
        // Starts from the stored row so that nothing but the path changes. An ASSERT in a helper
        // ends the helper alone: the calling test carries on after a failure here.
        Game game = s.current_game();
        game.path = path;
        ASSERT_TRUE(database::game(engine().db(), game));
    }

    // Nothing of the restore is left: the live folder as it was, no folder
    // beside it, no journal row.
    void expect_untouched() {
        // Compares with s.live_tree, so a test that changes the live folder on purpose must set
        // that tree anew or do its own comparison. Stored snapshots are not looked at, since a
        // restore that fails late rightly leaves its safety snapshot behind; tests count those
        // themselves.
        EXPECT_EQ(read_tree(s.folder), s.live_tree);
        EXPECT_THAT(s.beside(), IsEmpty());
        EXPECT_THAT(s.journal(), IsEmpty());
    }

    RestoreScene s;
};

// Reduces each change to its path and status and keeps the order, so that ElementsAre can check
// the order of the list as well.
std::vector<std::pair<std::string, std::string>> change_list(const std::vector<FileChange>& changes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : changes) {
        out.emplace_back(c.path, c.status);
    }
    return out;
}

// --- Preview and report ---

TEST_F(Restore, PreviewListsChangesCountsAndFlags) {
    auto preview = engine().preview_restore(s.target.id);
    ASSERT_TRUE(preview) << preview.error().user_text();
    EXPECT_EQ(preview->snapshot_id, s.target.id);
    EXPECT_EQ(preview->save_path, s.folder.string());
    EXPECT_EQ(preview->file_count, 2u);
    EXPECT_EQ(preview->current_file_count, 2u);  // ".DS_Store" is ignored
    // Statuses describe the step from the live folder to the snapshot: settings.ini is in the
    // snapshot alone, so it is added; slot1.sav is in both with different content; slot2.sav is
    // live alone, so restoring removes it. The list is in path order.
    EXPECT_THAT(change_list(preview->changes),
                ElementsAre(std::pair<std::string, std::string>{"profile/settings.ini", "added"},
                            std::pair<std::string, std::string>{"slot1.sav", "modified"},
                            std::pair<std::string, std::string>{"slot2.sav", "removed"}));
    EXPECT_FALSE(preview->identical);
    EXPECT_FALSE(preview->game_running);
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
}

TEST_F(Restore, IdenticalSnapshotIsUnchangedAndTouchesNothing) {
    // Same content as the snapshot, but every file written anew (other times).
    write_file(s.folder / "slot1.sav", "chapter 3");
    write_file(s.folder / "profile/settings.ini", "volume=3");
    // A live file that the snapshot lacks would count as a removal, so this one has to go before
    // the two sides can be identical.
    fs::remove(s.folder / "slot2.sav");
    // Taken after the edits above. s.live_tree still describes the folder before them, which is
    // why this test compares by hand and doesn't call expect_untouched().
    const auto tree = read_tree(s.folder);
    const auto before = s.snapshots();

    auto preview = engine().preview_restore(s.target.id);
    ASSERT_TRUE(preview) << preview.error().user_text();
    EXPECT_TRUE(preview->identical);
    EXPECT_THAT(preview->changes, IsEmpty());

    auto report = engine().restore_report(s.target.id);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(report->status, "unchanged");
    EXPECT_EQ(report->changed_files, 0u);
    EXPECT_EQ(report->file_count, 2u);
    // With nothing to replace, no safety snapshot is taken and no folder is moved aside, so both
    // optionals stay empty. Whoever reads a report has to test them before use.
    EXPECT_EQ(report->safety_snapshot_id, std::nullopt);
    EXPECT_EQ(report->recovery_path, std::nullopt);
    EXPECT_TRUE(parse_time(report->restored_at));
    EXPECT_EQ(read_tree(s.folder), tree);
    EXPECT_EQ(s.snapshots(), before);
    EXPECT_THAT(s.beside(), IsEmpty());
    EXPECT_THAT(s.journal(), IsEmpty());
}

TEST_F(Restore, PreviewAndRestoreRefuseUselessOrForeignSnapshots) {
    SaveFile file = s.target.files.front();
    Snapshot empty = put_target({});
    Snapshot foreign = put_target({file});
    // The snapshot is stored a second time under the same id, now with a recorded folder that
    // isn't the game's, and the lookup below finds this later form.
    foreign.source_path = (s.lib / "elsewhere").string();
    s.lib.put_snapshot(foreign);
    Snapshot orphan = testing::make_snapshot("no-such-game", "2024-02-01T00:00:00+00:00", {file});
    s.lib.put_snapshot(orphan);
    // Taken once the test's own snapshots are stored, so a difference at the end could come only
    // from the refused requests.
    const auto before = s.snapshots();

    struct Case {
        std::string id;
        std::string message;
    } cases[] = {
        {empty.id,
         "This checkpoint contains no save files and cannot restore progress. Fix the save folder and create a new "
         "checkpoint."},
        {foreign.id,
         "This checkpoint belongs to a different save folder. Choose a checkpoint from the corrected folder."},
        {orphan.id, "Game not found"},
        {"no-such-snapshot", "Snapshot not found"},
    };
    // Each case goes through the preview and the restore, because both must refuse with the same
    // words: a preview that passed would promise a restore that can't happen.
    for (const auto& c : cases) {
        auto preview = engine().preview_restore(c.id);
        ASSERT_FALSE(preview) << c.id;
        EXPECT_EQ(preview.error().user_text(), c.message);
        EXPECT_EQ(restore_error(c.id), c.message);
    }
    EXPECT_EQ(s.snapshots(), before);
    expect_untouched();

    // A snapshot without a recorded folder is accepted.
    Snapshot unplaced = put_target({file});
    EXPECT_TRUE(engine().preview_restore(unplaced.id));
}

TEST_F(Restore, RunningGameIsShownInPreviewAndBlocksRestore) {
    s.make_running();
    // A running game is refused before the safety snapshot, so the list of snapshots must stay
    // equal to this one. The preview, which changes nothing, still answers and just raises its
    // flag.
    const auto before = s.snapshots();
    auto preview = engine().preview_restore(s.target.id);
    ASSERT_TRUE(preview) << preview.error().user_text();
    EXPECT_TRUE(preview->game_running);
    EXPECT_EQ(restore_error(s.target.id), kGameRunning);
    EXPECT_EQ(s.snapshots(), before);
    expect_untouched();
}

TEST_F(Restore, RestoresSnapshotKeepingRecoveryFolderAndSafetySnapshot) {
    auto report = engine().restore_report(s.target.id);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(report->status, "restored");
    EXPECT_EQ(report->snapshot_id, s.target.id);
    EXPECT_EQ(report->save_path, s.folder.string());
    EXPECT_EQ(report->file_count, 2u);
    // Counts changes and not files of the snapshot: one added, one modified and one removed make
    // 3, while file_count above stays at the snapshot's 2.
    EXPECT_EQ(report->changed_files, 3u);

    // The save folder holds the snapshot, and the ignored file survived.
    EXPECT_EQ(read_tree(s.folder), s.restored_tree);
    struct stat st {};
    ASSERT_EQ(::stat((s.folder / "slot1.sav").c_str(), &st), 0);
    // The recorded modification time must come back to the nanosecond, so a restore that sets
    // whole seconds would fail on the next line.
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    ASSERT_EQ(::stat(s.folder.c_str(), &st), 0);
    // The swapped-in folder is newly made during staging, so it has the live folder's permissions
    // only because they are set on it before the swap. The mask drops the file type bits that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // The pre-restore folder is kept whole beside it.
    ASSERT_TRUE(report->recovery_path);
    const fs::path recovery = *report->recovery_path;
    EXPECT_EQ(recovery.parent_path(), s.lib.root());
    EXPECT_THAT(recovery.filename().string(), StartsWith(".kestrove-recovery-"));
    EXPECT_EQ(recovery.filename().string().size(), std::string(".kestrove-recovery-").size() + 36);
    EXPECT_EQ(read_tree(recovery), s.live_tree);
    EXPECT_THAT(s.beside(), ElementsAre(recovery.filename().string()));
    EXPECT_THAT(s.journal(), IsEmpty());

    // The safety snapshot holds the pre-restore files and names the folder.
    auto safety = engine().snapshot(*report->safety_snapshot_id);
    ASSERT_TRUE(safety);
    EXPECT_EQ(safety->kind, "safety");
    EXPECT_EQ(safety->label, "Before restore \u2014 automatic safety copy");
    EXPECT_TRUE(safety->is_protected);
    // The notes join the target's creation time with the path of the recovery folder. A restore
    // that stops before the swap leaves them empty, which the test of faults before the swap
    // checks.
    EXPECT_EQ(safety->notes, "Created automatically before restoring " + s.target.created_at +
                                 ". Original files also remain at " + recovery.string() +
                                 ". Remove that recovery folder only after checking the restored game.");
    std::vector<std::string> safety_paths;
    for (const auto& f : safety->files) {
        safety_paths.push_back(f.path);
    }
    // The ignored \".DS_Store\" is missing from the safety snapshot, which is made by the same
    // kind of scan as other captures. The recovery folder is the place that keeps the live folder
    // with its ignored files.
    EXPECT_THAT(safety_paths, ElementsAre("slot1.sav", "slot2.sav"));
    // Both times are texts, and in one format with one offset their text order is their time
    // order. The report's time is thus taken no later than the safety snapshot's.
    EXPECT_LE(report->restored_at, safety->created_at);

    // The game itself is not paused or flagged.
    Game game = s.current_game();
    // Success leaves the game watched. This differs from a rollback at the next start, after which
    // the tests below expect watching to be off and, where they look at it, an error on the game.
    EXPECT_TRUE(game.watching);
    EXPECT_EQ(game.error, std::nullopt);

    // Restoring the same snapshot again changes nothing more.
    EXPECT_EQ(restore_error(s.target.id), "(unchanged)");
}

TEST_F(Restore, EmptyFileAndIgnoredNameHeldBySnapshot) {
    // An empty file restores as an empty file; a snapshot's own file of an
    // ignored name wins over the live one, and then the final check (which
    // ignores it) fails and the pre-restore folder is put back.
    Snapshot with_empty = put_target({s.lib.put_blob("empty.sav", ""), s.lib.put_blob("slot1.sav", "chapter 3")});
    ASSERT_EQ(restore_error(with_empty.id), "(restored)");
    EXPECT_EQ(testing::read_file(s.folder / "empty.sav"), "");

    // The first restore replaced the folder, so the rollback of the second one must lead back to
    // this tree and not to the scene's first one.
    s.live_tree = read_tree(s.folder);
    Snapshot with_ignored = put_target({s.lib.put_blob(".DS_Store", "snapshot view"), s.lib.put_blob("a.sav", "a")});
    const auto before = s.beside();
    const std::string error = restore_error(with_ignored.id);
    EXPECT_THAT(error, StartsWith("Restored files did not verify. Original saves were restored; attempted restore "
                                  "is preserved at " +
                                  (s.lib.root() / ".kestrove-failed-").string()));
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
    const fs::path failed = s.beside_with(".kestrove-failed-");
    ASSERT_FALSE(failed.empty());
    EXPECT_THAT(error, HasSubstr(failed.string()));
    EXPECT_EQ(testing::read_file(failed / ".DS_Store"), "snapshot view");
    // The first restore's recovery folder is still there, and the second attempt adds just its
    // failed folder: its own recovery folder went back to being the save folder. So 1 entry
    // becomes 2.
    EXPECT_EQ(s.beside().size(), before.size() + 1);
    EXPECT_THAT(s.journal(), IsEmpty());
}

// A file dated outside years 0 to 9999 (a file system with 64-bit times
// allows it) is recorded with a signed year; such a snapshot restores.
TEST_F(Restore, FilesDatedBeyondYear9999AndBeforeYear0Restore) {
    SaveFile late = s.lib.put_blob("late.sav", std::string(8192, '\0'));
    late.modified = "+10000-01-01T00:00:00.000000001+00:00";
    SaveFile early = s.lib.put_blob("early.sav", "text save\n");
    early.modified = "-0001-12-31T23:59:59+00:00";
    // The list goes by path, early before late, although the blobs were stored the other way
    // round. The order of the dates plays no part in it.
    Snapshot dated = put_target({early, late});
    ASSERT_EQ(restore_error(dated.id), "(restored)");
    EXPECT_EQ(testing::read_file(s.folder / "late.sav"), std::string(8192, '\0'));
    EXPECT_EQ(testing::read_file(s.folder / "early.sav"), "text save\n");
}

TEST_F(Restore, SaveFolderChecksBeforeStaging) {
    fs::create_symlink(s.folder, s.lib / "linked");
    // A link in a folder above the save folder counts as well.
    fs::create_symlink(s.lib.root(), s.lib / "linked-parent");
    // One message serves two kinds of refusal: a path that reaches the folder through a link, at
    // its end or further up, and a path that is the library's root or data folder or lies inside
    // the data folder. A folder that doesn't exist gets the message about reconnecting.
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {(s.lib / "gone").string(), "Save directory unavailable. Reconnect it before restoring."},
        {(s.lib / "linked").string(), "Save directory location changed; restore aborted"},
        {(s.lib / "linked-parent" / s.folder.filename()).string(), "Save directory location changed; restore aborted"},
        {s.lib.data_dir().string(), "Save directory location changed; restore aborted"},
        {s.lib.root().string(), "Save directory location changed; restore aborted"},
        {(s.lib.data_dir() / "blobs").string(), "Save directory location changed; restore aborted"},
    };
    for (const auto& c : cases) {
        set_game_path(c.path);
        // Goes straight to restore::restore_snapshot, so the answer is that function's own and not
        // an earlier refusal by the engine's request, which compares the snapshot's recorded
        // folder with the game's.
        auto restored = restore::restore_snapshot(engine(), s.target.id);
        ASSERT_FALSE(restored) << c.path;
        EXPECT_EQ(restored.error().user_text(), c.message) << c.path;
    }
    fs::remove(s.lib / "linked");
    fs::remove(s.lib / "linked-parent");
    expect_untouched();

    // Repeated and trailing separators and "." steps name the same folder.
    set_game_path(s.lib.root().string() + "//./saves/");
    auto restored = restore::restore_snapshot(engine(), s.target.id);
    ASSERT_TRUE(restored) << restored.error().user_text();
    EXPECT_EQ(fs::path(restored->recovery_path).parent_path(), s.lib.root());
    EXPECT_EQ(read_tree(s.folder), s.restored_tree);
}

TEST_F(Restore, BadSnapshotContentFailsBeforeSafetySnapshot) {
    SaveFile good = s.lib.put_blob("slot1.sav", "chapter 3");
    SaveFile corrupt = s.lib.put_blob("corrupt.sav", "will be damaged");
    // Replaces the bytes under the old hash and leaves the snapshot's entry as it was, so the
    // damage shows up only once the blob is read.
    write_file(*storage::blob_path(s.lib.data_dir(), corrupt.hash), "not a zstd frame");
    SaveFile missing = good;
    missing.path = "missing.sav";
    // A well-formed hash for which no blob is stored, so the case fails on opening the blob and
    // not on the form of the hash.
    missing.hash = std::string(64, 'a');
    SaveFile short_size = good;
    // \"chapter 3\" has 9 bytes and the entry now claims 8, so the blob runs past its recorded
    // size while being unpacked.
    short_size.size -= 1;
    SaveFile unsafe = good;
    unsafe.path = "../escape.sav";
    SaveFile bad_hash = good;
    bad_hash.hash = "xyz";
    SaveFile bad_time = good;
    bad_time.modified = "yesterday";
    // Lists that no scan makes: the restored folder could never verify.
    SaveFile repeated_separator = good;
    repeated_separator.path = "profile//slot1.sav";
    SaveFile trailing_separator = good;
    trailing_separator.path = "profile/";
    SaveFile inside_a_file = good;
    inside_a_file.path = "slot1.sav/inner.sav";
    SaveFile good_elsewhere = good;
    good_elsewhere.path = "a-first.sav";

    // In the case \"out of order after a missing blob\", missing.sav comes after slot1.sav in the
    // list although it sorts before it. The missing blob is still what gets reported, so a file's
    // content is dealt with before its place in the list.
    struct Case {
        std::string name;
        std::vector<SaveFile> files;
        std::string message;  // the start of the error text
    } cases[] = {
        {"missing blob", {missing, good}, "No such file or directory"},
        {"corrupt blob", {corrupt}, ""},
        {"blob longer than recorded", {short_size}, "Blob exceeds recorded size"},
        {"duplicate paths", {good, good}, "Snapshot has duplicate file paths"},
        {"out of order after a missing blob", {good, missing}, "No such file or directory"},
        {"unsafe path", {unsafe}, "Unsafe file path: ../escape.sav"},
        {"invalid hash", {bad_hash}, "Invalid content hash"},
        {"invalid time", {bad_time}, "Snapshot has an invalid file timestamp: "},
        {"repeated separator", {repeated_separator},
         "Snapshot file path is not in the form a scan records: profile//slot1.sav"},
        {"trailing separator", {trailing_separator}, "Snapshot file path is not in the form a scan records: profile/"},
        {"not in path order", {good, good_elsewhere}, "Snapshot files are not in path order: a-first.sav"},
        {"file inside a file", {good, inside_a_file}, "Snapshot holds a file inside another file: slot1.sav/inner.sav"},
    };
    const auto before = s.snapshots().size();
    for (const auto& c : cases) {
        Snapshot bad = put_target(c.files);
        const std::string error = restore_error(bad.id);
        // StartsWith(\"\") accepts any text, so for the corrupt blob, whose message is left open,
        // this line is the one that shows the restore did not go through.
        EXPECT_NE(error, "(restored)") << c.name;
        EXPECT_THAT(error, StartsWith(c.message)) << c.name;
        // The one extra snapshot is the bad one stored for this case. It is deleted next, so each
        // case starts again from the same count.
        EXPECT_EQ(s.snapshots().size(), before + 1) << c.name << ": no safety snapshot";
        ASSERT_TRUE(database::delete_snapshot(engine().db(), bad.id));
        expect_untouched();
    }
}

// The checks of the file list stand in the rebuild, file after file: the
// game and its folder are looked at first, and an earlier file's failure
// comes before a later file's bad path or repeated path.
TEST_F(Restore, ListChecksComeInTheRebuildFileAfterFile) {
    SaveFile good = s.lib.put_blob("slot1.sav", "chapter 3");
    SaveFile missing = good;
    missing.path = "missing.sav";
    missing.hash = std::string(64, 'a');
    SaveFile unsafe = good;
    unsafe.path = "../escape.sav";
    SaveFile repeated_separator = good;
    repeated_separator.path = "profile//slot1.sav";
    // Breaks two rules in one entry: it sorts before slot1.sav but is listed after it, and its
    // size is a byte too small. The test expects the size to be reported, so the order check comes
    // after the content has been written out.
    SaveFile long_out_of_order = good;
    long_out_of_order.path = "a-first.sav";
    long_out_of_order.size -= 1;
    SaveFile first_by_name = good;
    first_by_name.path = "a-first.sav";
    const std::string saves = s.folder.string();

    // Most cases hold two faults and state which of them wins. With {missing, good, good} the
    // repeated path is real, but the missing blob of the first entry is met earlier. With the
    // folder gone, no entry of the list is looked at.
    struct Case {
        std::string name;
        std::vector<SaveFile> files;
        std::string game_path;
        std::string message;  // the start of the error text
    } cases[] = {
        {"repeated path", {good, good}, saves, "Snapshot has duplicate file paths"},
        {"repeated path, folder gone", {good, good}, saves + "-gone",
         "Save directory unavailable. Reconnect it before restoring."},
        {"repeated path after a missing blob", {missing, good, good}, saves, "No such file or directory"},
        {"unsafe path after a missing blob", {missing, unsafe}, saves, "No such file or directory"},
        {"unscanned form after a missing blob", {missing, repeated_separator}, saves, "No such file or directory"},
        {"out of order with a blob too long", {good, long_out_of_order}, saves, "Blob exceeds recorded size"},
        {"out of order", {good, first_by_name}, saves, "Snapshot files are not in path order: a-first.sav"},
        {"unsafe path, folder gone", {unsafe}, saves + "-gone", "Save directory unavailable. Reconnect it before restoring."},
    };
    for (const auto& c : cases) {
        Snapshot bad = put_target(c.files);
        set_game_path(c.game_path);
        auto restored = restore::restore_snapshot(engine(), bad.id);
        ASSERT_FALSE(restored) << c.name;
        EXPECT_THAT(restored.error().user_text(), StartsWith(c.message)) << c.name;
        // This message names no path, so the whole text must match and not just its start.
        if (c.message == "Snapshot has duplicate file paths") {
            EXPECT_EQ(restored.error().user_text(), c.message) << c.name;
        }
        // Puts the game back on its real folder, so the next case starts from the same game
        // whichever path this one used.
        set_game_path(saves);
        ASSERT_TRUE(database::delete_snapshot(engine().db(), bad.id));
        expect_untouched();
    }

    // A list of another game's id fails on the game lookup.
    Snapshot orphan = testing::make_snapshot("no-such-game", "2024-02-01T00:00:00+00:00", {good, good});
    s.lib.put_snapshot(orphan);
    auto restored = restore::restore_snapshot(engine(), orphan.id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().user_text(), "Game not found");
}

// A blob is checked in the same pass that writes its staged file, so a
// damaged one is found out after part of it was written. The restore then
// fails with the blob check's own message before the safety snapshot is
// taken, and nothing of it is left.
TEST_F(Restore, DamagedBlobMetWhileStagingStopsTheRestoreBeforeTheSafetySnapshot) {
    using testing::ContentKind;
    // Puts the compression of `content` in place of the blob of `file`.
    auto damage = [&](const SaveFile& file, const std::string& content) {
        const fs::path source = s.lib / "damaged-source";
        write_file(source, content);
        auto blob = os::open_file(*storage::blob_path(s.lib.data_dir(), file.hash), O_WRONLY | O_TRUNC);
        ASSERT_TRUE(blob);
        ASSERT_TRUE(compression::compress(source, *blob, 3));
        fs::remove(source);
    };
    struct Damage {
        std::string name;
        std::function<void(const SaveFile&, std::string)> apply;
        std::string message;  // "{hash}" stands for the blob's hash
    } damages[] = {
        {"last byte differs",
         [&](const SaveFile& f, std::string content) {
             // Flipping the lowest bit makes the byte differ whatever its value was and keeps the
             // length, so the size check passes and the hash check must catch it.
             content.back() = static_cast<char>(content.back() ^ 0x01);
             damage(f, content);
         },
         "Integrity check failed for blob {hash}"},
        {"one byte short", [&](const SaveFile& f, std::string content) { damage(f, content.substr(1)); },
         "Integrity check failed for blob {hash}"},
        {"one byte too many", [&](const SaveFile& f, std::string content) { damage(f, content + "\n"); },
         "Blob exceeds recorded size"},
        {"frame cut short",
         [&](const SaveFile& f, const std::string&) {
             const fs::path blob = *storage::blob_path(s.lib.data_dir(), f.hash);
             // Half a frame ends before the decoder has seen its end, so this case fails in
             // decompression, ahead of any comparison of hashes.
             fs::resize_file(blob, fs::file_size(blob) / 2);
         },
         "Incomplete zstd frame"},
    };
    const auto before = s.snapshots().size();
    std::uint32_t seed = 1;
    for (const ContentKind kind : {ContentKind::zeros, ContentKind::text, ContentKind::random}) {
        // One block of 8 KiB, a block and one byte, and three full blocks: data that ends on a
        // block's edge and data that runs just past one take different turns through a loop that
        // works in blocks. With three kinds and four damages this makes 36 cases.
        for (const std::uint64_t size : {std::uint64_t{8192}, std::uint64_t{8193}, std::uint64_t{3 * 8192}}) {
            for (const auto& d : damages) {
                const std::string name =
                    std::string(testing::kind_name(kind)) + "_" + std::to_string(size) + ": " + d.name;
                // A number up front keeps every case's content, and so its
                // blob, apart.
                std::string content = testing::make_content(kind, size, ++seed);
                const std::string tag = std::to_string(seed) + "\n";
                // Overwrites as many bytes as the tag has, so the size stays as chosen: seed 12
                // puts \"12\\n\" over the first 3 bytes. Without it, zero-filled contents of one
                // size would share a hash, and a blob damaged in one case would be met again in
                // the next.
                content.replace(0, tag.size(), tag);
                SaveFile good = s.lib.put_blob("a.sav", testing::make_content(ContentKind::text, size, seed));
                SaveFile damaged = s.lib.put_blob("b.sav", content);
                d.apply(damaged, content);
                // The sound file comes first in path order, so the failure reported must be the
                // one of the second file.
                Snapshot bad = put_target({good, damaged});

                std::string message = d.message;
                if (auto at = message.find("{hash}"); at != std::string::npos) {
                    // 6 is the length of \"{hash}\", so exactly the placeholder is replaced.
                    message.replace(at, 6, damaged.hash);
                }
                EXPECT_EQ(restore_error(bad.id), message) << name;
                EXPECT_EQ(s.snapshots().size(), before + 1) << name << ": no safety snapshot";
                ASSERT_TRUE(database::delete_snapshot(engine().db(), bad.id));
                expect_untouched();
            }
        }
    }
}

// While staging, each blob is read once (checked as it is written out) and
// each staged file read back once.
TEST_F(Restore, StagingReadsEachBlobOnceAndEachStagedFileBackOnce) {
    os::FaultySystem faults;
    std::size_t staged_at = 0;
    {
        os::ScopedSystem use(faults);
        // Notes how many calls had been made when staging ended. Later opens, such as those for
        // the safety snapshot, lie beyond this index and don't enter the count.
        os::on_hook("restore.staged", [&] { staged_at = faults.history().size(); });
        ASSERT_EQ(restore_error(s.target.id), "(restored)");
    }
    ASSERT_GT(staged_at, 0u);
    std::map<std::string, int> opens;
    const auto history = faults.history();
    for (std::size_t i = 0; i < staged_at; ++i) {
        if (history[i].op == os::Op::open) {
            // Sorts the opens by path. A blob counts under its file name without extension, which
            // is its hash. A staged file counts under its path inside the staging folder, such as
            // \"profile/settings.ini\". An open of the staging folder itself has no separator
            // after its name and is passed over, as are opens in the live folder.
            const auto stage = history[i].path.find(".kestrove-stage-");
            const bool blob = history[i].path.find("/blobs/") != std::string::npos;
            if (blob) {
                ++opens[fs::path(history[i].path).stem().string()];
            } else if (stage != std::string::npos && history[i].path.find('/', stage) != std::string::npos) {
                ++opens[history[i].path.substr(history[i].path.find('/', stage) + 1)];
            }
        }
    }
    // The maps are compared whole, so an extra blob or an extra staged file fails the test just as
    // a second read does. The target's two files give four entries: two hashes opened once and two
    // paths opened three times.
    std::map<std::string, int> expected;
    for (const SaveFile& file : s.target.files) {
        expected[file.hash] = 1;
        // Created once, read back once, opened once more for its flush.
        expected[file.path] = 3;
    }
    EXPECT_EQ(opens, expected);
}

// --- Faults injected at each step ---

struct StepFault {
    std::string name;
    os::Op op;
    int nth;
    // An errno value, or 0 for a call that reports success but moves no bytes: a write that
    // accepts nothing, or a read that finds the end of the file at once.
    int error;
    std::string path_contains;
    std::string message;        // the start of the error text
    // Whether the restore had passed the safety snapshot when the fault struck. If it had, that
    // snapshot stays in the library even though the restore failed.
    bool safety_taken;
};

TEST_F(Restore, FailureAtAnyStepBeforeTheSwapLeavesTheFolderAsItWas) {
    const std::string parent = s.lib.root().string();
    // safety_taken turns from false to true at the ignored file's copy, so moving a step across
    // the safety snapshot means changing its row. The folder flush is found by counting: the
    // target's 2 staged files and the carried file take 3 flushes in the staging folder, so size()
    // + 2 = 4 is the first flush of a folder.
    const StepFault cases[] = {
        {"canonical path", os::Op::canonical, 1, EACCES, "saves", "Permission denied", false},
        {"staging folder", os::Op::mkdir, 1, EACCES, ".kestrove-stage-",
         "Cannot stage restore alongside save directory: Permission denied: " + parent + "/.kestrove-stage-", false},
        {"staged write", os::Op::write, 1, EIO, ".kestrove-stage-", "Input/output error", false},
        {"staged write accepts nothing", os::Op::write, 1, 0, ".kestrove-stage-",
         "writer will not accept any more data", false},
        {"staged files' flush", os::Op::sync, 1, EIO, ".kestrove-stage-", "Input/output error", false},
        {"staged write-back start", os::Op::start_writeback, 1, EIO, ".kestrove-stage-", "Input/output error",
         false},
        {"staged file reads back wrong", os::Op::read, 1, 0, ".kestrove-stage-", "Staged file verification failed",
         false},
        {"time of staged file", os::Op::set_modified, 1, EPERM, "", "Operation not permitted", false},
        {"safety snapshot", os::Op::write, 1, ENOSPC, "/data/blobs/", "No space left on device", false},
        {"ignored file copy", os::Op::copy_file, 1, EIO, ".DS_Store", "Input/output error", true},
        {"carried file's flush", os::Op::sync, 1, EIO, ".DS_Store",
         "Input/output error: " + parent + "/.kestrove-stage-", true},
        // After the staged files' flushes and the carried file's: a folder's.
        {"staged folders' flush", os::Op::sync, static_cast<int>(s.target.files.size()) + 2, EIO,
         ".kestrove-stage-", "Input/output error: " + parent + "/.kestrove-stage-", true},
        {"staging folder mode", os::Op::chmod, 1, EPERM, ".kestrove-stage-", "Operation not permitted", true},
        {"moving the save folder aside", os::Op::rename_exclusive, 1, EBUSY, ".kestrove-recovery-",
         "Cannot move current save folder: Device or resource busy. Close the game and retry; current saves are "
         "untouched.",
         true},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, since the cases with safety_taken each leave one more
        // snapshot behind.
        const auto before = s.snapshots().size();
        std::string error;
        {
            // A new FaultySystem for each case starts its count of calls from zero. The block ends
            // before the checks, so reading the folder and the journal doesn't go through the
            // faults.
            os::FaultySystem faults;
            faults.fail(c.op, c.nth, c.error, c.path_contains);
            os::ScopedSystem use(faults);
            error = restore_error(s.target.id);
        }
        EXPECT_NE(error, "(restored)") << c.name;
        EXPECT_THAT(error, StartsWith(c.message)) << c.name;
        EXPECT_EQ(s.snapshots().size(), before + (c.safety_taken ? 1 : 0)) << c.name;
        // A safety snapshot of a failed restore keeps empty notes.
        for (const Snapshot& snapshot : s.snapshots()) {
            EXPECT_EQ(snapshot.notes, "") << c.name;
        }
        expect_untouched();
    }
}

// The staged files are made durable by a flush of each, once, after they
// were all written; the ignored file carried over by a flush of its own
// after the copy; then the entries of every staged folder by a flush of
// each folder; all before the staged folder is swapped in, and never a
// flush of the whole file system.
TEST_F(Restore, StagedFilesCarriedFilesAndFoldersAreFlushedBeforeTheSwap) {
    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        ASSERT_EQ(restore_error(s.target.id), "(restored)");
    }
    const auto history = faults.history();
    // history.size() stands for \"not found\" and is ruled out by the ASSERT below. A rename is
    // recorded under its new name, so the swap is the one recorded under the save folder's path,
    // while the earlier move aside is recorded under the recovery name.
    std::size_t swap = history.size();
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (history[i].op == os::Op::rename_exclusive && history[i].path == s.folder.string()) {
            swap = i;
        }
    }
    ASSERT_LT(swap, history.size());
    EXPECT_EQ(faults.calls(os::Op::syncfs), 0);
    // The first pass only gathers positions. A flush can't be judged while reading, because the
    // last staged write and the last new entry aren't known until the whole history has been seen.
    std::string staging;
    std::size_t last_staged_write = 0;
    std::size_t carried = 0;
    std::size_t last_entry = 0;
    std::vector<std::size_t> file_flushes;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const auto& call = history[i];
        const auto at = call.path.find(".kestrove-stage-");
        if (at == std::string::npos) continue;
        if (staging.empty()) {
            // Cuts the path at the separator after the staging folder's name. If the call names
            // the folder itself, find() gives npos and substr() keeps the whole path.
            staging = call.path.substr(0, call.path.find('/', at));
        }
        // A write or the start of write-back moves both marks, since it belongs to the files'
        // content. The copy of the ignored file, a new folder and a set time move last_entry
        // alone: they must precede the folder flushes but say nothing about when the staged files
        // may be flushed.
        switch (call.op) {
            case os::Op::write:
            case os::Op::start_writeback:
                last_staged_write = i;
                last_entry = i;
                break;
            case os::Op::copy_file:
                carried = i;
                last_entry = i;
                break;
            case os::Op::mkdir:
            case os::Op::set_modified:
                last_entry = i;
                break;
            case os::Op::sync:
                file_flushes.push_back(i);
                break;
            default:
                break;
        }
    }
    ASSERT_FALSE(staging.empty());
    ASSERT_EQ(history[carried].path, staging + "/.DS_Store");
    // A multiset keeps repeats, so a file or folder flushed twice makes the comparison fail, where
    // a set would hide it.
    std::multiset<std::string> staged;
    for (const SaveFile& file : s.target.files) staged.insert(staging + "/" + file.path);
    std::multiset<std::string> staged_flushed;
    std::vector<std::size_t> carried_flushes;
    std::multiset<std::string> folders_flushed;
    // Each flush in the staging folder is taken for a staged file, the carried file or, failing
    // both, a folder. A flush of an unexpected file would land among the folders and break the
    // last comparison.
    for (std::size_t i : file_flushes) {
        const std::string& path = history[i].path;
        if (staged.contains(path)) {
            staged_flushed.insert(path);
            EXPECT_GT(i, last_staged_write) << path;
            EXPECT_LT(i, carried) << path;
        } else if (path == staging + "/.DS_Store") {
            carried_flushes.push_back(i);
        } else {
            folders_flushed.insert(path);
            EXPECT_GT(i, last_entry) << path;
            EXPECT_LT(i, swap) << path;
        }
    }
    // Each staged file once, the carried file once, each folder once.
    EXPECT_EQ(staged_flushed, staged);
    ASSERT_EQ(carried_flushes.size(), 1u);
    EXPECT_GT(carried_flushes[0], carried);
    // The target's one nested file needs the folder \"profile\", so there are two folders to
    // flush, the staging folder itself among them. Flushing a file doesn't make its name in the
    // folder durable; that takes a flush of the folder.
    EXPECT_EQ(folders_flushed, (std::multiset<std::string>{staging, staging + "/profile"}));
}

// --- Real content ---

// A folder of every kind of content at every buffer boundary, many small
// files among them, is captured and restored byte for byte.
TEST(RestoreContent, ACapturedFolderOfRealContentComesBackByteForByte) {
    testing::TestLibrary lib;
    const fs::path folder = lib / "saves";
    const auto written = testing::write_content_folder(folder, testing::content_table(/*large=*/true));
    ASSERT_GT(written.size(), 50u);
    Game game = lib.put_game("Stardew", folder);
    const auto original = read_tree(folder);
    auto captured = lib.engine().capture(game.id, "manual", "");
    // capture() can fail or can succeed without making a snapshot, so the outer result is tested
    // first and then the optional inside it.
    ASSERT_TRUE(captured && *captured) << (captured ? "" : captured.error().user_text());
    EXPECT_EQ((*captured)->files.size(), written.size());

    // The player plays on: files rewritten, removed, added.
    for (std::size_t i = 0; i < written.size(); i += 3) {
        write_file(folder / written[i], "overwritten " + std::to_string(i));
    }
    for (std::size_t i = 1; i < written.size(); i += 5) {
        fs::remove(folder / written[i]);
    }
    write_file(folder / "new-slot.sav", testing::make_content(testing::ContentKind::half_random, 8192));

    auto report = lib.engine().restore_report((*captured)->id);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(report->status, "restored");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print the contents of both trees.
    EXPECT_TRUE(read_tree(folder) == original) << "restored folder differs";
}

// Files of different folders are staged in turn, one of each folder, and
// the failure reported is still the one of the first failing file in the
// snapshot's order.
TEST(RestoreStaging, FoldersTakeTurnsAndTheFirstFailureInListOrderIsReported) {
    testing::TestLibrary lib;
    const fs::path folder = lib / "saves";
    write_file(folder / "live.sav", "live");
    Game game = lib.put_game("Celeste", folder);
    std::vector<SaveFile> files;
    for (const char* path : {"a/1.sav", "a/2.sav", "a/3.sav", "b/1.sav", "c/1.sav", "c/2.sav"}) {
        // Appending the path makes the contents differ, so each file has its own blob and removing
        // one blob later hits one file.
        files.push_back(lib.put_blob(path, testing::make_content(testing::ContentKind::text, 8192) + path));
    }
    Snapshot snapshot = testing::make_snapshot(game.id, "2024-02-01T00:00:00+00:00", files);
    lib.put_snapshot(snapshot);

    // The staging order is read from the calls that set the modification time, which come once for
    // each staged file. Folders a, b and c hold 3, 1 and 2 files, so the rounds are a/1 b/1 c/1,
    // then a/2 c/2, then a/3.
    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(lib.engine().restore_report(snapshot.id));
    }
    std::vector<std::string> staged;
    for (const auto& call : faults.history()) {
        const auto at = call.path.find(".kestrove-stage-");
        if (call.op == os::Op::set_modified && at != std::string::npos) {
            staged.push_back(call.path.substr(call.path.find('/', at) + 1));
        }
    }
    EXPECT_THAT(staged, ElementsAre("a/1.sav", "b/1.sav", "c/1.sav", "a/2.sav", "c/2.sav", "a/3.sav"));

    // b/1.sav is staged before a/2.sav, but a/2.sav comes first in the list.
    write_file(folder / "live.sav", "played on");
    fs::remove(*storage::blob_path(lib.data_dir(), files[1].hash));
    fs::remove(*storage::blob_path(lib.data_dir(), files[3].hash));
    auto failed = lib.engine().restore_report(snapshot.id);
    ASSERT_FALSE(failed);
    // files[1] is a/2.sav and files[3] is b/1.sav. Its blob is missed first in staging order, so
    // finding the hash of files[1] in the message shows that failures are ranked by the list and
    // not by time.
    EXPECT_THAT(failed.error().user_text(), HasSubstr(files[1].hash));

    // The staged files are flushed after they were all staged; a
    // failed flush counts in the place of the first file it covers, here
    // ahead of the missing blobs of later files.
    {
        os::FaultySystem flush_fails;
        // The two blobs are still missing here. The failed flush covers a/1.sav, index 0 in the
        // list, and so ranks before the missing blob at index 1.
        flush_fails.fail(os::Op::sync, 1, EIO, ".kestrove-stage-");
        os::ScopedSystem use(flush_fails);
        auto unflushed = lib.engine().restore_report(snapshot.id);
        ASSERT_FALSE(unflushed);
        EXPECT_THAT(unflushed.error().user_text(), StartsWith("Input/output error: "));
        EXPECT_THAT(unflushed.error().user_text(), HasSubstr(".kestrove-stage-"));
    }
    EXPECT_EQ(read_file(folder / "live.sav"), "played on");
}

TEST_F(Restore, EarlierJournalRowForTheGameStopsTheRestoreBeforeAnyMove) {
    const std::string old_backup = (s.lib.root() / ".kestrove-recovery-earlier").string();
    // The journal takes one row for each game. A row left by an earlier restore names a folder
    // that may hold the player's originals, so it must not be replaced by a new one.
    ASSERT_TRUE(database::add_journal_row(engine().db(), s.game.id, old_backup));
    const auto before = s.snapshots().size();
    EXPECT_THAT(restore_error(s.target.id), HasSubstr("UNIQUE constraint failed"));
    // The safety snapshot has been taken but no folder was moved, which places the new journal row
    // between the two steps. expect_untouched() wouldn't fit here, as the old row has to remain.
    EXPECT_EQ(s.snapshots().size(), before + 1);
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
    EXPECT_THAT(s.beside(), IsEmpty());
    ASSERT_EQ(s.journal().size(), 1u);
    EXPECT_EQ(s.journal().front().backup, old_backup);
}

TEST_F(Restore, FailedSwapPutsThePreviousFolderBack) {
    os::FaultySystem faults;
    // The first rename that involves the staging folder is the swap itself. By then the live
    // folder has been moved aside, so the rollback has real work to do; its rename involves no
    // staging folder and goes through.
    faults.fail(os::Op::rename_exclusive, 1, EIO, ".kestrove-stage-");
    os::ScopedSystem use(faults);
    EXPECT_EQ(restore_error(s.target.id), "Restore failed and was rolled back: Input/output error");
    expect_untouched();
}

TEST_F(Restore, FailedSwapAndRollbackKeepOriginalsForTheNextStart) {
    std::string error;
    {
        os::FaultySystem faults;
        // Each fault counts its own matching renames. The first one with the recovery name moves
        // the live folder aside and succeeds; the second is the attempt to move it back, which
        // fails after the swap has failed.
        faults.fail(os::Op::rename_exclusive, 1, EIO, ".kestrove-stage-");
        faults.fail(os::Op::rename_exclusive, 2, EACCES, ".kestrove-recovery-");
        os::ScopedSystem use(faults);
        error = restore_error(s.target.id);
    }
    const fs::path recovery = s.beside_with(".kestrove-recovery-");
    ASSERT_FALSE(recovery.empty());
    EXPECT_EQ(error, "Restore failed (Input/output error); rollback failed (Permission denied). Your original saves "
                     "are preserved at " +
                         recovery.string());
    // Both renames failed, so nothing bears the save folder's name. The originals can be found
    // only through the recovery folder, and the journal row is what leads the next start to it.
    EXPECT_FALSE(fs::exists(s.folder));
    EXPECT_EQ(read_tree(recovery), s.live_tree);
    ASSERT_EQ(s.journal().size(), 1u);
    EXPECT_EQ(s.journal().front().backup, recovery.string());

    // Reopening the library does what the rollback could not: it moves the recovery folder back
    // and clears the row. It also turns watching off for the game.
    ASSERT_TRUE(s.lib.reopen());
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
    EXPECT_THAT(s.beside(), IsEmpty());
    EXPECT_THAT(s.journal(), IsEmpty());
    EXPECT_FALSE(s.current_game().watching);
}

TEST_F(Restore, FailedFinalVerificationStepsKeepTheJournalRow) {
    // A snapshot holding a file the scan ignores never verifies.
    Snapshot unverifiable = put_target({s.lib.put_blob(".DS_Store", "snapshot view"), s.lib.put_blob("a.sav", "a")});
    const testing::Tree attempted{{".DS_Store", "snapshot view"}, {"a.sav", "a"}};

    // Undoing an unverified restore takes two renames. If the first fails, the attempted files
    // still stand in the save folder. If the second fails, they have already gone to the failed
    // folder and the save folder is missing. The originals lie in the recovery folder either way.
    struct Case {
        std::string name;
        int nth;
        std::string path_contains;
        std::string message;
        bool save_folder_restored;  // else missing
    } cases[] = {
        {"moving the restored folder aside", 1, ".kestrove-failed-",
         "Verification failed. Original saves are preserved at ", true},
        {"moving the originals back", 2, ".kestrove-recovery-", "Rollback failed. Original saves are preserved at ",
         false},
    };
    for (const auto& c : cases) {
        std::string error;
        {
            os::FaultySystem faults;
            faults.fail(os::Op::rename_exclusive, c.nth, EIO, c.path_contains);
            os::ScopedSystem use(faults);
            error = restore_error(unverifiable.id);
        }
        const fs::path recovery = s.beside_with(".kestrove-recovery-");
        ASSERT_FALSE(recovery.empty()) << c.name;
        EXPECT_EQ(error, c.message + recovery.string() + ": Input/output error") << c.name;
        EXPECT_EQ(read_tree(recovery), s.live_tree) << c.name;
        ASSERT_EQ(s.journal().size(), 1u) << c.name;
        if (c.save_folder_restored) {
            EXPECT_EQ(read_tree(s.folder), attempted) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(s.folder)) << c.name;
        }

        // The next start puts the originals back or flags the game.
        ASSERT_TRUE(s.lib.reopen());
        EXPECT_THAT(s.journal(), IsEmpty());
        Game game = s.current_game();
        EXPECT_FALSE(game.watching);
        if (c.save_folder_restored) {
            EXPECT_EQ(read_tree(s.folder), attempted);
            EXPECT_THAT(*game.error, StartsWith("An interrupted restore needs review."));
            // The start left the attempted files in place, so the test itself puts the originals
            // back for the next case.
            fs::remove_all(s.folder);
            fs::rename(recovery, s.folder);
        } else {
            EXPECT_EQ(read_tree(s.folder), s.live_tree);
            EXPECT_THAT(*game.error, StartsWith("An interrupted restore was rolled back"));
        }
        for (const auto& name : s.beside()) {
            fs::remove_all(s.lib.root() / name);
        }
        expect_untouched();
    }
}

TEST_F(Restore, UnflushedSwapIsNotCommitted) {
    os::FaultySystem faults;
    os::ScopedSystem use(faults);
    // The fault is set only once the restored files have verified. Set earlier, it would hit one
    // of the flushes made while staging and stop the restore before the swap.
    os::on_hook("restore.verified", [&] { faults.fail(os::Op::sync, 1, EIO); });
    EXPECT_EQ(restore_error(s.target.id),
              "Restored files verified, but recovery metadata could not be finalized. The original directory and "
              "safety checkpoint are preserved.: Input/output error: " +
                  s.lib.root().string());
    EXPECT_EQ(read_tree(s.folder), s.restored_tree);
    // The row stays and names the folder with the originals, while the save folder already holds
    // the restored files. Without that flush the renames might not survive a power loss, so the
    // row must not be cleared.
    ASSERT_EQ(s.journal().size(), 1u);
    EXPECT_EQ(read_tree(s.journal().front().backup), s.live_tree);
}

TEST_F(Restore, EveryFolderMoveIsFlushedBeforeTheJournalMovesOn) {
    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        ASSERT_EQ(restore_error(s.target.id), "(restored)");
    }
    // Each rename of a whole folder is followed by a flush of the parent
    // folder, so the folder names on disk match what the journal says.
    const std::string parent = s.lib.root().string();
    std::vector<std::string> moves;
    const auto history = faults.history();
    for (std::size_t i = 0; i < history.size(); ++i) {
        // Keeps the renames whose new name lies directly in the library's root, which are the
        // moves of whole folders.
        if (history[i].op != os::Op::rename_exclusive || fs::path(history[i].path).parent_path() != s.lib.root()) {
            continue;
        }
        // Twelve characters cut \".kestrove-recovery-\" and its changing ending down to
        // \".kestrove-re\"; \"saves\" is shorter and stays whole.
        std::string move = fs::path(history[i].path).filename().string().substr(0, 12);
        // The search stops at the next exclusive rename, so a flush that comes only after the
        // following move doesn't count for this one.
        for (std::size_t j = i + 1; j < history.size() && history[j].op != os::Op::rename_exclusive; ++j) {
            if (history[j].op == os::Op::sync && history[j].path == parent) {
                move += " flushed";
                break;
            }
        }
        moves.push_back(move);
    }
    EXPECT_THAT(moves, ElementsAre(".kestrove-re flushed", "saves flushed"));
}

TEST_F(Restore, RollbackThatCannotBeFlushedLeavesTheRowForTheNextStart) {
    os::FaultySystem faults;
    faults.fail(os::Op::rename_exclusive, 1, EIO, ".kestrove-stage-");
    os::ScopedSystem use(faults);
    // Lets the rollback's rename succeed and then fails the flush that should make it durable. The
    // error shown is still the swap's own; the failed flush shows only in the journal row that
    // remains.
    os::on_hook("restore.swap-rolled-back", [&] { faults.fail(os::Op::sync, 1, EIO); });
    EXPECT_EQ(restore_error(s.target.id), "Restore failed and was rolled back: Input/output error");
    EXPECT_EQ(read_tree(s.folder), s.live_tree);
    EXPECT_THAT(s.beside(), IsEmpty());
    EXPECT_EQ(s.journal().size(), 1u);
}

// --- The game acting while the restore runs ---

TEST_F(Restore, GameActivityBetweenStepsIsCaughtBeforeTheSwap) {
    // Each case runs act at a named point inside the restore. The first two change files after the
    // safety snapshot, which must be noticed before the live folder is moved, as the new progress
    // would otherwise drop out of the game's folder without being in that snapshot.
    struct Case {
        std::string name;
        std::string hook;
        std::function<void()> act;
        std::string message;
    } cases[] = {
        {"game writes after the safety snapshot", "restore.safety-taken",
         [&] { write_file(s.folder / "slot2.sav", "autosave"); },
         "Game is still writing saves. Close it and try again. Current files have not been replaced."},
        {"game writes while ignored files are carried", "restore.ignored-copied",
         [&] { write_file(s.folder / "slot3.sav", "new slot"); },
         "Game is still writing saves. Close it and try again. Current files have not been replaced."},
        {"link appears in the save folder", "restore.safety-taken",
         [&] { fs::create_symlink("/etc/hostname", s.folder / "link.sav"); }, "Save folder changed during restore"},
        {"game starts", "restore.before-process-check", [&] { s.make_running(); },
         "The game started during restore. Close it and retry; current files have not been replaced."},
    };
    for (const auto& c : cases) {
        const auto before = s.snapshots().size();
        os::on_hook(c.hook, c.act);
        const std::string error = restore_error(s.target.id);
        // Cleared right after the restore, so that this case's act can't run again during the next
        // one.
        os::clear_hooks();
        EXPECT_EQ(error, c.message) << c.name;
        // The safety snapshot stays; the live folder holds the game's work.
        EXPECT_EQ(s.snapshots().size(), before + 1) << c.name;
        // The snapshot's slot1.sav holds \"chapter 3\", so any other content shows that the swap
        // didn't take place. The whole tree can't be compared with s.live_tree, since most cases
        // changed the folder themselves.
        EXPECT_NE(read_tree(s.folder).at("slot1.sav"), "chapter 3") << c.name;
        EXPECT_THAT(s.beside(), IsEmpty()) << c.name;
        EXPECT_THAT(s.journal(), IsEmpty()) << c.name;
        // Undo the game's doing for the next case.
        Game game = s.current_game();
        // Undoes make_running(), after which no process matches the game. The removals below do
        // nothing for a case that made no such file, and removing the link leaves its target
        // alone.
        game.executables.clear();
        ASSERT_TRUE(database::game(engine().db(), game));
        fs::remove(s.folder / "link.sav");
        fs::remove(s.folder / "slot3.sav");
        write_file(s.folder / "slot2.sav", "second slot");
    }
}

TEST_F(Restore, GameRecreatingTheFolderDuringTheSwapIsNeverOverwritten) {
    // With the kernel's exclusive rename, and without it (the folder is then
    // looked at before a plain rename).
    for (int without_exclusive_rename : {0, 1}) {
        // Each round needs its own scene, because the last one ends with the originals in the
        // recovery folder and a row in the journal.
        RestoreScene scene;
        os::FaultySystem faults;
        if (without_exclusive_rename != 0) {
            // An nth of 0 makes each such rename fail, and ENOSYS stands for a kernel that lacks
            // the call. The restore must then keep the same promise by looking for the folder
            // first.
            faults.fail(os::Op::rename_exclusive, 0, ENOSYS);
        }
        os::ScopedSystem use(faults);
        // Runs when the live folder has just been moved aside and its name is free. Writing the
        // file makes the folder again, as a game saving at that moment would.
        os::on_hook("restore.moved-aside", [&] { write_file(scene.folder / "slot1.sav", "written by the game"); });
        auto report = scene.lib.engine().restore_report(scene.target.id);
        os::clear_hooks();
        ASSERT_FALSE(report);
        const fs::path recovery = scene.beside_with(".kestrove-recovery-");
        ASSERT_FALSE(recovery.empty());
        // The name is taken, so neither the staged folder nor the originals may be moved onto it,
        // and both steps report that the file exists. The game's new file stays, the staging
        // folder is cleaned up and the originals wait in the recovery folder.
        EXPECT_EQ(report.error().user_text(),
                  "Restore failed (File exists); rollback failed (File exists). Your original saves are preserved at " +
                      recovery.string());
        EXPECT_EQ(read_tree(scene.folder), (testing::Tree{{"slot1.sav", "written by the game"}}));
        EXPECT_EQ(read_tree(recovery), scene.live_tree);
        EXPECT_THAT(scene.beside(), ElementsAre(recovery.filename().string()));
        EXPECT_EQ(scene.journal().size(), 1u);
    }
}

TEST_F(Restore, RestoresWithoutTheKernelsExclusiveRename) {
    os::FaultySystem faults;
    // EINVAL is what Linux answers when the file system doesn't support the exclusive flag. It
    // must lead to the plain rename in the same way as ENOSYS and not count as a failure.
    faults.fail(os::Op::rename_exclusive, 0, EINVAL);
    os::ScopedSystem use(faults);
    ASSERT_EQ(restore_error(s.target.id), "(restored)");
    EXPECT_EQ(read_tree(s.folder), s.restored_tree);
    EXPECT_EQ(read_tree(s.beside_with(".kestrove-recovery-")), s.live_tree);
    EXPECT_THAT(s.journal(), IsEmpty());
}

TEST(RestoreSameFiles, ComparesPathHashAndSizeButNotTimes) {
    const SaveFile a{"a.sav", std::string(64, 'a'), 1, "2024-01-01T00:00:00+00:00"};
    SaveFile later = a;
    later.modified = "2025-01-01T00:00:00+00:00";
    SaveFile other_hash = a;
    other_hash.hash = std::string(64, 'b');
    SaveFile other_size = a;
    other_size.size = 2;
    SaveFile other_path = a;
    other_path.path = "b.sav";
    // The lists differ in time alone and still count as the same. This is what lets a folder whose
    // files were rewritten with equal content end as unchanged.
    EXPECT_TRUE(restore::same_files({a}, {later}));
    EXPECT_TRUE(restore::same_files({}, {}));
    EXPECT_FALSE(restore::same_files({a}, {other_hash}));
    EXPECT_FALSE(restore::same_files({a}, {other_size}));
    EXPECT_FALSE(restore::same_files({a}, {other_path}));
    // One list is the start of the other, so a comparison that stopped at the shorter one would
    // wrongly call them the same.
    EXPECT_FALSE(restore::same_files({a}, {a, other_path}));
}

// A snapshot of every content kind at the sizes around 8 KiB multiples,
// restored on several threads over a folder whose files all changed, gives
// back exactly the captured bytes.
TEST(RestoreContents, EveryKindAtBufferBoundariesComesBackWhole) {
    testing::TestLibrary lib;
    const fs::path folder = lib / "saves";
    testing::write_content_folder(folder, testing::content_table());
    const testing::Tree captured = read_tree(folder);
    Game game = lib.put_game("Celeste", folder);
    auto first = lib.engine().capture(game.id, "manual", "");
    ASSERT_TRUE(first && *first);

    // Every file keeps its name and size but gets other bytes.
    for (const auto& [path, content] : captured) {
        // The tree also lists folders, with a trailing separator on their path; those can't be
        // written as files.
        if (!path.ends_with("/")) {
            write_file(folder / path, testing::make_content(testing::ContentKind::random, content.size(), 7));
        }
    }
    // Makes sure that the loop really changed something. Over an unchanged folder the restore
    // would stage nothing, and the test would pass without testing it.
    ASSERT_NE(read_tree(folder), captured);

    // The setting isn't tied to this test's library and would carry over into later tests, so it
    // is set back to 0 before the first ASSERT that could leave the function.
    snapshots::set_parallelism(4);
    auto report = lib.engine().restore_report((*first)->id);
    snapshots::set_parallelism(0);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(report->status, "restored");
    EXPECT_TRUE(read_tree(folder) == captured);
}

}  // namespace
}  // namespace kestrove
