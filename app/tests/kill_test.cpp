// Kills the real request driver with SIGKILL at random moments while it
// captures a few hundred save files or imports an archive, as a power cut
// or a killed process would, then checks what the next start finds: the
// library opens, SQLite finds its database sound, every recorded blob is
// present and decompresses to its recorded content, the save folder and
// the import's archive and target are as they were, and the next start
// clears the scratch and staging leftovers. The moments are drawn from a
// fixed seed, so a failure repeats.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine.hpp"
#include "core/json.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ContentKind;
using testing::TempDir;

constexpr int kKills = 10;
constexpr unsigned kSeed = 20261217;

// The driver as a child process.
class Driver {
public:
    explicit Driver(const fs::path& data_dir) {
        int to_child[2];
        int from_child[2];
        EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            setenv("KESTROVE_DATA_DIR", data_dir.c_str(), 1);
            execl(KESTROVE_CLI_PATH, KESTROVE_CLI_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() {
        if (pid_ > 0) {
            close(in_);
            in_ = -1;
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }

    void send(const std::string& request) {
        std::string line = request + "\n";
        ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next answer line, parsed; {"ok": ...} is required.
    json::Value ok_answer() {
        std::string line;
        char c = 0;
        while (read(out_, &c, 1) == 1 && c != '\n') line += c;
        auto value = json::parse(line);
        const json::Value* reply = value && value->is_object() ? value->as_object().find("ok") : nullptr;
        EXPECT_NE(reply, nullptr) << line;
        return reply ? *reply : json::Value();
    }

    json::Value ask(const std::string& request) {
        send(request);
        return ok_answer();
    }

    // SIGKILL, whatever the driver is doing, and reaps it.
    void kill_now() {
        ASSERT_EQ(::kill(pid_, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

std::string quoted(const fs::path& p) {
    std::string out;
    json::write_string(out, p.string());
    return out;
}

std::string text_of(const json::Value& object, const char* key) {
    const json::Value* v = object.is_object() ? object.as_object().find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
}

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
        Driver driver(data);
        game_id = text_of(driver.ask(R"({"action":"addGame","name":"Hollow Vale","path":)" + quoted(saves) + "}"), "id");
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
        Driver driver(data);
        driver.ask(capture_request(0));
    });

    for (int kill = 1; kill <= kKills; ++kill) {
        change_saves(saves, random);
        const Listing before = list_folder(saves);
        auto delay = moment(random, span);
        {
            Driver driver(data);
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
        Driver driver(data);
        EXPECT_FALSE(text_of(driver.ask(capture_request(kKills + 1)), "id").empty());
    }
    expect_sound_library(data, dir.path(), "after the kills");
}

TEST_F(KilledDriver, DuringImportLeavesLibraryArchiveAndTargetSound) {
    std::mt19937 random(kSeed + 1);
    const fs::path archive = dir / "history.tar";
    {
        Driver driver(data);
        for (int n = 1; n <= 3; ++n) {
            change_saves(saves, random);
            driver.ask(capture_request(n));
        }
        driver.ask(R"({"action":"export","gameId":")" + game_id + R"(","snapshotId":null,"path":)" + quoted(archive) +
                   "}");
    }
    const std::string archive_bytes = testing::read_file(archive);
    const Listing saves_before = list_folder(saves);

    // Each import goes to a fresh library, so that the blobs it writes are
    // new and the kill can land among them.
    auto fresh_library = [&](int n) {
        fs::path library = dir / ("import-data-" + std::to_string(n));
        Driver driver(library);
        fs::path first = dir / ("first-" + std::to_string(n));
        testing::write_file(first / "start.sav", "new game");
        driver.ask(R"({"action":"addGame","name":"Hollow Vale","path":)" + quoted(first) + "}");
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
            Driver driver(library);
            driver.ask(import_request(target));
        });
    }

    for (int kill = 1; kill <= kKills; ++kill) {
        fs::path library = fresh_library(kill);
        fs::path target = dir / ("target-" + std::to_string(kill));
        fs::create_directories(target);
        auto delay = moment(random, span);
        {
            Driver driver(library);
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
