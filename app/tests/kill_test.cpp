// Kills the real request driver with SIGKILL at random moments while it
// captures a few hundred save files or imports an archive, as a power cut
// or a killed process would, then checks what the next start finds: the
// library opens, SQLite finds its database sound, every recorded blob is
// present and decompresses to its recorded content, the save folder and
// the import's archive and target are as they were, and the next start
// clears the scratch and staging leftovers. The moments are drawn from a
// fixed seed, so a failure repeats.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/tests/driver_process.hpp"
#include "core/engine.hpp"
#include "core/json.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ContentKind;
using testing::DriverProcess;
using testing::TempDir;
using testing::quoted;
using testing::text_of;

constexpr int kKills = 10;
constexpr unsigned kSeed = 20261217;

// Every entry below `folder` with its kind, mode, size, modification time
// and content: what "untouched" compares.
using Listing = std::map<std::string, std::tuple<int, unsigned, std::uintmax_t, std::int64_t, std::string>>;

Listing list_folder(const fs::path& folder) {
    Listing out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        std::string content = entry.is_regular_file() ? testing::read_file(entry.path()) : "";
        out[fs::relative(entry.path(), folder).string()] =
            std::make_tuple(static_cast<int>(st.st_mode & S_IFMT), static_cast<unsigned>(st.st_mode & 07777),
                            static_cast<std::uintmax_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, content);
    }
    return out;
}

// A save folder as games leave it: every content kind at the sizes around
// 8 KiB multiples, and a few hundred small files in sub-folders.
void write_saves(const fs::path& saves, std::uint32_t seed) {
    testing::write_content_folder(saves, testing::content_table());
    const auto& kinds = testing::all_kinds();
    const std::uint64_t sizes[] = {0, 1, 100, 4095, 8191, 8192, 8193, 16384, 24577, 40960};
    for (std::uint32_t i = 0; i < 240; ++i) {
        ContentKind kind = kinds[i % kinds.size()];
        std::uint64_t size = sizes[(i / kinds.size()) % std::size(sizes)];
        testing::write_file(saves / ("slot" + std::to_string(i % 12)) / ("part" + std::to_string(i) + ".dat"),
                            testing::make_content(kind, size, seed + i));
    }
}

// Rewrites some files with new content, so that the next capture has work.
void change_saves(const fs::path& saves, std::mt19937& random) {
    const auto& kinds = testing::all_kinds();
    for (int n = 0; n < 60; ++n) {
        std::uint32_t i = random() % 240;
        testing::write_file(saves / ("slot" + std::to_string(i % 12)) / ("part" + std::to_string(i) + ".dat"),
                            testing::make_content(kinds[random() % kinds.size()], 8192 * (1 + random() % 8) - 1 + random() % 3,
                                                  static_cast<std::uint32_t>(random())));
    }
}

std::vector<std::string> leftovers(const fs::path& data_dir, const fs::path& saves_parent) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data_dir)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".tmp")) out.push_back(entry.path().string());
    }
    for (const auto& entry : fs::directory_iterator(saves_parent)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".kestrove-stage-")) out.push_back(entry.path().string());
    }
    return out;
}

std::string sqlite_integrity(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        result = "cannot open";
    } else {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                if (!result.empty()) result += "; ";
                result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            }
        } else {
            result = sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

// What the next start must find after a kill.
void expect_sound_library(const fs::path& data_dir, const fs::path& saves_parent, const std::string& when) {
    SCOPED_TRACE(when);
    {
        auto engine = Engine::open(data_dir);
        ASSERT_TRUE(engine.has_value()) << engine.error().user_text();
        auto health = engine->verify_library();
        ASSERT_TRUE(health.has_value()) << health.error().user_text();
        EXPECT_TRUE(health->missing_blobs.empty()) << health->missing_blobs.front();
        EXPECT_TRUE(health->corrupt_blobs.empty()) << health->corrupt_blobs.front();
        auto games = engine->games();
        ASSERT_TRUE(games.has_value());
        EXPECT_FALSE(games->empty());
        EXPECT_EQ(leftovers(data_dir, saves_parent), std::vector<std::string>{});
    }
    EXPECT_EQ(sqlite_integrity(data_dir / "library.sqlite3"), "ok");
}

// How long an uninterrupted request takes, so that the kills land inside it.
template <class Run>
std::chrono::microseconds timed(Run run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

std::chrono::microseconds moment(std::mt19937& random, std::chrono::microseconds span) {
    // Up to a little past the end, so that a kill also lands while the
    // request finishes and the driver waits for the next one.
    return std::chrono::microseconds(random() % (span.count() * 5 / 4 + 1));
}

class KilledDriver : public ::testing::Test {
protected:
    void SetUp() override {
        write_saves(saves, kSeed);
        DriverProcess driver(KESTROVE_CLI_PATH, data);
        game_id = text_of(driver.ok(R"({"action":"addGame","name":"Hollow Vale","path":)" + quoted(saves) + "}"), "id");
        ASSERT_FALSE(game_id.empty());
    }

    std::string capture_request(int n) const {
        return R"({"action":"capture","gameId":")" + game_id + R"(","kind":"manual","label":"Checkpoint )" +
               std::to_string(n) + R"("})";
    }

    TempDir dir;
    fs::path data = dir / "data";
    fs::path saves = dir / "saves";
    std::string game_id;
};

