#include "core/durable.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/os/hooks.hpp"
#include "core/storage.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::durable {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> synced_folders(const os::FaultySystem& faults) {
    std::vector<std::string> synced;
    for (const auto& call : faults.history()) {
        if (call.op == os::Op::sync) synced.push_back(call.path);
    }
    return synced;
}

// The position of `folder` among the flushes, or -1.
long position(const std::vector<std::string>& synced, const fs::path& folder) {
    auto it = std::find(synced.begin(), synced.end(), folder.string());
    return it == synced.end() ? -1 : it - synced.begin();
}

// A store's shape: a root, its "blobs" folder and many shard folders
// below it, each of which received a new name.
struct Tree {
    fs::path root;
    fs::path blobs;
    std::vector<fs::path> shards;
};

Tree make_tree(const fs::path& root, int shards) {
    Tree tree{root, root / "blobs", {}};
    for (int i = 0; i < shards; ++i) {
        char name[3];
        std::snprintf(name, sizeof name, "%02x", i);
        tree.shards.push_back(tree.blobs / name);
        fs::create_directories(tree.shards.back());
    }
    return tree;
}

TEST(FolderSyncs, FlushesEachFolderOnceAndEveryFolderAfterWhatIsBelowIt) {
    TempDir dir;
    const Tree tree = make_tree(dir / "data", 256);
    os::FaultySystem faults;
    FolderSyncs names;
    for (int round = 0; round < 2; ++round) {  // a folder added twice is flushed once
        names.add(tree.root);
        names.add(tree.blobs);
        for (const auto& shard : tree.shards) names.add(shard);
    }
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(names.flush());
    }
    const auto synced = synced_folders(faults);
    ASSERT_EQ(synced.size(), tree.shards.size() + 2);
    for (const auto& shard : tree.shards) {
        EXPECT_GE(position(synced, shard), 0) << shard;
        EXPECT_LT(position(synced, shard), position(synced, tree.blobs)) << shard;
    }
    EXPECT_EQ(position(synced, tree.blobs), static_cast<long>(synced.size()) - 2);
    EXPECT_EQ(position(synced, tree.root), static_cast<long>(synced.size()) - 1);

    // Nothing is left to flush.
    faults.clear();
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(names.flush());
    }
    EXPECT_TRUE(synced_folders(faults).empty());
}

