#include "core/durable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/os/faulty_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::durable {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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

}  // namespace
}  // namespace kestrove::durable