TEST_F(KilledDriver, DuringCaptureLeavesLibraryAndSavesSound) {
    std::mt19937 random(kSeed);
    change_saves(saves, random);
    std::chrono::microseconds span = timed([&] {
        DriverProcess driver(KESTROVE_CLI_PATH, data);
        driver.ok(capture_request(0));
    });

    for (int kill = 1; kill <= kKills; ++kill) {
        change_saves(saves, random);
        const Listing before = list_folder(saves);
        auto delay = moment(random, span);
        {
            DriverProcess driver(KESTROVE_CLI_PATH, data);
            driver.send(capture_request(kill));
            std::this_thread::sleep_for(delay);
            driver.kill_now();
        }
        EXPECT_EQ(list_folder(saves) == before, true) << "the save folder changed";
        expect_sound_library(data, dir.path(), "kill " + std::to_string(kill) + " after " +
                                                   std::to_string(delay.count()) + " us of " +
                                                   std::to_string(span.count()));
        if (HasFatalFailure()) return;
    }

    // The library goes on working: a capture after the kills stores the
    // folder as it is now.
    change_saves(saves, random);
    {
        DriverProcess driver(KESTROVE_CLI_PATH, data);
        EXPECT_FALSE(text_of(driver.ok(capture_request(kKills + 1)), "id").empty());
    }
    expect_sound_library(data, dir.path(), "after the kills");
}

TEST_F(KilledDriver, DuringImportLeavesLibraryArchiveAndTargetSound) {
    std::mt19937 random(kSeed + 1);
    const fs::path archive = dir / "history.tar";
    {
        DriverProcess driver(KESTROVE_CLI_PATH, data);
        for (int n = 1; n <= 3; ++n) {
            change_saves(saves, random);
            driver.ok(capture_request(n));
        }
        driver.ok(R"({"action":"export","gameId":")" + game_id + R"(","snapshotId":null,"path":)" + quoted(archive) +
                   "}");
    }
    const std::string archive_bytes = testing::read_file(archive);
    const Listing saves_before = list_folder(saves);

    // Each import goes to a fresh library, so that the blobs it writes are
    // new and the kill can land among them.
    auto fresh_library = [&](int n) {
        fs::path library = dir / ("import-data-" + std::to_string(n));
        DriverProcess driver(KESTROVE_CLI_PATH, library);
        fs::path first = dir / ("first-" + std::to_string(n));
        testing::write_file(first / "start.sav", "new game");
        driver.ok(R"({"action":"addGame","name":"Hollow Vale","path":)" + quoted(first) + "}");
        return library;
    };
    auto import_request = [&](const fs::path& target) {
        return R"({"action":"import","path":)" + quoted(archive) + R"(,"target":)" + quoted(target) + "}";
    };

    std::chrono::microseconds span{};
    {
        fs::path library = fresh_library(0);
        fs::path target = dir / "target-0";
        fs::create_directories(target);
        span = timed([&] {
            DriverProcess driver(KESTROVE_CLI_PATH, library);
            driver.ok(import_request(target));
        });
    }

    for (int kill = 1; kill <= kKills; ++kill) {
        fs::path library = fresh_library(kill);
        fs::path target = dir / ("target-" + std::to_string(kill));
        fs::create_directories(target);
        auto delay = moment(random, span);
        {
            DriverProcess driver(KESTROVE_CLI_PATH, library);
            driver.send(import_request(target));
            std::this_thread::sleep_for(delay);
            driver.kill_now();
        }
        EXPECT_EQ(testing::read_file(archive) == archive_bytes, true) << "the archive changed";
        EXPECT_TRUE(fs::is_empty(target)) << "the import wrote into its target";
        expect_sound_library(library, dir.path(), "kill " + std::to_string(kill) + " after " +
                                                      std::to_string(delay.count()) + " us of " +
                                                      std::to_string(span.count()));
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(list_folder(saves) == saves_before, true) << "the save folder changed";
}

}  // namespace
}  // namespace kestrove
