// A data folder on a disk that fills up, and a save folder that is a mount
// point. The cases on real file systems mount small ones made by the test
// in a mount namespace of this process's own, so every mount goes away with
// the process however it ends; where mounting is not allowed they are
// skipped, and the same faults are covered through the fault-injecting
// system layer.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/system.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/library.hpp"
#include "core/tests/support/restore_scene.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::ContentKind;
using testing::make_content;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Why this process cannot mount, or empty when it can. Decided before main,
// while the process has one thread: a new mount namespace is taken by the
// calling thread only, and every thread started later inherits it.
std::string& mount_refusal() {
    static std::string reason;
    return reason;
}

[[maybe_unused]] const bool private_mounts = [] {
    if (::geteuid() != 0) {
        mount_refusal() = "not running as root";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        mount_refusal() = std::string("no mount namespace: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        mount_refusal() = std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
    return mount_refusal().empty();
}();

#define SKIP_WITHOUT_MOUNTS()                                                                              \
    if (!mount_refusal().empty()) {                                                                        \
        GTEST_SKIP() << "cannot mount a small file system here (" << mount_refusal()                       \
                     << "); the same faults are covered through the fault-injecting system layer";          \
    }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A small ext4 with 1 KiB blocks (the default below 512 MiB), loop-mounted
// on `root`, and a filler file that takes its free space.
class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t kib = 4096) {
        const fs::path image = dir_ / "disk.img";
        root_ = dir_ / "disk";
        fs::create_directories(root_);
        write_file(image, "");
        fs::resize_file(image, kib * 1024);
        if (run("mkfs.ext4 -q -F -b 1024 -m 0 '" + image.string() + "'") != 0) {
            refusal_ = "mkfs.ext4 failed";
        } else if (run("mount -o loop '" + image.string() + "' '" + root_.string() + "'") != 0) {
            refusal_ = "mount -o loop failed";
        } else {
            mounted_ = true;
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(root_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& refusal() const { return refusal_; }
    const fs::path& root() const { return root_; }

    // Fills the file system to its last block, then gives `free_kib` back.
    void fill(std::uint64_t free_kib = 0) {
        const fs::path filler = root_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(1024, '\0');
        std::uint64_t written = 0;
        for (std::size_t piece : {block.size(), std::size_t{1}}) {
            for (;;) {
                const ssize_t n = ::write(fd, block.data(), piece);
                if (n <= 0) break;
                written += static_cast<std::uint64_t>(n);
            }
        }
        ::fsync(fd);
        const std::uint64_t keep = written > free_kib * 1024 ? written - free_kib * 1024 : 0;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(keep)), 0);
        ::fsync(fd);
        ::close(fd);
    }
    void free_space() { fs::remove(root_ / "filler"); }

private:
    TempDir dir_;
    fs::path root_;
    std::string refusal_;
    bool mounted_ = false;
};

// A game whose save folder (on the ordinary disk) holds save files as games
// write them; `round` changes every file.
void write_saves(const fs::path& folder, std::uint32_t round) {
    write_file(folder / "slot1.sav", make_content(ContentKind::half_random, 24 * 1024, round));
    write_file(folder / "profile.json", make_content(ContentKind::text, 8 * 1024 + 1, round));
    write_file(folder / "empty-slot.sav", make_content(ContentKind::zeros, 8 * 1024, round));
}

Game add_game(Engine& engine, const fs::path& folder) {
    write_saves(folder, 1);
    auto game = engine.add_game("Hollow Fen", folder.string(), std::nullopt);
    EXPECT_TRUE(game) << game.error().user_text();
    return *game;
}

void expect_sound(Engine& engine) {
    auto health = engine.verify_library();
    ASSERT_TRUE(health) << health.error().user_text();
    EXPECT_TRUE(health->missing_blobs.empty());
    EXPECT_TRUE(health->corrupt_blobs.empty());
}

// A write refused for want of space says so and names the disk's folder.
void expect_full_disk(const Error& error, const fs::path& data_dir) {
    const std::string text = error.user_text();
    EXPECT_NE(text.find("No space left on device: " + data_dir.string()), std::string::npos) << text;
}

// Captures on a data disk with little or no room left fail with the
// system's words and the path; none kills the process (the log index was a
// shared file mapped into memory, whose unbacked pages raised SIGBUS), and
// once room is made the next capture works.
TEST(FullDataDisk, CapturesFailCleanlyAndWorkAgainOnceThereIsRoom) {
    SKIP_WITHOUT_MOUNTS();
    for (std::uint64_t free_kib : {0, 14, 24, 32, 40, 48, 64}) {
        SCOPED_TRACE(std::to_string(free_kib) + " KiB free");
        SmallDisk disk;
        if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
        TempDir saves;
        const fs::path data = disk.root() / "data";
        std::string game_id;
        {
            Engine engine = testing::open_engine(data);
            game_id = add_game(engine, saves / "Hollow Fen").id;
        }
        // The next start finds the disk nearly full; the captures' blobs
        // take what is left before their records are written.
        disk.fill(free_kib);
        auto engine = Engine::open(data);
        ASSERT_TRUE(engine) << engine.error().user_text();
        for (std::uint32_t round = 2; round < 6; ++round) {
            write_saves(saves / "Hollow Fen", round);
            auto captured = engine->capture(game_id, "automatic", "");
            if (!captured) {
                expect_full_disk(captured.error(), engine->data_dir());
                engine->record_error(game_id, captured.error().user_text());
            }
        }
        disk.free_space();
        write_saves(saves / "Hollow Fen", 9);
        auto again = engine->capture(game_id, "manual", "");
        ASSERT_TRUE(again && *again) << (again ? "nothing stored" : again.error().user_text());
        expect_sound(*engine);
    }
}

// A full data disk still opens the library, so that the player can look at
// and prune the history; what writes fails naming the disk's folder.
TEST(FullDataDisk, TheLibraryOpensOnAFullDisk) {
    SKIP_WITHOUT_MOUNTS();
    SmallDisk disk;
    if (!disk.refusal().empty()) GTEST_SKIP() << disk.refusal();
    TempDir saves;
    const fs::path data = disk.root() / "data";
    std::string game_id;
    std::size_t kept = 0;
    {
        Engine engine = testing::open_engine(data);
        game_id = add_game(engine, saves / "Hollow Fen").id;
        ASSERT_TRUE(engine.capture(game_id, "manual", "Before the boss"));
        kept = engine.snapshots()->size();
    }
    disk.fill();

    auto engine = Engine::open(data);
    ASSERT_TRUE(engine) << engine.error().user_text();
    EXPECT_EQ(engine->snapshots()->size(), kept);
    write_saves(saves / "Hollow Fen", 2);
    auto captured = engine->capture(game_id, "manual", "");
    ASSERT_FALSE(captured);
    expect_full_disk(captured.error(), engine->data_dir());
    Settings settings;
    settings.debounce_ms = 5000;
    auto saved = engine->save_settings(settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().user_text(), "No space left on device: " + (engine->data_dir() / "library.sqlite3").string());
    EXPECT_EQ(engine->snapshots()->size(), kept);

    disk.free_space();
    ASSERT_TRUE(engine->save_settings(settings));
    auto again = engine->capture(game_id, "manual", "");
    ASSERT_TRUE(again && *again) << (again ? "nothing stored" : again.error().user_text());
    expect_sound(*engine);
}

// Without a small disk to fill: the same refusals, each naming the folder or
// file of the data folder that could not be written.
TEST(FullDataDisk, WritesRefusedForSpaceNameTheirPath) {
    struct Case {
        const char* what;
        os::Op op;
        const char* under;  // the calls that fail: those for paths under this
    };
    const Case cases[] = {
        {"a blob's folder", os::Op::mkdir, "blobs"},
        {"a blob's content", os::Op::write, "blobs"},
        {"the flush of the new blobs", os::Op::sync, "blobs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TestLibrary lib;
        const Game game = add_game(lib.engine(), lib / "Hollow Fen");
        write_saves(lib / "Hollow Fen", 2);
        os::FaultySystem faults;
        faults.fail(c.op, 0, ENOSPC, (*c.under != '\0' ? lib.data_dir() / c.under : lib.data_dir()).string());
        {
            os::ScopedSystem use(faults);
            auto captured = lib.engine().capture(game.id, "manual", "");
            ASSERT_FALSE(captured);
            expect_full_disk(captured.error(), lib.data_dir());
        }
        EXPECT_GT(faults.calls(c.op), 0);
        auto again = lib.engine().capture(game.id, "manual", "");
        ASSERT_TRUE(again && *again) << (again ? "nothing stored" : again.error().user_text());
        expect_sound(lib.engine());
    }
}

const std::string kCannotMove =
    "Cannot move current save folder: Device or resource busy. Close the game and retry; current saves are "
    "untouched.";

// What a refused restore must leave: the live folder, the history and the
// folder beside it as they were.
void expect_refused_untouched(testing::RestoreScene& scene, const Result<RestoreReport>& restored) {
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().user_text(), kCannotMove);
    EXPECT_EQ(testing::read_tree(scene.folder), scene.live_tree);
    EXPECT_EQ(scene.snapshots().size(), 1u);  // no safety snapshot
    EXPECT_TRUE(scene.beside().empty());      // no staging or recovery folder
    EXPECT_TRUE(scene.journal().empty());
}

// A save folder that is a mount point cannot be renamed aside: found out
// before the staging and the safety snapshot, and nothing is written.
TEST(MountedSaveFolder, RestoreRefusesBeforeWritingAnything) {
    SKIP_WITHOUT_MOUNTS();
    struct Case {
        const char* what;
        std::string mount;  // how the folder gets mounted on itself
    };
    const Case cases[] = {
        {"a file system of its own", "tmpfs"},
        {"a bind mount on the same file system", "bind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::RestoreScene scene;
        const std::string folder = scene.folder.string();
        if (c.mount == "tmpfs") {
            const std::string held = folder + ".held";
            fs::rename(scene.folder, held);
            fs::create_directory(scene.folder);
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0750"), 0) << std::strerror(errno);
            ASSERT_EQ(run("cp -a '" + held + "/.' '" + folder + "/'"), 0);
            fs::remove_all(held);
        } else {
            ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        }
        ASSERT_EQ(testing::read_tree(scene.folder), scene.live_tree);
        auto restored = scene.lib.engine().restore_report(scene.target.id);
        expect_refused_untouched(scene, restored);
        ::umount2(folder.c_str(), MNT_DETACH);
    }
}

TEST(MountedSaveFolder, RestoreRefusesBeforeWritingAnythingThroughTheSystemLayer) {
    testing::RestoreScene scene;
    os::FaultySystem faults;
    faults.pretend_mount_point(scene.folder.string());
    os::ScopedSystem use(faults);
    auto restored = scene.lib.engine().restore_report(scene.target.id);
    expect_refused_untouched(scene, restored);
    for (const auto& call : faults.history()) {
        EXPECT_NE(call.op, os::Op::mkdir) << call.path;
        EXPECT_NE(call.op, os::Op::rename) << call.path;
    }
}

}  // namespace
}  // namespace kestrove
