/*
 * Checks the file-system layer on real temporary folders: opening, renaming without replacing,
 * writing, walking, listing, locking, copying and removing, and at the end the named hooks that
 * can end the process at a chosen step. The fault cases put a FaultySystem in place through a
 * ScopedSystem, so that free functions such as rename_noreplace, write_all and walk meet the
 * planned errors, and the calls they made can be counted afterwards. A fault planned with the
 * number 0 hits each matching call, and with n only the nth. What the layer learns about the
 * kernel's exclusive rename outlives a single call, so the rename tests clear it with
 * reset_rename_probe before they start.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/os/hooks.hpp"
#include "core/os/system.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::os {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The flags passed in never hold O_CLOEXEC, so open_file has to add it itself. Without it a
// program started with exec would inherit the descriptor and keep the file open. Folders are
// opened with other flags and are checked separately.
TEST(OsSystem, EveryOpenedFileClosesOnExec) {
    TempDir dir;
    write_file(dir / "a", "x");
    for (int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC}) {
        auto file = open_file(dir / "a", flags, 0600);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_TRUE(fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
    }
    auto folder = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fcntl(folder->fd(), F_GETFD) & FD_CLOEXEC);
}

// Runs rename_noreplace twice per case: first for the result, then on a free name to see whether
// the kernel call is tried again. ENOSYS and ENOTSUP are remembered, so the second rename goes
// straight to the fallback; EINVAL is not, so the kernel is asked again and refuses again.
TEST(OsSystem, RenameNoReplaceNeverReplacesAndFallsBackToLink) {
    struct Case {
        const char* name;
        int exclusive_error;  // 0: the kernel call works
        bool target_exists;
        bool succeeds;
        int later_exclusive_calls;  // kernel calls made by a second rename
    };
    const Case cases[] = {
        {"kernel call", 0, false, true, 1},
        {"kernel call, target exists", 0, true, false, 1},
        {"kernel call missing", ENOSYS, false, true, 0},
        {"file system lacks it", ENOTSUP, false, true, 0},
        {"invalid argument", EINVAL, false, true, 1},
        {"fallback, target exists", ENOTSUP, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal remembered from the case before would change the count here: "invalid
        // argument" follows an ENOTSUP case and would see 0 later kernel calls instead of 1.
        reset_rename_probe();
        TempDir dir;
        write_file(dir / "from", "new");
        if (c.target_exists) write_file(dir / "to", "old");
        FaultySystem faults;
        // With the number 0 the fault stays in force for the second rename too, so that one can
        // succeed only through the fallback.
        if (c.exclusive_error != 0) faults.fail(Op::rename_exclusive, 0, c.exclusive_error);
        ScopedSystem use(faults);

        auto renamed = rename_noreplace(dir / "from", dir / "to");
        EXPECT_EQ(static_cast<bool>(renamed), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(read_file(dir / "to"), "new");
            EXPECT_FALSE(fs::exists(dir / "from"));
        } else {
            // The kernel call and the fallback must report a taken name with the same error, so
            // that callers need not know which way was used. Both files keep their content.
            EXPECT_EQ(renamed.error(), std::errc::file_exists);
            EXPECT_EQ(read_file(dir / "to"), "old");
            EXPECT_EQ(read_file(dir / "from"), "new");
        }

        write_file(dir / "second", "2");
        // The first rename has already been counted, so only the difference tells about the
        // second. After ENOSYS the count stays at 1, a difference of 0; with a working kernel call
        // it goes from 1 to 2.
        const int before = faults.calls(Op::rename_exclusive);
        ASSERT_TRUE(rename_noreplace(dir / "second", dir / "second-moved"));
        EXPECT_EQ(faults.calls(Op::rename_exclusive) - before, c.later_exclusive_calls);
        EXPECT_EQ(read_file(dir / "second-moved"), "2");
    }
    // Leaves no remembered refusal behind for tests that run later in the same process.
    reset_rename_probe();
}

// A file system with neither exclusive rename nor hard links (exFAT
// through FUSE answers EINVAL, then EPERM): the final name is checked to be
// free, links not followed, and the file then renamed to it. Nothing else
// is ever made at the final name, and an existing entry is never replaced.
TEST(OsSystem, RenameNoReplaceWithoutHardLinksChecksTheNameThenRenames) {
    // What stands at the final name before the rename. The dangling link is the telling one: a
    // check that followed links would find nothing there and take the name for free.
    enum class Target { none, file, dangling_link, folder };
    struct Case {
        const char* name;
        int link_error;
        int status_error;  // 0: the check answers as the file system does
        int rename_error;  // 0: the plain rename works
        Target target;
        int expected;  // 0: success, else the errno
    };
    // EPERM, ENOTSUP and ENOSYS from link mean that hard links cannot be had, and lead on to the
    // check and the plain rename. EIO, EXDEV and EEXIST are returned as they are. With EPERM and
    // an existing file, the exclusive rename gives EINVAL, link gives EPERM, the check finds the
    // file, and the result is EEXIST.
    const Case cases[] = {
        {"no hard links (EPERM)", EPERM, 0, 0, Target::none, 0},
        {"no hard links (ENOTSUP)", ENOTSUP, 0, 0, Target::none, 0},
        {"no hard links (ENOSYS)", ENOSYS, 0, 0, Target::none, 0},
        {"target exists", EPERM, 0, 0, Target::file, EEXIST},
        {"target is a link to nothing", EPERM, 0, 0, Target::dangling_link, EEXIST},
        {"target is a folder", EPERM, 0, 0, Target::folder, EEXIST},
        {"the check fails", EPERM, EACCES, 0, Target::none, EACCES},
        {"the rename fails", EPERM, 0, EIO, Target::none, EIO},
        {"another link failure is no reason", EIO, 0, 0, Target::none, EIO},
        {"a link across file systems is no reason", EXDEV, 0, 0, Target::none, EXDEV},
        {"link finds the target taken", EEXIST, 0, 0, Target::file, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_rename_probe();
        TempDir dir;
        const fs::path from = dir / "from";
        const fs::path to = dir / "to";
        write_file(from, "new");
        switch (c.target) {
            case Target::none: break;
            case Target::file: write_file(to, "old"); break;
            case Target::dangling_link: fs::create_symlink(dir / "nowhere", to); break;
            case Target::folder: fs::create_directory(to); break;
        }
        FaultySystem faults;
        // Both earlier ways have to be closed for the check and the plain rename to be reached:
        // the exclusive rename here, the hard link on the next line.
        faults.fail(Op::rename_exclusive, 0, EINVAL);
        faults.fail(Op::link, 0, c.link_error);
        // The fault is tied to the final name, so it strikes the check whether that name is free.
        // A check that cannot be answered must stop the rename with its own error, not count as a
        // free name.
        if (c.status_error != 0) faults.fail_exact(Op::status, 0, c.status_error, to.string());
        if (c.rename_error != 0) faults.fail(Op::rename, 0, c.rename_error);
        ScopedSystem use(faults);

        auto renamed = rename_noreplace(from, to);
        if (c.expected == 0) {
            ASSERT_TRUE(renamed) << renamed.error().message();
            EXPECT_EQ(read_file(to), "new");
            EXPECT_FALSE(fs::exists(from));
        } else {
            ASSERT_FALSE(renamed);
            EXPECT_EQ(renamed.error().value(), c.expected);
            // Whatever step refused, the source must still be there whole, so that the caller can
            // try again or report without loss.
            EXPECT_EQ(read_file(from), "new");
            switch (c.target) {
                // symlink_status does not follow links, so even a link to nothing left at the
                // final name would be noticed.
                case Target::none: EXPECT_FALSE(fs::exists(fs::symlink_status(to))); break;
                case Target::file: EXPECT_EQ(read_file(to), "old"); break;
                case Target::dangling_link: EXPECT_EQ(fs::read_symlink(to), dir / "nowhere"); break;
                case Target::folder: EXPECT_TRUE(fs::is_empty(to)); break;
            }
        }
        // The final name is only looked at, and then renamed to: never
        // opened, so never made as an empty file.
        std::vector<Op> at_target;
        for (const auto& call : faults.history()) {
            if (call.path == to.string()) at_target.push_back(call.op);
        }
        EXPECT_EQ(std::count(at_target.begin(), at_target.end(), Op::open), 0);
        // A call that was not made gets the index one past the end, which equals the size. So the
        // comparison is made only when a rename was recorded at the final name, and a missing
        // check would then fail it too, its index being larger than the rename's.
        const auto checked = std::find(at_target.begin(), at_target.end(), Op::status) - at_target.begin();
        const auto moved = std::find(at_target.begin(), at_target.end(), Op::rename) - at_target.begin();
        if (moved < static_cast<std::ptrdiff_t>(at_target.size())) {
            EXPECT_LT(checked, moved);
        }
    }
    reset_rename_probe();
}

// With the exclusive rename refused, the file gets its final name by a hard link and the old name
// is then unlinked. Once the link exists the content is in place, so a failed unlink still counts
// as success and the file is left under both names.
TEST(OsSystem, RenameFallbackIgnoresAFailedUnlink) {
    reset_rename_probe();
    TempDir dir;
    write_file(dir / "from", "data");
    FaultySystem faults;
    faults.fail(Op::rename_exclusive, 0, EINVAL);
    faults.fail(Op::unlink, 0, EACCES);
    ScopedSystem use(faults);
    ASSERT_TRUE(rename_noreplace(dir / "from", dir / "to"));
    EXPECT_EQ(read_file(dir / "to"), "data");
    EXPECT_TRUE(fs::exists(dir / "from"));
}

// The last argument is a part of the path, and only calls that contain it advance the fault's
// count: ant1 is passed over, bee1 is match 1, bee2 is match 2 and fails, bee3 is match 3 and
// works.
TEST(OsSystem, FaultsHitTheNthMatchingCall) {
    TempDir dir;
    FaultySystem faults;
    faults.fail(Op::mkdir, 2, ENOSPC, "/bee");
    ScopedSystem use(faults);
    EXPECT_TRUE(sys().mkdir(dir / "ant1", 0777));  // no match
    EXPECT_TRUE(sys().mkdir(dir / "bee1", 0777));  // first match
    auto second = sys().mkdir(dir / "bee2", 0777);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::no_space_on_device);
    EXPECT_TRUE(sys().mkdir(dir / "bee3", 0777));  // only the 2nd fails
    // The call counter goes by operation alone, so it takes in the call that did not match and the
    // one that failed.
    EXPECT_EQ(faults.calls(Op::mkdir), 4);
}

// A write gets a descriptor and no path, so the fault can only match through the path the
// descriptor was opened with. The files are therefore opened while the faulty system is in place.
TEST(OsSystem, DescriptorFaultsMatchTheOpenedPath) {
    TempDir dir;
    FaultySystem faults;
    faults.fail(Op::write, 0, ENOSPC, "/full");
    // An error number of 0 stands for a write that takes nothing yet reports no error. write_all
    // has to end with an error of its own here, since repeating such a write would never get
    // further.
    faults.fail(Op::write, 0, 0, "/stuck");
    ScopedSystem use(faults);
    const std::string data = "abc";
    auto bytes = std::as_bytes(std::span(data));

    auto ok = open_file(dir / "ok", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(write_all(ok->fd(), bytes));

    auto full = open_file(dir / "full", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(full);
    auto failed = write_all(full->fd(), bytes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), std::error_code(ENOSPC, std::generic_category()).message());

    auto stuck = open_file(dir / "stuck", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(stuck);
    auto refused = write_all(stuck->fd(), bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "writer will not accept any more data");
}

// The first write is interrupted before it takes a byte, the second takes all seven, which gives
// the two calls counted at the end. EINTR must not reach the caller.
TEST(OsSystem, WriteAllRetriesInterruptedWrites) {
    TempDir dir;
    FaultySystem faults;
    faults.fail(Op::write, 1, EINTR);
    ScopedSystem use(faults);
    auto file = open_file(dir / "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file);
    const std::string data = "payload";
    ASSERT_TRUE(write_all(file->fd(), std::as_bytes(std::span(data))));
    file->reset();
    EXPECT_EQ(read_file(dir / "f"), "payload");
    EXPECT_EQ(faults.calls(Op::write), 2);
}

// An existing folder is success, but a file in the way is not: as a parent it gives ENOTDIR, as
// the last part of the path EEXIST.
TEST(OsSystem, CreateDirectoriesMakesParentsAndRefusesFiles) {
    TempDir dir;
    ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(make_directories(dir / "a" / "b"));  // existing is fine
    write_file(dir / "file", "");
    auto refused = make_directories(dir / "file" / "sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::not_a_directory);
    auto over_file = make_directories(dir / "file");
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error(), std::errc::file_exists);
}

// The link inside the removed folder must go as an entry of its own. Following it would delete the
// content of "keep", which lies outside the tree. A path that does not exist counts as already
// removed.
TEST(OsSystem, RemoveAllDoesNotFollowLinks) {
    TempDir dir;
    write_file(dir / "keep" / "precious", "x");
    write_file(dir / "gone" / "sub" / "f", "y");
    fs::create_symlink(dir / "keep", dir / "gone" / "link");
    ASSERT_TRUE(remove_tree(dir / "gone"));
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_EQ(read_file(dir / "keep" / "precious"), "x");
    EXPECT_TRUE(remove_tree(dir / "never-existed"));
}

// A folder comes before its own content, and names are sorted within each folder, so "a/y" and
// "a/y/deep" come before "a/z.sav". The link is reported as a link, and "hidden" behind it never
// shows up.
TEST(OsSystem, WalkListsEntriesInNameOrderWithoutFollowingLinks) {
    TempDir dir;
    write_file(dir / "root" / "b.sav", "1");
    write_file(dir / "root" / "a" / "z.sav", "2");
    write_file(dir / "root" / "a" / "y" / "deep", "3");
    write_file(dir / "outside" / "hidden", "4");
    fs::create_symlink(dir / "outside", dir / "root" / "c-link");
    std::vector<std::pair<std::string, EntryType>> seen;
    ASSERT_TRUE(walk(dir / "root", [&](const WalkEntry& e) {
        seen.emplace_back(e.relative, e.type);
        return true;
    }));
    const std::vector<std::pair<std::string, EntryType>> expected = {
        {"a", EntryType::directory}, {"a/y", EntryType::directory}, {"a/y/deep", EntryType::file},
        {"a/z.sav", EntryType::file}, {"b.sav", EntryType::file},   {"c-link", EntryType::symlink},
    };
    EXPECT_EQ(seen, expected);
}

TEST(OsSystem, WalkCanTakeEntriesAsTheFileSystemListsThem) {
    TempDir dir;
    // The names are made out of alphabetical order, so that a sorted walk is unlikely to pass for
    // one in listing order.
    for (const char* name : {"m", "b", "z", "a", "k", "c", "y", "d"}) {
        write_file(dir / "root" / "sub" / name, "x");
    }
    write_file(dir / "root" / "top", "x");
    // The order of readdir(3), as the standard library's iterator shows it.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir / "root" / "sub")) {
        listed.push_back("sub/" + entry.path().filename().string());
    }
    std::vector<std::string> seen;
    ASSERT_TRUE(walk(
        dir / "root",
        [&](const WalkEntry& e) {
            // Only the content of "sub" is compared. The place of "sub" and "top" in the root's
            // own listing plays no part.
            if (e.relative.starts_with("sub/")) seen.push_back(e.relative);
            return true;
        },
        {}, WalkOrder::as_listed));
    EXPECT_EQ(seen, listed);
}

// Without an error callback an unreadable folder ends the walk with its error. With one that
// returns true the folder is passed to it and the walk goes on.
TEST(OsSystem, WalkReportsUnreadableFolders) {
    TempDir dir;
    write_file(dir / "root" / "sub" / "f", "1");
    write_file(dir / "root" / "g", "2");
    FaultySystem faults;
    faults.fail(Op::list_dir, 0, EACCES, "/sub");
    ScopedSystem use(faults);
    auto failed = walk(dir / "root", [](const WalkEntry&) { return true; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::permission_denied);

    std::vector<std::string> seen;
    std::vector<fs::path> skipped;
    ASSERT_TRUE(walk(
        dir / "root",
        [&](const WalkEntry& e) {
            seen.push_back(e.relative);
            return true;
        },
        [&](const fs::path& p, const std::error_code&) {
            skipped.push_back(p);
            return true;
        }));
    // "sub" is still seen, because its name comes from the root's listing, which worked; only its
    // content, "sub/f", is missing.
    EXPECT_EQ(seen, (std::vector<std::string>{"g", "sub"}));
    EXPECT_EQ(skipped, (std::vector<fs::path>{dir / "root" / "sub"}));
}

// The entries of `folder` with their status, by name; an entry whose
// status failed shows its error code in place of the status.
std::map<std::string, std::pair<EntryType, Expected<FileStatus>>> listed_with_status(System& system,
                                                                                   const fs::path& folder) {
    std::map<std::string, std::pair<EntryType, Expected<FileStatus>>> out;
    // EXPECT and not ASSERT, since an ASSERT returns without a value and cannot be used in a
    // function that returns the map.
    EXPECT_TRUE(system.list_dir_status(
        folder, [&](const DirEntryStatus& e) { out.emplace(std::string(e.name), std::pair{e.type, e.status}); }));
    return out;
}

// Listing a folder together with statuses must give the same facts as asking for each entry's
// status alone, links not followed, for files, folders, links and a pipe. The second half checks
// that faults reach the status queries inside the listing.
TEST(OsSystem, ListDirStatusGivesWhatEachEntrysOwnStatusGives) {
    TempDir dir;
    const fs::path folder = dir / "blobs" / "ab";
    struct Entry {
        const char* name;
        EntryType type;
        // Compared for regular files only; the 0 given for the other kinds is not an expected
        // size.
        std::uint64_t size;  // for regular files
    };
    const Entry cases[] = {
        {"empty.zst", EntryType::file, 0},       {"one.zst", EntryType::file, 8191},
        {"two.zst", EntryType::file, 8192},      {"three.zst", EntryType::file, 8193},
        {".tmpAbCdEf", EntryType::file, 16384},  {"sub", EntryType::directory, 0},
        {"link.zst", EntryType::symlink, 0},     {"dangling", EntryType::symlink, 0},
        {"pipe", EntryType::other, 0},
    };
    for (const Entry& c : cases) {
        if (c.type == EntryType::file) write_file(folder / c.name, std::string(c.size, c.size % 2 ? 'x' : '\0'));
    }
    fs::create_directories(folder / "sub");
    // The link points at a file of 8192 bytes, so a status that followed it would show a regular
    // file of that size instead of a link.
    fs::create_symlink(folder / "two.zst", folder / "link.zst");
    fs::create_symlink(dir / "nowhere", folder / "dangling");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

    auto seen = listed_with_status(linux_system(), folder);
    ASSERT_EQ(seen.size(), std::size(cases));
    for (const Entry& c : cases) {
        const auto& [type, status] = seen.at(c.name);
        auto own = linux_system().status(folder / c.name, /*follow_links=*/false);
        ASSERT_TRUE(own && status) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(status->type, c.type) << c.name;
        EXPECT_EQ(status->size, own->size) << c.name;
        EXPECT_EQ(status->permissions, own->permissions) << c.name;
        EXPECT_EQ(status->modified_seconds, own->modified_seconds) << c.name;
        EXPECT_EQ(status->modified_nanoseconds, own->modified_nanoseconds) << c.name;
        if (c.type == EntryType::file) {
            EXPECT_EQ(status->size, c.size) << c.name;
        }
    }
    // A missing folder has to be an error, not a listing without entries.
    EXPECT_FALSE(linux_system().list_dir_status(dir / "missing", [](const DirEntryStatus&) {}));

    // Faults: each entry's status query counts as a status call on its
    // path; the folder's listing as a listing.
    FaultySystem faults;
    faults.fail(Op::status, 0, EACCES, "/three.zst");
    auto faulted = listed_with_status(faults, folder);
    ASSERT_EQ(faulted.size(), std::size(cases));
    // One failed status does not fail the listing. The entry keeps the type that the listing gave,
    // its status holds the error, and its neighbours are untouched.
    EXPECT_EQ(faulted.at("three.zst").first, EntryType::file);
    ASSERT_FALSE(faulted.at("three.zst").second);
    EXPECT_EQ(faulted.at("three.zst").second.error(), std::errc::permission_denied);
    ASSERT_TRUE(faulted.at("two.zst").second);
    EXPECT_EQ(faulted.at("two.zst").second->size, 8192u);
    // One status call for each of the nine entries, the failed one included.
    EXPECT_EQ(faults.calls(Op::status), static_cast<int>(std::size(cases)));
    // The fault's count starts when it is planned: this folder was already listed once through the
    // same object, yet number 1 means the next listing.
    faults.fail(Op::list_dir, 1, EIO, folder.string());
    auto failed = faults.list_dir_status(folder, [](const DirEntryStatus&) {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::io_error);
}

