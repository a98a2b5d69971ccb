#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/compression.hpp"
#include "core/database.hpp"
#include "core/durable.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/hooked_system.hpp"
#include "core/tests/support/library.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::HookedSystem;
using testing::TestLibrary;
using testing::write_file;
using ::testing::IsEmpty;

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        folder = lib / "saves";
        write_file(folder / "slot1.sav", "first slot");
        write_file(folder / "profile/settings.ini", "volume=3");
        game = lib.put_game("Hades", folder);
    }

    Snapshot take(std::string_view kind, std::string_view label = "") {
        auto result = lib.engine().capture(game.id, kind, label);
        EXPECT_TRUE(result) << result.error().user_text();
        EXPECT_TRUE(result && result->has_value());
        return result && *result ? **result : Snapshot{};
    }

    std::string error_of(std::string_view kind, std::string_view game_id = {}) {
        auto result = lib.engine().capture(game_id.empty() ? std::string_view(game.id) : game_id, kind, "");
        return result ? std::string("(no error)") : result.error().user_text();
    }

    bool blob_exists(const std::string& hash) { return fs::exists(*storage::blob_path(lib.data_dir(), hash)); }

    TestLibrary lib;
    fs::path folder;
    Game game;
};

TEST_F(Capture, FirstSnapshotRecordsFilesBlobsAndGame) {
    Game with_error = game;
    with_error.error = "Watch failed";
    ASSERT_TRUE(database::game(lib.engine().db(), with_error));

    Snapshot s = take("automatic", "");
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.game_id, game.id);
    EXPECT_EQ(s.kind, "automatic");
    EXPECT_EQ(s.label, "");
    EXPECT_EQ(s.notes, "");
    EXPECT_FALSE(s.favorite);
    EXPECT_FALSE(s.is_protected);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].path, "profile/settings.ini");
    EXPECT_EQ(s.size, 18u);
    EXPECT_EQ(s.changed, 2u);
    EXPECT_EQ(s.source_path, folder.string());
    for (const auto& f : s.files) {
        EXPECT_TRUE(storage::verify(lib.data_dir(), f.hash, f.size)) << f.path;
    }

    auto stored = lib.engine().snapshot(s.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, s);
    Game after = lib.game(game.id);
    EXPECT_EQ(after.last_activity, s.created_at);
    EXPECT_EQ(after.error, std::nullopt);
}

TEST_F(Capture, KindsDecideLabelProtectionAndUnchangedContent) {
    Snapshot first = take("automatic");

    // Unchanged content: automatic stores nothing, clears the error and
    // leaves lastActivity alone.
    Game with_error = lib.game(game.id);
    with_error.error = "Watch failed";
    ASSERT_TRUE(database::game(lib.engine().db(), with_error));
    auto unchanged = lib.engine().capture(game.id, "automatic", "");
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->has_value());
    EXPECT_EQ(lib.snapshots_of(game.id).size(), 1u);
    EXPECT_EQ(lib.game(game.id).error, std::nullopt);
    EXPECT_EQ(lib.game(game.id).last_activity, first.created_at);
    // Again with no error to clear: the game's row is written all the same
    // (and nothing else), so a refused write of it fails the capture.
    ASSERT_TRUE(lib.engine().db().execute(
        "CREATE TRIGGER refuse_games BEFORE INSERT ON games BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
    auto refused = lib.engine().capture(game.id, "automatic", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "disk is full");
    ASSERT_TRUE(lib.engine().db().execute("DROP TRIGGER refuse_games"));
    const std::uint64_t written = lib.engine().db().changes().count("games");
    auto again = lib.engine().capture(game.id, "automatic", "");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(lib.engine().db().changes().count("games"), written + 1);
    EXPECT_EQ(lib.snapshots_of(game.id).size(), 1u);
    EXPECT_EQ(lib.game(game.id).last_activity, first.created_at);

    struct Case {
        const char* kind;
        const char* label;
        const char* stored_label;
        bool is_protected;
    };
    const Case cases[] = {
        {"manual", "before boss", "before boss", false},
        {"panic", "before boss", "PANIC SAVE", true},
        {"safety", "Before restore", "Before restore", true},
    };
    for (const auto& c : cases) {
        Snapshot s = take(c.kind, c.label);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.label, c.stored_label) << c.kind;
        EXPECT_EQ(s.is_protected, c.is_protected) << c.kind;
        EXPECT_EQ(s.changed, 0u) << c.kind;
    }
}

