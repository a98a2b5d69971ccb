/*
 * Exercises the scanning of a save folder into a list of files and the comparison of such lists.
 * The first tests build their lists by hand, so the ignore rule, comparing and counting are
 * checked without touching a disk. The scan tests fill a temporary folder, scan it, and check the
 * resulting paths, hashes or refusal text. Failures and changes in the middle of a scan come from
 * a replacement system object installed for one scope, after the folder has been filled. Tests
 * that vary the thread count set it to 0 again when their loop is done.
 */
#include "core/snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/os/system.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/hooked_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::snapshots {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::HookedSystem;
using kestrove::testing::TempDir;
using kestrove::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// BLAKE3 of no bytes and of "abc".
constexpr const char* kEmptyHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
constexpr const char* kAbcHash = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// The defaults give entries the same size and time, so two lists built with only a path and a hash
// can differ only in those two.
SaveFile file(std::string path, std::string hash, std::uint64_t size = 1, std::string modified = "t") {
    return SaveFile{std::move(path), std::move(hash), size, std::move(modified)};
}

std::vector<std::string> paths_of(const std::vector<SaveFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(f.path);
    }
    return out;
}

// A scan that succeeds yields a fixed marker instead of an error text. A test expecting a refusal
// then fails with a readable mismatch, and the error of a successful result is never accessed.
std::string scan_error(const fs::path& folder, bool ignore_temporary = true) {
    auto result = scan(folder, ignore_temporary);
    return result ? std::string("(no error)") : result.error().user_text();
}

TEST(Ignore, FixedNamesAndTemporaryPatterns) {
    struct Case {
        const char* path;
        bool with_temporary;     // ignored when ignoring temporary files
        bool without_temporary;  // ignored when not
    };
    // Fixed names match in exact case under both settings, while the temporary patterns fold case
    // and apply only when asked for. An extension needs something before its dot: ".tmp" is kept
    // because nothing precedes it, but "..tmp" is ignored because a "." does.
    const Case cases[] = {
        {".DS_Store", true, true},
        {"sub/Thumbs.db", true, true},
        {"Thumbs.DB", false, false},
        {".ds_store", false, false},
        {"Save.TMP", true, false},
        {"SAVE.Lock", true, false},
        {"x.Part", true, false},
        {"a.temp", true, false},
        {"b.SWP", true, false},
        {".tmp", false, false},
        {".lock", false, false},
        {"a.tmp", true, false},
        {"..tmp", true, false},
        {"~", true, false},
        {"save~", true, false},
        {".~lock.save#", true, false},
        {"slot.bak.part", true, false},
        {"notes.tmp.txt", false, false},
        {"tmp", false, false},
        {"save.\xC3\x9F", false, false},     // only A-Z fold
        {"backup.tmp/save.dat", false, false},  // only the last component counts
        {"/", false, false},
        {"..", false, false},
        {"", false, false},
        {"sub/..", false, false},
        {".", false, false},
        {"/.", false, false},
        {"./.", false, false},
        {"sub/Thumbs.db/", true, true},  // trailing separators and "." steps name nothing
        {"sub/a.tmp/.", true, false},
        {"sub/a.tmp/./", true, false},
    };
    for (const auto& c : cases) {
        // Both settings are tried on each path, so a temporary pattern that leaked into the fixed
        // names would show up in the second check.
        EXPECT_EQ(ignored(c.path, true), c.with_temporary) << c.path;
        EXPECT_EQ(ignored(c.path, false), c.without_temporary) << c.path;
    }
}

TEST(SameContent, ComparesPathHashAndSizeInOrder) {
    std::vector<SaveFile> a = {file("a", "h1", 1, "2020"), file("b", "h2", 2, "2020")};
    std::vector<SaveFile> other_times = {file("a", "h1", 1, "2024"), file("b", "h2", 2, "2024")};
    // The same two entries in swapped positions must count as different: same_content goes
    // position by position and does not sort, unlike compare, which accepts lists in either order.
    std::vector<SaveFile> reordered = {a[1], a[0]};
    std::vector<SaveFile> other_size = {file("a", "h1", 1), file("b", "h2", 3)};
    std::vector<SaveFile> other_hash = {file("a", "h1", 1), file("b", "h3", 2)};
    std::vector<SaveFile> shorter = {a[0]};
    EXPECT_TRUE(same_content(a, other_times));
    EXPECT_TRUE(same_content({}, {}));
    EXPECT_FALSE(same_content(a, reordered));
    EXPECT_FALSE(same_content(a, other_size));
    EXPECT_FALSE(same_content(a, other_hash));
    EXPECT_FALSE(same_content(a, shorter));
}

