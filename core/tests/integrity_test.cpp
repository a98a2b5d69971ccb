#include "core/integrity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/engine.hpp"
#include "core/storage.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/library.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::make_snapshot;
using testing::TestLibrary;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every file below a folder with its content, to show nothing changed.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out[entry.path().string()] = testing::read_file(entry.path());
        }
    }
    return out;
}

TEST(Integrity, FileStem) {
    struct Case {
        std::string_view name, stem;
    };
    const Case cases[] = {{"abc.zst", "abc"}, {"notes.txt", "notes"}, {".tmpAb12Cd", ".tmpAb12Cd"},
                          {"plain", "plain"}, {"a.b.zst", "a.b"},    {".a.b", ".a"}};
    for (const auto& c : cases) {
        EXPECT_EQ(integrity::file_stem(c.name), c.stem) << c.name;
    }
}

TEST(Integrity, EmptyLibrary) {
    TestLibrary lib;
    auto report = lib.engine().verify_library();
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(*report, HealthReport{});
}

TEST(Integrity, ReportsMissingCorruptAndOrphanedBlobsAndChangesNothing) {
    TestLibrary lib;
    Game a = lib.put_game("Hades", lib / "hades");
    Game b = lib.put_game("Celeste", lib / "celeste");
    SaveFile good = lib.put_blob("good.sav", "good content");
    SaveFile missing = lib.put_blob("missing.sav", "deleted blob");
    SaveFile corrupt = lib.put_blob("corrupt.sav", "blob overwritten");
    SaveFile orphan = lib.put_blob("orphan.sav", "nobody lists me");
    fs::remove(*storage::blob_path(lib.data_dir(), missing.hash));
    // Another valid zstd frame of other content.
    fs::path other_source = lib / "other";
    write_file(other_source, "something else");
    auto other_hash = storage::hash_file(other_source);
    ASSERT_TRUE(other_hash);
    ASSERT_TRUE(storage::store(lib.data_dir(), other_source, *other_hash, 14, 3));
    fs::path corrupt_path = *storage::blob_path(lib.data_dir(), corrupt.hash);
    fs::remove(corrupt_path);
    fs::copy_file(*storage::blob_path(lib.data_dir(), *other_hash), corrupt_path);
    fs::remove(*storage::blob_path(lib.data_dir(), *other_hash));
    // Stray files: an interrupted store's temporary file and a note.
    write_file(lib.data_dir() / "blobs" / "ab" / ".tmpXy12Zq", "partial");
    write_file(lib.data_dir() / "blobs" / "notes.txt", "hello");

    SaveFile wrong_size = good;
    wrong_size.size += 1;
    SaveFile bad_hash{"bad.sav", "NOT-A-HASH", 1, "2024-01-01T00:00:00+00:00"};
    Snapshot healthy = make_snapshot(a.id, "2024-01-05T00:00:00+00:00", {good});
    Snapshot empty = make_snapshot(a.id, "2024-01-04T00:00:00+00:00", {});
    Snapshot shares_corrupt_a = make_snapshot(a.id, "2024-01-03T00:00:00+00:00", {good, corrupt});
    Snapshot shares_corrupt_b = make_snapshot(b.id, "2024-01-02T00:00:00+00:00", {corrupt, missing});
    Snapshot sized_wrong = make_snapshot(b.id, "2024-01-01T00:00:00+00:00", {wrong_size, bad_hash});
    for (const auto& s : {healthy, empty, shares_corrupt_a, shares_corrupt_b, sized_wrong}) {
        lib.put_snapshot(s);
    }

    auto before = contents(lib.data_dir() / "blobs");
    auto rows_before = lib.engine().snapshots();
    ASSERT_TRUE(rows_before);
    auto report = lib.engine().verify_library();
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_EQ(report->healthy_snapshots, 2u);  // `healthy` and `empty`
    EXPECT_THAT(report->missing_blobs, ElementsAre(missing.hash));
    std::vector<std::string> corrupt_expected = {"NOT-A-HASH", corrupt.hash, good.hash};
    std::sort(corrupt_expected.begin(), corrupt_expected.end());
    EXPECT_EQ(report->corrupt_blobs, corrupt_expected);
    EXPECT_THAT(report->orphaned_blobs, ::testing::UnorderedElementsAre(orphan.hash, ".tmpXy12Zq", "notes"));

    auto again = lib.engine().verify_library();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *report);
    EXPECT_TRUE(contents(lib.data_dir() / "blobs") == before);
    auto rows_after = lib.engine().snapshots();
    ASSERT_TRUE(rows_after);
    EXPECT_TRUE(*rows_after == *rows_before);
}

TEST(Integrity, OrphansComeInTheOrderTheWalkMeetsThem) {
    TestLibrary lib;
    for (const char* name : {"m.zst", "b.zst", "z.txt", "a", "k.zst", "c.zst", "y.zst", "d.zst"}) {
        write_file(lib.data_dir() / "blobs" / name, "x");
    }
    write_file(lib.data_dir() / "blobs" / "m.bak", "x");  // the same stem again: listed twice
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(lib.data_dir() / "blobs")) {
        if (entry.is_regular_file()) {
            listed.emplace_back(integrity::file_stem(entry.path().filename().string()));
        }
    }
    auto report = lib.engine().verify_library();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->orphaned_blobs, listed);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "m"), 2);
}