TEST_F(Capture, ChangedCountsAgainstPreviousSnapshot) {
    take("automatic");
    write_file(folder / "slot1.sav", "first slot, later");  // modified
    write_file(folder / "slot2.sav", "second");             // added
    fs::remove(folder / "profile/settings.ini");            // removed
    EXPECT_EQ(take("automatic").changed, 3u);

    // A changed modification time alone is no change, but a manual
    // checkpoint is still stored.
    fs::last_write_time(folder / "slot2.sav", fs::last_write_time(folder / "slot2.sav") - std::chrono::hours(5));
    auto automatic = lib.engine().capture(game.id, "automatic", "");
    ASSERT_TRUE(automatic);
    EXPECT_FALSE(automatic->has_value());
    EXPECT_EQ(take("manual").changed, 0u);
}

TEST_F(Capture, PreviousSnapshotIsTheGamesNewestWhateverElseTheHistoryHolds) {
    write_file(folder / "world/region-0.dat", testing::make_content(testing::ContentKind::zeros, 16384));
    write_file(folder / "world/level.json", testing::make_content(testing::ContentKind::text, 8192));
    write_file(folder / "world/seed.bin", testing::make_content(testing::ContentKind::random, 8193));
    const Snapshot first = take("automatic");

    // A long history around it: another game's newer snapshots holding the
    // same files, this game's older ones holding other files, and a newer
    // row of the other game that cannot be read at all.
    Game other = lib.put_game("Celeste", lib / "celeste");
    for (int i = 0; i < 40; ++i) {
        Snapshot theirs = testing::make_snapshot(other.id, "2999-01-01T00:00:" + std::to_string(10 + i) + "+00:00");
        theirs.id = "theirs-" + std::to_string(i);
        theirs.files = first.files;
        lib.put_snapshot(theirs);
        Snapshot older = testing::make_snapshot(game.id, "2000-01-01T00:00:" + std::to_string(10 + i) + "+00:00");
        older.id = "older-" + std::to_string(i);
        lib.put_snapshot(older);
    }
    ASSERT_TRUE(lib.engine().db().execute("INSERT INTO snapshots VALUES ('unreadable',?1,'3000-01-01T00:00:00+00:00','[]')",
                                          {other.id}));

    // Unchanged against this game's newest: nothing is stored.
    auto unchanged = lib.engine().capture(game.id, "automatic", "");
    ASSERT_TRUE(unchanged) << unchanged.error().user_text();
    EXPECT_FALSE(unchanged->has_value());

    // A newer snapshot of this game with one file less: the next capture
    // counts against it.
    Snapshot newer = first;
    newer.id = "newer";
    newer.created_at = "2999-12-31T23:59:59.999999999+00:00";
    newer.files.pop_back();
    lib.put_snapshot(newer);
    EXPECT_EQ(take("automatic").changed, 1u);
}

// Of two snapshots of the game with the same creation time, the previous
// one is the first in the list of snapshots: the row written first.
TEST_F(Capture, PreviousSnapshotAmongEqualTimesIsTheFirstRow) {
    const Snapshot current = take("manual");
    const std::string when = "2999-06-01T00:00:00+00:00";
    Snapshot same = current;
    same.id = "same-content";
    same.created_at = when;
    lib.put_snapshot(same);
    Snapshot other = current;
    other.id = "other-content";
    other.created_at = when;
    other.files.pop_back();
    lib.put_snapshot(other);
    auto all = lib.engine().snapshots();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->front().id, "same-content");

    // Unchanged against the previous snapshot: nothing is stored.
    auto unchanged = lib.engine().capture(game.id, "automatic", "");
    ASSERT_TRUE(unchanged) << unchanged.error().user_text();
    EXPECT_FALSE(unchanged->has_value());
    EXPECT_EQ(take("manual").changed, 0u);
}