TEST(Compare, AdditionsAndModificationsBeforeRemovals) {
    std::vector<SaveFile> before = {file("b", "1"), file("c", "2")};
    std::vector<SaveFile> after = {file("a", "3"), file("b", "4"), file("d", "5")};
    // Additions and modifications share one run in path order, and removals follow as a second
    // run. That is why "c" stands last although it sorts before "d". Each entry carries the old
    // file, the new file or both, depending on its status.
    std::vector<FileChange> expected = {
        {"a", "added", std::nullopt, after[0]},
        {"b", "modified", before[0], after[1]},
        {"d", "added", std::nullopt, after[2]},
        {"c", "removed", before[1], std::nullopt},
    };
    EXPECT_EQ(compare(before, after), expected);
    // The same lists in another order give the same result.
    EXPECT_EQ(compare({before[1], before[0]}, {after[2], after[0], after[1]}), expected);
}

TEST(Compare, EdgeCases) {
    std::vector<SaveFile> two = {file("x", "1"), file("y", "2")};
    EXPECT_THAT(compare({}, {}), IsEmpty());
    EXPECT_THAT(compare(two, two), IsEmpty());
    // Size and time alone are no difference.
    EXPECT_THAT(compare(two, {file("x", "1", 99, "later"), file("y", "2", 5, "later")}), IsEmpty());

    // The input is given as y, x and the result must come back as x, y, so the order comes from
    // the paths and not from the list.
    auto added = compare({}, {two[1], two[0]});
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], (FileChange{"x", "added", std::nullopt, two[0]}));
    EXPECT_EQ(added[1], (FileChange{"y", "added", std::nullopt, two[1]}));

    auto removed = compare(two, {});
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0], (FileChange{"x", "removed", two[0], std::nullopt}));
    EXPECT_EQ(removed[1], (FileChange{"y", "removed", two[1], std::nullopt}));

    // A path listed twice counts with its last entry.
    EXPECT_THAT(compare({file("x", "old"), file("x", "1")}, {file("x", "1")}), IsEmpty());
    // The first "x" entry equals the old file and the second has another hash. Since the last one
    // counts, the result is a single modification, not an addition or an empty list.
    auto twice = compare({file("x", "1")}, {file("x", "1"), file("x", "new")});
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].status, "modified");
    EXPECT_EQ(twice[0].after->hash, "new");

    // Byte order: upper case before lower case, "dir/x" before "dir0".
    auto order = compare({}, {file("dir0", "1"), file("a.dat", "1"), file("dir/x", "1"), file("B.dat", "1")});
    std::vector<std::string> paths;
    for (const auto& c : order) {
        paths.push_back(c.path);
    }
    // Paths are ordered by their bytes: "/" is 0x2F and "0" is 0x30, so "dir/x" precedes "dir0",
    // and "B" (0x42) precedes "a" (0x61).
    EXPECT_THAT(paths, ElementsAre("B.dat", "a.dat", "dir/x", "dir0"));
}