TEST(Integrity, BlobsOfARefusedCaptureAreOrphaned) {
    TestLibrary lib;
    write_file(lib / "saves/slot.sav", "slot");
    Game game = lib.put_game("Hades", lib / "saves");
    lib.fill_store(std::uint64_t{1} << 30, 1);
    ASSERT_FALSE(lib.engine().capture(game.id, "manual", ""));
    auto report = lib.engine().verify_library();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->orphaned_blobs.size(), 2u);  // the filler and the new blob
}

// A blob damaged on disk stops neither the game's next capture nor, once
// that capture stored the content anew, the restore of the old snapshot;
// the damaged file stays in its shard folder, listed as unreferenced.
TEST(Integrity, ADamagedBlobIsReplacedByTheNextCaptureAndListedAside) {
    const std::string slot = testing::make_content(testing::ContentKind::zeros, 64 * 1024);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"overwritten by garbage",
         [](const fs::path& blob) { write_file(blob, testing::make_content(testing::ContentKind::random, 300)); }},
        {"truncated", [](const fs::path& blob) { fs::resize_file(blob, fs::file_size(blob) - 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLibrary lib;
        const fs::path folder = lib / "saves";
        write_file(folder / "slot1.sav", slot);
        write_file(folder / "profile.json", testing::make_content(testing::ContentKind::text, 8192));
        Game game = lib.put_game("Hades", folder);
        auto old = lib.engine().capture(game.id, "manual", "");
        ASSERT_TRUE(old && *old);
        const SaveFile& damaged_file = (*old)->files[1];
        ASSERT_EQ(damaged_file.path, "slot1.sav");
        const fs::path blob = *storage::blob_path(lib.data_dir(), damaged_file.hash);
        c.damage(blob);
        const std::string damaged = testing::read_file(blob);

        auto before = lib.engine().verify_library();
        ASSERT_TRUE(before);
        EXPECT_THAT(before->corrupt_blobs, ElementsAre(damaged_file.hash));
        EXPECT_EQ(before->healthy_snapshots, 0u);

        // The player goes on; the next capture stores the content anew.
        write_file(folder / "profile.json", "{\"level\": 2}");
        auto next = lib.engine().capture(game.id, "manual", "");
        ASSERT_TRUE(next) << next.error().user_text();

        auto after = lib.engine().verify_library();
        ASSERT_TRUE(after);
        EXPECT_THAT(after->corrupt_blobs, IsEmpty());
        EXPECT_EQ(after->healthy_snapshots, 2u);
        ASSERT_EQ(after->orphaned_blobs.size(), 1u);
        const std::string aside = after->orphaned_blobs[0];
        EXPECT_TRUE(aside.starts_with(storage::damaged_prefix(damaged_file.hash))) << aside;
        EXPECT_EQ(testing::read_file(blob.parent_path() / aside), damaged);

        // The old snapshot restores byte for byte.
        auto restored = lib.engine().restore_report((*old)->id);
        ASSERT_TRUE(restored) << restored.error().user_text();
        EXPECT_EQ(restored->status, "restored");
        EXPECT_TRUE(testing::read_file(folder / "slot1.sav") == slot);
        EXPECT_EQ(testing::read_file(folder / "profile.json"), testing::make_content(testing::ContentKind::text, 8192));
    }
}

// Sound blobs of every content kind at the sizes around 8 KiB multiples
// pass the check; one whose frame is cut short, or whose last bytes
// changed, is reported corrupt, whatever its kind.
TEST(Integrity, EveryContentKindAtBufferBoundaries) {
    TestLibrary lib;
    const fs::path folder = lib / "saves";
    testing::write_content_folder(folder, testing::content_table());
    Game game = lib.put_game("Celeste", folder);
    auto snapshot = lib.engine().capture(game.id, "manual", "");
    ASSERT_TRUE(snapshot && *snapshot);
    auto sound = lib.engine().verify_library();
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->healthy_snapshots, 1u);
    EXPECT_THAT(sound->missing_blobs, IsEmpty());
    EXPECT_THAT(sound->corrupt_blobs, IsEmpty());

    // Damage one blob of each kind at 16 KiB: cut one, change the last
    // byte of the next, and so on.
    std::vector<std::string> damaged;
    bool cut = true;
    for (const auto& f : (*snapshot)->files) {
        if (!f.path.ends_with("_16384.sav")) {
            continue;
        }
        const fs::path blob = *storage::blob_path(lib.data_dir(), f.hash);
        std::string bytes = testing::read_file(blob);
        ASSERT_GT(bytes.size(), 4u);
        if (cut) {
            bytes.resize(bytes.size() - 1);
        } else {
            bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
        }
        cut = !cut;
        fs::remove(blob);
        write_file(blob, bytes);
        damaged.push_back(f.hash);
    }
    ASSERT_EQ(damaged.size(), testing::all_kinds().size());
    std::sort(damaged.begin(), damaged.end());
    auto report = lib.engine().verify_library();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->healthy_snapshots, 0u);
    EXPECT_EQ(report->corrupt_blobs, damaged);
}

}  // namespace
}  // namespace kestrove