TEST_F(Capture, PreviousListInAnyOrderCountsAsComparingItWhole) {
    // The previous row's list is compared file by file as it is read; a
    // list out of path order or with a path twice (which no capture writes,
    // but a row may hold) must give what comparing the whole list gives.
    write_file(folder / "world/region-0.dat", testing::make_content(testing::ContentKind::zeros, 16384));
    write_file(folder / "world/seed.bin", testing::make_content(testing::ContentKind::random, 8193));
    auto scanned = snapshots::scan(folder, true);
    ASSERT_TRUE(scanned) << scanned.error().user_text();
    const std::vector<SaveFile> now = *scanned;  // profile/settings.ini, slot1.sav, world/region-0.dat, world/seed.bin
    SaveFile other_hash = now[1];
    other_hash.hash = std::string(64, '0');
    SaveFile gone = now[0];
    gone.path = "gone.sav";
    struct Case {
        const char* name;
        std::vector<SaveFile> previous;
    };
    const Case cases[] = {
        {"as scanned", now},
        {"other times only", [&] { auto l = now; l[2].modified = "2000-01-01T00:00:00+00:00"; return l; }()},
        {"one file less", {now[0], now[1], now[3]}},
        {"one file more", {now[0], gone, now[1], now[2], now[3]}},
        {"one modified", {now[0], other_hash, now[2], now[3]}},
        {"out of order", {now[3], now[0], now[2], now[1]}},
        {"a path twice, last entry equal", {now[0], other_hash, now[1], now[2], now[3]}},
        {"a path twice, last entry modified", {now[0], now[1], other_hash, now[2], now[3]}},
        {"empty", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        Snapshot previous = testing::make_snapshot(game.id, "2999-01-01T00:00:00+00:00");
        previous.id = "previous-" + std::to_string(n);
        previous.created_at = "2999-01-01T00:00:" + std::to_string(10 + n++) + "+00:00";
        previous.files = c.previous;
        lib.put_snapshot(previous);
        const bool same = snapshots::same_content(c.previous, now);
        auto automatic = lib.engine().capture(game.id, "automatic", "");
        ASSERT_TRUE(automatic) << c.name << ": " << automatic.error().user_text();
        EXPECT_EQ(!automatic->has_value(), same) << c.name;
        // A manual capture now counts against the row written above, which
        // stays the newest (its time is far ahead of the clock).
        ASSERT_TRUE(lib.engine().db().execute("DELETE FROM snapshots WHERE id<>?1", {previous.id}));
        auto manual = lib.engine().capture(game.id, "manual", "");
        ASSERT_TRUE(manual && manual->has_value()) << c.name;
        EXPECT_EQ((*manual)->changed, snapshots::compare(c.previous, now).size()) << c.name;
    }
}

TEST_F(Capture, EmptyFolderOnlyForSafety) {
    take("automatic");
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string refusal = "No save files found in " + folder.string() +
                                ". Select the game's existing save folder, not an empty folder for backups. No "
                                "checkpoint was created.";
    for (const char* kind : {"automatic", "manual", "panic"}) {
        EXPECT_EQ(error_of(kind), refusal) << kind;
    }
    Snapshot safety = take("safety", "Before restore");
    EXPECT_THAT(safety.files, IsEmpty());
    EXPECT_EQ(safety.size, 0u);
    EXPECT_EQ(safety.changed, 2u);
}

TEST_F(Capture, RefusalsLeaveNothingRecorded) {
    EXPECT_EQ(error_of("Automatic", "no-such-game"), "Invalid snapshot type");
    EXPECT_EQ(error_of("checkpoint"), "Invalid snapshot type");
    EXPECT_EQ(error_of("manual", "no-such-game"), "Game not found");
    fs::create_symlink("/nowhere", folder / "link");
    EXPECT_EQ(error_of("manual"), "Symbolic links in save folders are not supported: " + (folder / "link").string());
    fs::remove(folder / "link");
    fs::remove_all(folder);
    EXPECT_EQ(error_of("manual"), "Save directory unavailable: " + folder.string());
    EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
    EXPECT_EQ(lib.game(game.id), game);
}

TEST_F(Capture, SameContentIsStoredOnceAcrossGames) {
    fs::path other_folder = lib / "other";
    write_file(other_folder / "copy.sav", "first slot");
    Game other = lib.put_game("Celeste", other_folder);
    Snapshot a = take("manual");
    auto b = lib.engine().capture(other.id, "manual", "");
    ASSERT_TRUE(b && b->has_value());
    EXPECT_EQ((*b)->files[0].hash, a.files[1].hash);

    std::size_t blobs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(lib.data_dir() / "blobs")) {
        blobs += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(blobs, 2u);
}

TEST_F(Capture, StorageLimitAtTheBoundary) {
    // Find what the blobs of this folder occupy, then set the limit so that
    // usage lands exactly on it, or one byte above. A filler file in the
    // store makes up the difference to 1 GiB without writing 1 GiB: a
    // sparse file's size counts as its length.
    take("manual");
    const std::uint64_t used = storage::usage(lib.data_dir());
    const std::uint64_t gib = std::uint64_t{1} << 30;
    struct Case {
        std::uint64_t filler;
        std::uint64_t limit;
        bool stored;
    };
    const Case cases[] = {
        {gib - used, 1, true},
        {gib - used + 1, 1, false},
        {gib - used + 1, 0, true},                          // no limit
        {gib - used + 1, std::uint64_t{1} << 34, true},     // too large to exceed
    };
    for (const auto& c : cases) {
        lib.fill_store(c.filler, c.limit);
        auto before = lib.snapshots_of(game.id).size();
        auto result = lib.engine().capture(game.id, "manual", "");
        if (c.stored) {
            EXPECT_TRUE(result) << result.error().user_text();
            EXPECT_EQ(lib.snapshots_of(game.id).size(), before + 1);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(),
                      "Storage limit reached. Increase the limit or prune history; existing saves are safe.");
            EXPECT_EQ(lib.snapshots_of(game.id).size(), before);
        }
    }
}