TEST(Compare, CountingGivesTheNumberOfChanges) {
    // Lists in path order are counted in one walk, others through the same
    // index `compare` makes: both must give compare's length.
    std::vector<SaveFile> many_before;
    std::vector<SaveFile> many_after;
    for (int i = 0; i < 1000; ++i) {
        // Paths cycle through ten folders, so the lists are not sorted as generated: "d9/f9" is
        // followed by "d0/f10". This sends them down the route for unordered lists, while by_path
        // makes the sorted variant.
        const std::string path = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
        // Multiples of 7 are absent before and multiples of 11 absent after, giving additions and
        // removals. File 77 is in neither list and must not count.
        if (i % 7 != 0) many_before.push_back(file(path, std::to_string(i), 8192));
        // Multiples of 13 get a negated hash, so file 13 goes from "13" to "-13" and is modified.
        // Every size and time differs between the two lists, which must not add to the count.
        if (i % 11 != 0) many_after.push_back(file(path, std::to_string(i % 13 == 0 ? -i : i), 8193, "later"));
    }
    // The list is taken by value and the sorted copy returned, so many_before and many_after keep
    // their generated order for the last case.
    auto by_path = [](std::vector<SaveFile> files) {
        std::sort(files.begin(), files.end(), [](const SaveFile& a, const SaveFile& b) { return a.path < b.path; });
        return files;
    };
    struct Case {
        const char* name;
        std::vector<SaveFile> before;
        std::vector<SaveFile> after;
    };
    const Case cases[] = {
        {"both empty", {}, {}},
        {"first capture", {}, {file("a", "1"), file("b", "2")}},
        {"everything removed", {file("a", "1"), file("b", "2")}, {}},
        {"equal", {file("a", "1"), file("b", "2")}, {file("a", "1"), file("b", "2")}},
        {"size and time alone", {file("a", "1", 8191)}, {file("a", "1", 8192, "later")}},
        {"added, modified, removed", {file("b", "1"), file("c", "2")}, {file("a", "3"), file("b", "4"), file("d", "5")}},
        {"byte order", {file("B.dat", "1"), file("dir/x", "1")}, {file("a.dat", "1"), file("dir/x", "2"), file("dir0", "1")}},
        {"out of order", {file("c", "2"), file("b", "1")}, {file("d", "5"), file("a", "3"), file("b", "4")}},
        {"path twice before", {file("x", "old"), file("x", "1")}, {file("x", "1")}},
        {"path twice after", {file("x", "1")}, {file("x", "1"), file("x", "new")}},
        {"many, in path order", by_path(many_before), by_path(many_after)},
        {"many, in walk order", many_before, many_after},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_changes(c.before, c.after), compare(c.before, c.after).size()) << c.name;
    }
    // A fixed number guards against both functions being wrong in the same way: a and d are added,
    // b is modified and c is removed, which makes 4.
    EXPECT_EQ(count_changes({file("b", "1"), file("c", "2")}, {file("a", "3"), file("b", "4"), file("d", "5")}), 4u);
}

TEST(Scan, ListsHashesAndStampsFilesInPathOrder) {
    TempDir dir;
    write_file(dir / "Save2.dat", "abc");
    write_file(dir / "Save10.dat", "");
    write_file(dir / "a.dat", "abc");
    write_file(dir / "B.dat", "abc");
    write_file(dir / "dir/x", "abc");
    write_file(dir / "dir0", "abc");
    write_file(dir / "backup.tmp/inner.sav", "abc");
    // 2021-01-02T03:04:05.25 UTC
    timespec times[2] = {{0, UTIME_OMIT}, {1609556645, 250000000}};
    // UTIME_OMIT leaves the access time alone and only the modification time is set. Its 250000000
    // nanoseconds must appear as ".250" in the scanned entry.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "Save10.dat").c_str(), times, 0), 0);

    auto files = scan(dir.path(), true);
    ASSERT_TRUE(files) << files.error().user_text();
    // Order is by bytes, not by number, so "Save10.dat" comes before "Save2.dat". The file below
    // "backup.tmp" is listed because a folder's name does not make its contents ignored.
    EXPECT_THAT(paths_of(*files),
                ElementsAre("B.dat", "Save10.dat", "Save2.dat", "a.dat", "backup.tmp/inner.sav", "dir/x", "dir0"));
    // Index 1 is the empty "Save10.dat" and index 2 is "Save2.dat" holding "abc", so the hash,
    // size and time are checked against known content.
    EXPECT_EQ((*files)[1], (SaveFile{"Save10.dat", kEmptyHash, 0, "2021-01-02T03:04:05.250+00:00"}));
    EXPECT_EQ((*files)[2].hash, kAbcHash);
    EXPECT_EQ((*files)[2].size, 3u);
}