TEST(FolderSyncs, AFailedFlushStopsBeforeTheFoldersAboveAndKeepsWhatIsLeft) {
    struct Case {
        const char* name;
        std::vector<int> failing;  // shard indexes whose flush fails once
    };
    const std::vector<Case> cases = {
        {"one shard", {7}},
        {"two shards: the error names the last in path order", {3, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Tree tree = make_tree(dir / "data", 16);
        FolderSyncs names;
        names.add(tree.blobs);
        for (const auto& shard : tree.shards) names.add(shard);

        os::FaultySystem faults;
        for (int i : c.failing) faults.fail_exact(os::Op::sync, 1, EIO, tree.shards[i].string());
        {
            os::ScopedSystem use(faults);
            auto flushed = names.flush();
            ASSERT_FALSE(flushed);
            EXPECT_NE(flushed.error().user_text().find(tree.shards[c.failing.back()].string()), std::string::npos)
                << flushed.error().user_text();
        }
        // The folder above was not flushed before what is below it was.
        const auto first = synced_folders(faults);
        EXPECT_EQ(position(first, tree.blobs), -1);

        // The next flush takes only what is left: the failed shards and any
        // the first did not reach, then the folder above them.
        faults.clear();
        {
            os::ScopedSystem use(faults);
            ASSERT_TRUE(names.flush());
        }
        auto second = synced_folders(faults);
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(second.back(), tree.blobs.string());
        second.pop_back();
        for (int i : c.failing) EXPECT_GE(position(second, tree.shards[i]), 0) << tree.shards[i];
        for (const auto& shard : tree.shards) {
            const bool failed = std::find(c.failing.begin(), c.failing.end(), &shard - tree.shards.data()) !=
                                c.failing.end();
            const bool done_first = !failed && position(first, shard) >= 0;
            // Flushed once in all: by the first flush or by the second.
            EXPECT_NE(done_first, position(second, shard) >= 0) << shard;
        }
    }
}

// --- The road of one file to its name ---

// A file written in full under a temporary name, as each publisher writes
// its own.
struct Written {
    storage::TempFile temp;
    std::uint64_t size = 0;

    const fs::path& flushed_path() const { return temp.path(); }
};

// Publishes `content` as `folder`/`name` by the road of one file.
Status publish_file(const fs::path& folder, const std::string& name, const std::string& content) {
    FolderSyncs names;
    return publish<Written>(
        [&]() -> Result<std::optional<Written>> {
            auto temp = storage::TempFile::create(folder);
            if (!temp) return fail(temp.error());
            if (auto written = os::write_all(temp->file().fd(), std::as_bytes(std::span(content))); !written) {
                return fail(written.error());
            }
            return std::optional<Written>(Written{std::move(*temp), content.size()});
        },
        [&](Written& file) -> Status {
            if (auto persisted = file.temp.persist(folder / name); !persisted) return persisted;
            names.add(folder);
            return {};
        },
        names);
}

// How a file system answers the calls that name a file without replacing
// anything.
struct FileSystem {
    const char* name;
    int rename_exclusive_error;  // 0: the exclusive rename works
    int link_error;              // 0: hard links work
};

const FileSystem kExfatThroughFuse{"exFAT through FUSE", EINVAL, EPERM};
const FileSystem kNeitherSupported{"neither call supported", ENOTSUP, ENOTSUP};
const FileSystem kEveryFileSystem[] = {
    {"exclusive rename", 0, 0},
    {"hard links only", EINVAL, 0},
    kExfatThroughFuse,
    kNeitherSupported,
};

void arm(os::FaultySystem& faults, const FileSystem& fs) {
    if (fs.rename_exclusive_error != 0) faults.fail(os::Op::rename_exclusive, 0, fs.rename_exclusive_error);
    if (fs.link_error != 0) faults.fail(os::Op::link, 0, fs.link_error);
}

// The folder's entries with their contents.
std::map<std::string, std::string> entries(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out[entry.path().filename().string()] = read_file(entry.path());
    }
    return out;
}

std::string archive_like_content() { return testing::make_content(testing::ContentKind::half_random, 3 * 8192 + 1); }

TEST(Publish, FlushesTheFileThenNamesItThenFlushesTheFolder) {
    const std::string content = archive_like_content();
    for (const FileSystem& fs : kEveryFileSystem) {
        SCOPED_TRACE(fs.name);
        os::reset_rename_probe();
        TempDir dir;
        const fs::path final_name = dir / "history.kestrove";
        os::FaultySystem faults;
        arm(faults, fs);
        {
            os::ScopedSystem use(faults);
            auto published = publish_file(dir.path(), "history.kestrove", content);
            ASSERT_TRUE(published) << published.error().user_text();
        }
        EXPECT_EQ(entries(dir.path()), (std::map<std::string, std::string>{{"history.kestrove", content}}));

        // The positions of the file's flush, of the call that gave the name
        // (the last made at the final name) and of the folder's flush.
        const auto history = faults.history();
        long flushed = -1, named = -1, folder_flushed = -1;
        for (std::size_t i = 0; i < history.size(); ++i) {
            const auto& call = history[i];
            if (call.op == os::Op::sync && call.path.starts_with((dir / ".tmp").string())) flushed = i;
            if ((call.op == os::Op::rename_exclusive || call.op == os::Op::link || call.op == os::Op::rename) &&
                call.path == final_name.string()) {
                named = i;
            }
            if (call.op == os::Op::sync && call.path == dir.path().string()) folder_flushed = i;
        }
        EXPECT_GE(flushed, 0);
        EXPECT_LT(flushed, named);
        EXPECT_LT(named, folder_flushed);
    }
    os::reset_rename_probe();
}

// Without exclusive rename or hard links: a step that fails leaves the
// final name absent, or, once the file has it, the whole file; never a
// temporary file; and an existing name is never replaced.
TEST(Publish, AFailedStepLeavesTheNameAbsentOrTheWholeFile) {
    const std::string content = archive_like_content();
    enum class Failing { file_flush, check, rename, folder_flush, none };
    struct Case {
        const char* step;
        Failing failing;
        int error;
        bool name_taken;   // "keep me" stands at the final name already
        bool named;        // the final name holds the file afterwards
        const char* text;  // the error, up to the path it names
    };
    const Case cases[] = {
        {"the file's flush", Failing::file_flush, EIO, false, false, "Input/output error: "},
        {"the check of the name", Failing::check, EACCES, false, false, "Permission denied: "},
        {"the rename", Failing::rename, EIO, false, false, "Input/output error: "},
        {"the folder's flush", Failing::folder_flush, EIO, false, true, "Input/output error: "},
        {"the name is taken", Failing::none, 0, true, false, "File exists: "},
    };
    for (const FileSystem& fs : {kExfatThroughFuse, kNeitherSupported}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fs.name) + ", " + c.step);
            os::reset_rename_probe();
            TempDir dir;
            const fs::path final_name = dir / "history.kestrove";
            if (c.name_taken) write_file(final_name, "keep me");
            os::FaultySystem faults;
            arm(faults, fs);
            fs::path named_in_error = final_name;
            switch (c.failing) {
                case Failing::file_flush:
                    faults.fail(os::Op::sync, 1, c.error, (dir / ".tmp").string());
                    named_in_error = dir / ".tmp";
                    break;
                case Failing::check: faults.fail_exact(os::Op::status, 1, c.error, final_name.string()); break;
                case Failing::rename: faults.fail(os::Op::rename, 1, c.error); break;
                case Failing::folder_flush:
                    faults.fail_exact(os::Op::sync, 1, c.error, dir.path().string());
                    named_in_error = dir.path();
                    break;
                case Failing::none: break;
            }
            Status published;
            {
                os::ScopedSystem use(faults);
                published = publish_file(dir.path(), "history.kestrove", content);
            }
            ASSERT_FALSE(published);
            EXPECT_TRUE(published.error().user_text().starts_with(c.text + named_in_error.string()))
                << published.error().user_text();
            std::map<std::string, std::string> expected;
            if (c.name_taken) expected["history.kestrove"] = "keep me";
            if (c.named) expected["history.kestrove"] = content;
            EXPECT_EQ(entries(dir.path()), expected);
        }
    }
    os::reset_rename_probe();
}