TEST_F(Capture, RefusedByLimitLeavesNewBlobsInPlace) {
    lib.fill_store(std::uint64_t{1} << 30, 1);
    ASSERT_FALSE(lib.engine().capture(game.id, "manual", ""));
    auto files = snapshots::scan(folder, true);
    ASSERT_TRUE(files);
    for (const auto& f : *files) {
        EXPECT_TRUE(blob_exists(f.hash)) << f.path;
    }
}

TEST_F(Capture, FileChangedWhileStoringIsRefused) {
    // The first scan opens each file once; the store's compression opens
    // it next. Appending then makes the blob check or the second scan fail.
    HookedSystem hooked;
    int opens = 0;
    hooked.after_open("slot1.sav", [&] {
        if (++opens == 2) {
            write_file(folder / "slot1.sav", "first slot, and more");
        }
    }, 2);
    os::ScopedSystem use(hooked);
    auto result = lib.engine().capture(game.id, "manual", "");
    ASSERT_FALSE(result);
    std::string text = result.error().user_text();
    EXPECT_TRUE(text.starts_with("Integrity check failed for blob") || text.starts_with("Blob exceeds recorded size") ||
                text.starts_with("Save files changed during capture"))
        << text;
    EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
}

TEST_F(Capture, FolderChangedBetweenScansIsRefused) {
    take("manual");  // the blobs exist, so storing only verifies them
    // A file added after the first scan's hashing, before the second scan.
    HookedSystem hooked;
    hooked.after_open("slot1.sav", [&] { write_file(folder / "late.sav", "late"); });
    os::ScopedSystem use(hooked);
    auto result = lib.engine().capture(game.id, "manual", "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Save files changed during capture. No incomplete snapshot was committed; retry after writes stop.");
    EXPECT_EQ(lib.snapshots_of(game.id).size(), 1u);
}

TEST_F(Capture, StoreFailureEndsCapture) {
    os::FaultySystem faults;
    faults.fail(os::Op::sync, 0, ENOSPC, "blobs");
    os::ScopedSystem use(faults);
    auto result = lib.engine().capture(game.id, "manual", "");
    ASSERT_FALSE(result);
    EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
    EXPECT_EQ(lib.game(game.id), game);
}