TEST(Scan, AppliesIgnoreRuleToFilesOnly) {
    TempDir dir;
    for (const char* name : {".DS_Store", "Thumbs.db", "Thumbs.DB", ".ds_store", "Save.TMP", "SAVE.Lock", "x.Part",
                             ".tmp", ".lock", "a.tmp", "..tmp", "~", "save~", ".~lock.save#", "slot.sav"}) {
        // The names include pairs that differ only in case, such as "Thumbs.db" and "Thumbs.DB",
        // so the temporary folder must be on a case-sensitive file system for them to be separate
        // files.
        write_file(dir / name, "x");
    }
    auto on = scan(dir.path(), true);
    ASSERT_TRUE(on);
    EXPECT_THAT(paths_of(*on), ElementsAre(".ds_store", ".lock", ".tmp", "Thumbs.DB", "slot.sav"));
    auto off = scan(dir.path(), false);
    ASSERT_TRUE(off);
    // With the temporary patterns off, 13 of the 15 files remain. Only the exact names ".DS_Store"
    // and "Thumbs.db" are still left out.
    EXPECT_THAT(paths_of(*off), ElementsAre("..tmp", ".ds_store", ".lock", ".tmp", ".~lock.save#", "SAVE.Lock",
                                            "Save.TMP", "Thumbs.DB", "a.tmp", "save~", "slot.sav", "x.Part", "~"));
}

TEST(Scan, EmptyResults) {
    TempDir dir;
    auto empty = scan(dir.path(), true);
    ASSERT_TRUE(empty);
    EXPECT_THAT(*empty, IsEmpty());
    write_file(dir / ".DS_Store", "x");
    // The subfolder holds nothing but an ignored file. The empty result below also shows that
    // folders themselves get no entry in the list.
    write_file(dir / "sub/Thumbs.db", "x");
    for (bool ignore_temporary : {true, false}) {
        auto only_fixed = scan(dir.path(), ignore_temporary);
        ASSERT_TRUE(only_fixed);
        EXPECT_THAT(*only_fixed, IsEmpty());
    }
}

TEST(Scan, Refusals) {
    TempDir dir;
    const fs::path missing = dir / "missing";
    write_file(dir / "plain", "x");
    EXPECT_EQ(scan_error(missing), "Save directory unavailable: " + missing.string());
    // A path that exists but is a regular file is refused with the same text as a missing one.
    EXPECT_EQ(scan_error(dir / "plain"), "Save directory unavailable: " + (dir / "plain").string());

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // builds the folder's content
        bool ignore_temporary;
        std::string error;  // "{dir}" stands for the scanned folder
    };
    // The order of the checks shows here: a link is refused even under the name "Thumbs.db", which
    // would be ignored as a file. The FIFO is named "game.lock" and scanned with the temporary
    // patterns off, since otherwise its name would have it passed over.
    const Case cases[] = {
        {"link to a file", [](const fs::path& d) { write_file(d / "a", "x"); fs::create_symlink(d / "a", d / "b"); },
         true, "Symbolic links in save folders are not supported: {dir}/b"},
        {"ignored name on a link",
         [](const fs::path& d) { fs::create_symlink("/nowhere", d / "Thumbs.db"); }, true,
         "Symbolic links in save folders are not supported: {dir}/Thumbs.db"},
        {"link to a folder", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d / "sub"); }, true,
         "Symbolic links in save folders are not supported: {dir}/sub"},
        {"kept FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "game.lock").c_str(), 0600), 0); }, false,
         "Special files cannot be backed up"},
        {"invalid UTF-8", [](const fs::path& d) { write_file(d / "bad\xFF.sav", "x"); }, true,
         "Save filenames must be valid UTF-8"},
        {"colon", [](const fs::path& d) { write_file(d / "C:x", "x"); }, true, "Unsafe file path: C:x"},
        // "\" is an ordinary name character here, but no snapshot can hold it.
        {"backslash in a file name", [](const fs::path& d) { write_file(d / "slot\\1.sav", "x"); }, true,
         "Unsafe file path: slot\\1.sav"},
        {"backslash in a folder name", [](const fs::path& d) { write_file(d / "profile\\A/slot.sav", "x"); }, true,
         "Unsafe file path: profile\\A/slot.sav"},
        {"backslash name beside the folder it would name",
         [](const fs::path& d) {
             // Both files exist at once: "1.sav" inside the folder "slot", and a single file whose
             // name contains the backslash. Turning the backslash into a slash would give both the
             // path "slot/1.sav", so the second must be refused.
             write_file(d / "slot/1.sav", "y");
             write_file(d / "slot\\1.sav", "x");
         },
         true, "Unsafe file path: slot\\1.sav"},
        {"backslash in a temporary name that is kept", [](const fs::path& d) { write_file(d / "a\\b.tmp", "x"); }, false,
         "Unsafe file path: a\\b.tmp"},
    };
    for (const auto& c : cases) {
        // Every case gets its own folder, so a link or special file left by one cannot cause the
        // refusal expected in another.
        TempDir folder;
        c.make(folder.path());
        std::string expected = c.error;
        // The folder's path is known only at run time, so it is filled in here; 5 is the length of
        // "{dir}". Texts without the placeholder name a path relative to the folder, or none, and
        // stay as they are.
        if (auto at = expected.find("{dir}"); at != std::string::npos) {
            expected.replace(at, 5, folder.path().string());
        }
        EXPECT_EQ(scan_error(folder.path(), c.ignore_temporary), expected) << c.name;
    }
}