// A process killed at any moment of the road, on any file system: the
// final name is absent or holds the whole file, never an empty or partial
// one. Each call the road makes is the last one in one child.
TEST(Publish, AKillAtAnyStepLeavesTheNameAbsentOrTheWholeFile) {
    const std::string content = archive_like_content();
    for (const FileSystem& fs : kEveryFileSystem) {
        SCOPED_TRACE(fs.name);
        // The calls the whole road makes, counted the second time round:
        // the first may also seed the source of temporary names.
        int calls = 0;
        for (int round = 0; round < 2; ++round) {
            os::reset_rename_probe();
            TempDir dir;
            os::FaultySystem faults;
            arm(faults, fs);
            os::ScopedSystem use(faults);
            ASSERT_TRUE(publish_file(dir.path(), "history.kestrove", content));
            calls = static_cast<int>(faults.history().size());
        }
        int absent = 0;
        int whole = 0;
        for (int last = 0; last <= calls; ++last) {
            SCOPED_TRACE("killed after call " + std::to_string(last) + " of " + std::to_string(calls));
            os::reset_rename_probe();
            TempDir dir;
            const pid_t pid = ::fork();
            if (pid == 0) {
                os::FaultySystem faults;
                arm(faults, fs);
                faults.crash_before_call(last + 1);
                os::ScopedSystem use(faults);
                ::_exit(publish_file(dir.path(), "history.kestrove", content) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), last < calls ? os::kCrashExitCode : 0);

            auto left = entries(dir.path());
            auto named = left.find("history.kestrove");
            if (named == left.end()) {
                ++absent;
            } else {
                EXPECT_EQ(named->second.size(), content.size());
                EXPECT_TRUE(named->second == content);
                ++whole;
                left.erase(named);
            }
            // Besides it, at most the temporary file, whole or being written.
            EXPECT_LE(left.size(), 1u);
            for (const auto& [name, _] : left) EXPECT_TRUE(storage::is_temp_name(name, ".tmp")) << name;
        }
        EXPECT_GT(absent, 0);
        EXPECT_GT(whole, 0);
    }
    os::reset_rename_probe();
}

}  // namespace
}  // namespace kestrove::durable