// Many small saves, as a world folder holds them: several new blobs land
// in the same shard folders.
class CaptureDurability : public Capture {
protected:
    void SetUp() override {
        Capture::SetUp();
        // Batches of 256 files, so that the folder needs two.
        durable::set_batch_files(256);
        for (int i = 0; i < 300; ++i) {
            write_file(folder / "world" / ("chunk" + std::to_string(i) + ".dat"),
                       testing::make_content(i % 2 == 0 ? testing::ContentKind::text : testing::ContentKind::zeros,
                                             64 + i) + std::to_string(i));
        }
    }
    void TearDown() override {
        os::clear_hooks();
        durable::set_batch_files(0);
    }

    // The distinct blob paths of the game's folder, by shard folder.
    std::map<fs::path, std::set<fs::path>> blobs_by_shard() {
        auto files = snapshots::scan(folder, true);
        EXPECT_TRUE(files);
        std::map<fs::path, std::set<fs::path>> shards;
        for (const auto& f : *files) {
            fs::path blob = *storage::blob_path(lib.data_dir(), f.hash);
            shards[blob.parent_path()].insert(blob);
        }
        return shards;
    }
};

// New blobs are written and their write-back started, then each batch's
// blobs are flushed, each once, before any of them takes its name (and no
// flush of the whole file system); each folder that received names is
// flushed once, after its last name and before the snapshot row is
// committed.
TEST_F(CaptureDurability, BlobsFlushedInBatchesThenNamedThenFoldersFlushedOnceThenCommitted) {
    const auto shards = blobs_by_shard();
    std::size_t blob_count = 0;
    for (const auto& [shard, blobs] : shards) blob_count += blobs.size();
    ASSERT_LT(shards.size(), blob_count) << "the fixture should put several blobs in one shard";
    ASSERT_GT(blob_count, durable::batch_files()) << "the fixture should need two batches";

    os::FaultySystem faults;
    std::size_t at_commit = 0;
    os::on_hook("capture.names-flushed", [&] {
        at_commit = faults.history().size();
        EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
    });
    {
        os::ScopedSystem use(faults);
        take("manual");
    }
    ASSERT_GT(at_commit, 0u);
    const auto history = faults.history();
    const fs::path data = lib.data_dir();

    std::map<std::string, std::size_t> folder_flushes;
    std::map<std::string, std::size_t> last_flush;
    std::map<std::string, std::size_t> named_at;
    std::size_t started = 0;       // write-backs started so far
    std::size_t blob_flushes = 0;  // blobs flushed so far
    std::size_t names = 0;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const auto& call = history[i];
        if (call.op == os::Op::start_writeback) {
            ++started;
        } else if (call.op == os::Op::sync && fs::path(call.path).filename().string().starts_with(".tmp")) {
            EXPECT_TRUE(call.path.starts_with((data / "blobs").string())) << call.path;
            ++blob_flushes;
            EXPECT_LE(blob_flushes, started) << "a blob flushed before its write-back started";
        } else if (call.op == os::Op::sync) {
            ++folder_flushes[call.path];
            last_flush[call.path] = i;
        } else if (call.op == os::Op::rename_exclusive || call.op == os::Op::link) {
            named_at[call.path] = i;
            // Every name so far can be matched to a blob flushed before it.
            ++names;
            EXPECT_LE(names, blob_flushes) << call.path;
        }
    }
    EXPECT_EQ(faults.calls(os::Op::start_writeback), static_cast<int>(blob_count));
    EXPECT_EQ(blob_flushes, blob_count);
    EXPECT_EQ(faults.calls(os::Op::syncfs), 0);

    std::map<std::string, std::size_t> expected;
    for (const auto& [shard, blobs] : shards) {
        expected[shard.string()] = 1;
        for (const auto& blob : blobs) {
            ASSERT_TRUE(named_at.contains(blob.string())) << blob;
            EXPECT_LT(named_at[blob.string()], last_flush[shard.string()]) << blob;
        }
    }
    // The first blob made the store and its folders.
    expected[(data / "blobs").string()] = 1;
    expected[data.string()] = 1;
    EXPECT_EQ(folder_flushes, expected);
    for (const auto& [flushed, at] : last_flush) {
        EXPECT_LT(at, at_commit) << flushed;
    }
    EXPECT_EQ(lib.snapshots_of(game.id).size(), 1u);
}