TEST(Scan, IgnoredFifoIsPassedOver) {
    TempDir dir;
    // For a special file the ignore rule comes first, the reverse of links. Opening a FIFO for
    // reading normally waits for a writer, so one that is passed over must not be opened for
    // hashing either.
    ASSERT_EQ(::mkfifo((dir / "game.lock").c_str(), 0600), 0);
    write_file(dir / "save.dat", "x");
    auto files = scan(dir.path(), true);
    ASSERT_TRUE(files) << files.error().user_text();
    EXPECT_THAT(paths_of(*files), ElementsAre("save.dat"));
}

TEST(Scan, BackslashNameAmongManyFilesIsRefusedWhereverTheWalkMeetsIt) {
    TempDir dir;
    // The many 8 KiB files give the scan real hashing work around the one bad name. Where that
    // name turns up in the directory listing is up to the file system, but the refusal must be the
    // same.
    for (int i = 0; i < 200; ++i) write_file(dir / ("slot" + std::to_string(i) + ".sav"), std::string(8192, 'a'));
    write_file(dir / "cloud\\meta.json", "{}");
    EXPECT_EQ(scan_error(dir.path()), "Unsafe file path: cloud\\meta.json");
}

TEST(Scan, SaveFolderGivenThroughLinkIsFollowed) {
    TempDir dir;
    write_file(dir / "real/sub/save.dat", "abc");
    // The ban on links covers what lies inside the save folder, not the path given for it. The
    // resulting paths are relative to that folder, so neither "link" nor "real" appears in them.
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto files = scan(dir / "link", true);
    ASSERT_TRUE(files) << files.error().user_text();
    EXPECT_THAT(paths_of(*files), ElementsAre("sub/save.dat"));
}

TEST(Scan, UnlistableFolderFailsWithCause) {
    TempDir dir;
    write_file(dir / "sub/save.dat", "x");
    os::FaultySystem faults;
    faults.fail(os::Op::list_dir, 0, EACCES, "sub");
    // Declared after the faults object, so it is destroyed first and the replacement never
    // outlives the object it was given. The same order is kept wherever a system is replaced.
    os::ScopedSystem use(faults);
    auto files = scan(dir.path(), true);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "Could not enumerate save files");
    // The message is a general one, so the underlying failure has to be kept as the cause or the
    // reason would be lost.
    ASSERT_NE(files.error().cause(), nullptr);
}

TEST(Scan, UnreadableFileFailsWithHashError) {
    TempDir dir;
    write_file(dir / "save.dat", "x");
    os::FaultySystem faults;
    // Only opening the file fails, while listing the folder still works. The error therefore comes
    // from hashing and names the full path of the file.
    faults.fail(os::Op::open, 0, EACCES, "save.dat");
    os::ScopedSystem use(faults);
    auto files = scan(dir.path(), true);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "Cannot read " + (dir / "save.dat").string());
}