// The lock belongs to the open file, not to the process, so a second open of the same path is
// refused even here within one process. The refusal comes at once instead of waiting, and closing
// the first file frees the lock for the second.
TEST(OsSystem, LockIsExclusivePerOpenFile) {
    TempDir dir;
    auto first = open_file(dir / "lock", O_RDWR | O_CREAT, 0666);
    auto second = open_file(dir / "lock", O_RDWR | O_CREAT, 0666);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(sys().lock(first->fd()));
    auto refused = sys().lock(second->fd());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::operation_would_block);
    first->reset();
    EXPECT_TRUE(sys().lock(second->fd()));
}

TEST(OsSystem, SetModifiedKeepsNanoseconds) {
    TempDir dir;
    write_file(dir / "f", "x");
    auto file = open_file(dir / "f", O_WRONLY);
    ASSERT_TRUE(file);
    // The nanoseconds use all nine digits, so a time cut to microseconds would come back as
    // 123456000 and fail.
    ASSERT_TRUE(sys().set_modified(file->fd(), 1700000000, 123456789));
    auto st = sys().status(dir / "f", false);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->modified_seconds, 1700000000);
    EXPECT_EQ(st->modified_nanoseconds, 123456789);
}

// The copy takes over the permission bits 0640 along with the content, and a destination that
// already exists is refused with its content left as it was.
TEST(OsSystem, CopyFileKeepsContentAndModeAndNeverReplaces) {
    TempDir dir;
    write_file(dir / "src", "content");
    ::chmod((dir / "src").c_str(), 0640);
    ASSERT_TRUE(sys().copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), "content");
    EXPECT_EQ(fs::status(dir / "dst").permissions(), fs::perms(0640));
    write_file(dir / "other", "old");
    auto refused = sys().copy_file(dir / "src", dir / "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(dir / "other"), "old");
}