// A "blobs" folder linked to another folder (another disk, say): the
// shard folders are flushed where they are, through the link, with the
// folder that holds them; the data folder, whose entries did not change,
// is not flushed.
TEST_F(CaptureDurability, ALinkedBlobsFolderIsFlushedWhereItIs) {
    const fs::path elsewhere = lib / "other-disk" / "blobs";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, lib.data_dir() / "blobs");
    const auto shards = blobs_by_shard();

    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        take("manual");
    }
    std::set<std::string> folders_flushed;
    for (const auto& call : faults.history()) {
        if (call.op == os::Op::sync && !fs::path(call.path).filename().string().starts_with(".tmp")) {
            folders_flushed.insert(call.path);
        }
    }
    std::set<std::string> expected{(lib.data_dir() / "blobs").string()};
    for (const auto& [shard, blobs] : shards) {
        expected.insert(shard.string());
        for (const auto& blob : blobs) {
            EXPECT_TRUE(fs::exists(elsewhere / blob.parent_path().filename() / blob.filename())) << blob;
        }
    }
    EXPECT_EQ(folders_flushed, expected);
    EXPECT_EQ(faults.calls(os::Op::syncfs), 0);
}

// A failure of any flush fails the capture before its snapshot is
// committed; a later capture flushes what the failed one left unflushed.
TEST_F(CaptureDurability, AnyFailedFlushFailsTheCaptureBeforeTheCommit) {
    const auto shards = blobs_by_shard();
    const fs::path data = lib.data_dir();
    const std::string shard = shards.rbegin()->first.string();
    struct Case {
        const char* name;
        os::Op op;
        std::string path;  // exact path, or empty for any, or "/.tmp" for any blob before its name
        int nth;
        std::string message;  // how the error starts
    };
    const auto text = [](int e) { return std::error_code(e, std::generic_category()).message(); };
    const int batch = static_cast<int>(durable::batch_files());
    const std::vector<Case> cases = {
        {"the first batch's flush", os::Op::sync, "/.tmp", 1, text(EIO) + ": " + (data / "blobs").string()},
        {"the second batch's flush", os::Op::sync, "/.tmp", batch + 1, text(EIO) + ": " + (data / "blobs").string()},
        {"a blob's write-back start", os::Op::start_writeback, "", 7, text(EIO)},
        {"a shard folder's flush", os::Op::sync, shard, 1, text(EIO) + ": " + shard},
        {"the store folder's flush", os::Op::sync, (data / "blobs").string(), 1,
         text(EIO) + ": " + (data / "blobs").string()},
        {"the data folder's flush", os::Op::sync, data.string(), 1, text(EIO) + ": " + data.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "blobs");
        os::FaultySystem faults;
        if (c.path.empty() || c.path == "/.tmp") {
            faults.fail(c.op, c.nth, EIO, c.path);
        } else {
            faults.fail_exact(c.op, c.nth, EIO, c.path);
        }
        {
            os::ScopedSystem use(faults);
            auto result = lib.engine().capture(game.id, "manual", "");
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().user_text().starts_with(c.message)) << result.error().user_text();
        }
        EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
        EXPECT_EQ(lib.game(game.id), game);
    }

    // The last failure left the data folder's new entry unflushed while
    // the blobs exist: the next capture, which only verifies them, still
    // flushes that folder before it commits.
    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        take("manual");
    }
    bool flushed = false;
    for (const auto& call : faults.history()) {
        flushed = flushed || (call.op == os::Op::sync && call.path == data.string());
        EXPECT_NE(call.op, os::Op::rename_exclusive) << call.path;
    }
    EXPECT_TRUE(flushed);
}