TEST(Scan, FirstRefusalInWalkOrderWinsWhateverTheThreads) {
    // "a.sav" cannot be read; the link "z" comes later in walk order.
    for (std::size_t threads : {1u, 4u}) {
        TempDir dir;
        // These files sort between "a.sav" and "z", so with several threads there is other work
        // under way between the two refusals.
        for (int i = 0; i < 20; ++i) {
            write_file(dir / std::string("f").append(std::to_string(i)), "x");
        }
        write_file(dir / "a.sav", "x");
        fs::create_symlink("/nowhere", dir / "z");
        os::FaultySystem faults;
        faults.fail(os::Op::open, 0, EACCES, "a.sav");
        os::ScopedSystem use(faults);
        // With one thread and with four the reported refusal must be the same, even if the link is
        // met before the failed open has been reported.
        set_parallelism(threads);
        // "Cannot read " is 12 characters long. Comparing only this prefix leaves out the
        // temporary path, yet still tells it from the refusal of the link, which begins with
        // "Symbolic links".
        EXPECT_EQ(scan_error(dir.path()).substr(0, 12), "Cannot read ") << threads;
    }
    // The thread count is not tied to any object in this test and would carry over to later ones,
    // so it is set to 0 here.
    set_parallelism(0);
}

TEST(Scan, FileChangingWhileHashedIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"appended", [](const fs::path& f) { write_file(f, "abcdef"); }},
        {"touched, same size",
         [](const fs::path& f) {
             // Size and content stay the same and only the modification time moves, so a check of
             // the size alone would not notice this change. The other case grows the file from 3
             // to 6 bytes.
             timespec times[2] = {{0, UTIME_OMIT}, {1000, 1}};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "save.dat", "abc");
        HookedSystem hooked;
        // The change is made once the scan has opened the file, so it falls between the start of
        // its reading and the end of the scan. The callback refers to locals declared before the
        // hook object, which therefore outlive it.
        hooked.after_open("save.dat", [&] { c.change(dir / "save.dat"); });
        os::ScopedSystem use(hooked);
        EXPECT_EQ(scan_error(dir.path()), "Save files are still changing; waiting for writes to finish") << c.name;
    }
}

TEST(Scan, UnchangedFolderScansEqual) {
    TempDir dir;
    for (int i = 0; i < 30; ++i) {
        // Sizes run from 0 to 2900 bytes in steps of 100, so the empty file "d0/f0" is among those
        // scanned twice.
        write_file(dir / std::string("d").append(std::to_string(i % 3)) / std::string("f").append(std::to_string(i)),
                   std::string(i * 100, 'x'));
    }
    auto first = scan(dir.path(), true);
    auto second = scan(dir.path(), true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 30u);
    // same_content ignores modification times, so the plain comparison of the two lists is made as
    // well.
    EXPECT_TRUE(same_content(*first, *second));
    EXPECT_EQ(*first, *second);
}