TEST(OsSystem, RandomBytesFillLargeBuffers) {
    std::vector<std::byte> buffer(1000);
    ASSERT_TRUE(random_bytes(buffer));
    // 1000 zero bytes from a working source are not a realistic outcome.
    int nonzero = 0;
    // Looks only at the last 256 bytes, 744 to 999. A fill that stopped after its first part would
    // leave them zero, although the start of the buffer looked random.
    for (auto b : std::span(buffer).subspan(744)) nonzero += b != std::byte{0};
    EXPECT_GT(nonzero, 0);
}

// The crash point ends the whole process, so it is set and reached in a forked child, and the
// parent reads the exit code. "step.one" must pass without effect.
TEST(OsHooks, CrashPointEndsAForkedChild) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        crash_at("step.two");
        hook("step.one");
        hook("step.two");
        // Reached only if the crash point did not fire; the 0 then fails the parent's comparison.
        // _exit keeps the child from running the exit handlers it shares with the test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kCrashExitCode);
}

TEST(OsHooks, RegisteredActionsRunByName) {
    std::vector<std::string> ran;
    on_hook("a", [&] { ran.push_back("a"); });
    hook("b");
    hook("a");
    // The action holds a reference to the local list, so it must be gone before the test returns.
    // The hook called afterwards shows that it is: "a" is recorded once, not twice.
    clear_hooks();
    hook("a");
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace kestrove::os