// A failed flush of a batch counts in the place of the batch's first file,
// ahead of a later file's failure; no blob of the batch, nor of any batch
// flushed after it, takes a name, and no temporary file is left behind.
TEST_F(CaptureDurability, AFailedBatchFlushCountsInItsFirstFilesPlaceAndNamesNothing) {
    os::FaultySystem faults;
    // The first flush fails; a later file cannot be read for storing (its
    // first open is the scan's).
    faults.fail(os::Op::sync, 1, EIO, "/.tmp");
    faults.fail(os::Op::open, 2, EACCES, "chunk99.dat");
    std::string error;
    {
        os::ScopedSystem use(faults);
        auto result = lib.engine().capture(game.id, "manual", "");
        ASSERT_FALSE(result);
        error = result.error().user_text();
    }
    EXPECT_TRUE(error.starts_with("Input/output error: " + (lib.data_dir() / "blobs").string())) << error;
    EXPECT_EQ(faults.calls(os::Op::rename_exclusive) + faults.calls(os::Op::link), 0);
    EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
    for (const auto& entry : fs::recursive_directory_iterator(lib.data_dir() / "blobs")) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

// A process that ends after the names are flushed but before the commit
// leaves blobs no snapshot uses; the next start finds no snapshot, and the
// next capture uses the blobs as they are.
TEST_F(CaptureDurability, ACrashBeforeTheCommitLeavesNoSnapshotAndUsableBlobs) {
    const fs::path data = lib.data_dir();
    lib.close();
    const pid_t pid = ::fork();
    if (pid == 0) {
        os::crash_at("capture.names-flushed");
        auto engine = Engine::open(data);
        if (!engine) ::_exit(2);
        auto result = engine->capture(game.id, "manual", "");
        ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), os::kCrashExitCode);
    ASSERT_TRUE(lib.reopen());
    EXPECT_THAT(lib.snapshots_of(game.id), IsEmpty());
    auto orphans = lib.engine().verify_library();
    ASSERT_TRUE(orphans);
    EXPECT_EQ(orphans->orphaned_blobs.size(), 302u);  // every distinct content

    Snapshot snapshot = take("manual");
    auto report = lib.engine().verify_library();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->healthy_snapshots, 1u);
    EXPECT_THAT(report->orphaned_blobs, IsEmpty());
    EXPECT_EQ(snapshot.files.size(), 302u);
}

TEST_F(Capture, FailedTransactionLeavesRowsUnchanged) {
    take("manual");
    Game before = lib.game(game.id);
    // The snapshot row goes in, then writing the game row fails.
    ASSERT_TRUE(lib.engine().db().execute(
        "CREATE TRIGGER refuse_games BEFORE INSERT ON games BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
    write_file(folder / "slot1.sav", "changed");
    auto result = lib.engine().capture(game.id, "manual", "");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().user_text(), ::testing::HasSubstr("disk is full"));
    ASSERT_TRUE(lib.engine().db().execute("DROP TRIGGER refuse_games"));
    EXPECT_EQ(lib.snapshots_of(game.id).size(), 1u);
    EXPECT_EQ(lib.game(game.id), before);
}

// Every content kind at the sizes around 8 KiB multiples (and a few MiB),
// hashed and stored on several threads: each blob holds exactly the file's
// bytes. Compressible contents matter most: their frames end where the
// buffers are cut.
TEST(CaptureContents, EveryKindAtBufferBoundariesIsStoredWhole) {
    TestLibrary lib;
    const fs::path folder = lib / "saves";
    const auto paths = testing::write_content_folder(folder, testing::content_table(true));
    Game game = lib.put_game("Celeste", folder);
    snapshots::set_parallelism(4);
    auto result = lib.engine().capture(game.id, "manual", "");
    snapshots::set_parallelism(0);
    ASSERT_TRUE(result) << result.error().user_text();
    ASSERT_TRUE(*result);
    const Snapshot& snapshot = **result;
    ASSERT_EQ(snapshot.files.size(), paths.size());
    for (const auto& f : snapshot.files) {
        SCOPED_TRACE(f.path);
        const std::string original = testing::read_file(folder / f.path);
        EXPECT_EQ(f.size, original.size());
        EXPECT_TRUE(storage::verify(lib.data_dir(), f.hash, f.size));
        std::string back;
        auto produced = compression::decompress(*storage::blob_path(lib.data_dir(), f.hash), f.size + 1,
                                                [&](std::span<const std::byte> piece) -> Status {
                                                    back.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                                    return {};
                                                });
        ASSERT_TRUE(produced) << produced.error().user_text();
        EXPECT_TRUE(back == original);
    }
}

}  // namespace
}  // namespace kestrove