TEST(ScanMatches, GivesWhatComparingTheWholeSecondScanGives) {
    // A folder of small files of every kind, some at 8 KiB boundaries, is
    // scanned, changed, and matched against its first list both ways.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, true},
        {"touched only",
         [](const fs::path& d) {
             timespec times[2] = {{0, UTIME_OMIT}, {1000, 1}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (d / "d1/f4").c_str(), times, 0), 0);
         },
         true},
        {"content changed, same size", [](const fs::path& d) { write_file(d / "d0/f3", std::string(8192, 'y')); }, false},
        {"size changed", [](const fs::path& d) { write_file(d / "d2/f8", std::string(8193, 'x')); }, false},
        {"file added", [](const fs::path& d) { write_file(d / "d1/new", "x"); }, false},
        {"file added in front", [](const fs::path& d) { write_file(d / "a", std::string(8191, '\0')); }, false},
        {"file removed", [](const fs::path& d) { fs::remove(d / "d2/f5"); }, false},
        {"last file removed", [](const fs::path& d) { fs::remove(d / "d2/f29"); }, false},
        {"file renamed", [](const fs::path& d) { fs::rename(d / "d0/f0", d / "d0/g0"); }, false},
        {"one removed, one added", [](const fs::path& d) { fs::remove(d / "d0/f6"); write_file(d / "d0/f6b", std::string(600, 'x')); }, false},
        {"ignored file added", [](const fs::path& d) { write_file(d / "d1/save.tmp", "x"); }, true},
        {"everything removed", [](const fs::path& d) { fs::remove_all(d); fs::create_directory(d); }, false},
    };
    for (std::size_t threads : {1u, 4u}) {
        set_parallelism(threads);
        for (const auto& c : cases) {
            TempDir dir;
            for (int i = 0; i < 30; ++i) {
                // Every third file is exactly 8192 bytes, and all of these land in "d0" because
                // the folder is chosen by the same remainder. The others take 100 bytes per index,
                // so "d1/f4" has 400.
                const std::size_t size = i % 3 == 0 ? 8192 : static_cast<std::size_t>(i) * 100;
                // Every fourth file consists of zero bytes, which makes "d0/f0", "d0/f12" and
                // "d0/f24" identical in content. Only their paths tell them apart.
                write_file(dir / std::string("d").append(std::to_string(i % 3)) / std::string("f").append(std::to_string(i)),
                           i % 4 == 0 ? std::string(size, '\0') : std::string(size, 'x'));
            }
            auto first = scan(dir.path(), true);
            ASSERT_TRUE(first) << first.error().user_text();
            c.change(dir.path());
            // The whole scan is taken after the change and nothing touches the folder before
            // scan_matches runs, so both see the same state.
            auto whole = scan(dir.path(), true);
            ASSERT_TRUE(whole) << whole.error().user_text();
            auto matched = scan_matches(dir.path(), true, *first);
            ASSERT_TRUE(matched) << matched.error().user_text();
            // The first check ties the result to the full comparison, the second to a fixed
            // answer. Without the second, a change missed by both ways would go unnoticed.
            EXPECT_EQ(*matched, same_content(*first, *whole)) << c.name;
            EXPECT_EQ(*matched, c.same) << c.name << ", " << threads << " threads";
        }
    }
    // Later tests should not run with the 4 threads of the last round, so the setting is cleared
    // once both rounds are over.
    set_parallelism(0);
}

TEST(ScanMatches, ReportsTheScansRefusalAndTakesAnyList) {
    TempDir dir;
    write_file(dir / "b.sav", "abc");
    write_file(dir / "a.sav", "");
    auto first = scan(dir.path(), true);
    ASSERT_TRUE(first) << first.error().user_text();

    // A refusal comes before any difference, as from the whole scan.
    fs::create_symlink(dir / "a.sav", dir / "c.sav");
    // The folder now holds a link, which is a refusal, and an additional file, which is a
    // difference. The result must be the error and not a plain false.
    write_file(dir / "d.sav", "new");
    auto refused = scan_matches(dir.path(), true, *first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_text(), scan_error(dir.path()));
    // Removing both entries brings the folder back to the two files in the first list, which the
    // table below relies on.
    fs::remove(dir / "c.sav");
    fs::remove(dir / "d.sav");
    auto missing = scan_matches(dir / "missing", true, *first);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().user_text(), "Save directory unavailable: " + (dir / "missing").string());

    // Lists no scan gives are compared as a whole, position by position.
    struct Case {
        const char* name;
        std::vector<SaveFile> files;
        bool same;
    };
    // The folder stays the same for all cases and only the list varies. Swapped entries, or a
    // duplicate that makes three entries for two files, give false and not an error, while
    // differing times alone still match.
    const Case cases[] = {
        {"as scanned", *first, true},
        {"other modification times", {file("a.sav", kEmptyHash, 0, "x"), file("b.sav", kAbcHash, 3, "y")}, true},
        {"reversed", {(*first)[1], (*first)[0]}, false},
        {"a path twice", {(*first)[0], (*first)[0], (*first)[1]}, false},
        {"another hash", {(*first)[0], file("b.sav", kEmptyHash, 3)}, false},
        {"another size", {(*first)[0], file("b.sav", kAbcHash, 4)}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        // A list that does not match is an ordinary answer, so the call must succeed even for the
        // empty list; errors are kept for folders that cannot be scanned.
        auto matched = scan_matches(dir.path(), true, c.files);
        ASSERT_TRUE(matched) << matched.error().user_text();
        EXPECT_EQ(*matched, c.same) << c.name;
    }
}

}  // namespace
}  // namespace kestrove::snapshots
