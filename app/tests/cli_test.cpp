// Drives the command-line driver through a whole session against a real
// temporary save folder: every request goes through the same "dispatch"
// road as the desktop shell.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The driver as a child process, spoken to one line at a time.
class Driver {
public:
    explicit Driver(const std::filesystem::path& data_dir) {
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
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }
    ~Driver() {
        if (in_) fclose(in_);
        std::string rest;
        char buffer[4096];
        while (out_ && fgets(buffer, sizeof buffer, out_)) rest += buffer;
        if (out_) fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Sends one request and gives the parsed answer line.
    json::Value ask(const std::string& request) {
        fprintf(in_, "%s\n", request.c_str());
        fflush(in_);
        std::string line;
        char buffer[65536];
        while (fgets(buffer, sizeof buffer, out_)) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') break;
        }
        auto value = json::parse(line);
        EXPECT_TRUE(value.has_value()) << line;
        return value ? *value : json::Value();
    }

    // The reply of a request that must succeed.
    json::Value ok(const std::string& request) {
        json::Value answer = ask(request);
        const json::Value* reply = answer.is_object() ? answer.as_object().find("ok") : nullptr;
        EXPECT_NE(reply, nullptr) << request << " -> " << json::write(answer);
        return reply ? *reply : json::Value();
    }

    // The error text of a request that must fail.
    std::string error(const std::string& request) {
        json::Value answer = ask(request);
        const json::Value* text = answer.is_object() ? answer.as_object().find("error") : nullptr;
        EXPECT_NE(text, nullptr) << request << " -> " << json::write(answer);
        return text && text->is_string() ? text->as_string() : "";
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

std::string text_of(const json::Value& object, const char* key) {
    const json::Value* v = object.is_object() ? object.as_object().find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
}

std::string quoted(const std::filesystem::path& p) {
    std::string out;
    json::write_string(out, p.string());
    return out;
}

TEST(CommandLineDriver, WholeSessionThroughDispatch) {
    TempDir dir;
    const auto saves = dir / "saves";
    write_file(saves / "slot1.sav", "level 1");
    write_file(saves / "profile" / "settings.ini", "volume=3");

    Driver driver(dir / "data");

    // A request the reader refuses never reaches the engine.
    EXPECT_TRUE(driver.error(R"({"action":"verify!"})").starts_with("invalid args `request` for command `dispatch`: "));

    json::Value game = driver.ok(R"({"action":"addGame","name":"Hades","path":)" + quoted(saves) +
                                 R"(,"steamAppId":"1145360"})");
    const std::string game_id = text_of(game, "id");
    ASSERT_EQ(game_id.size(), 36u);
    EXPECT_EQ(text_of(game, "name"), "Hades");

    write_file(saves / "slot1.sav", "level 2");
    json::Value checkpoint = driver.ok(R"({"action":"capture","gameId":")" + game_id +
                                       R"(","kind":"manual","label":"Before the boss"})");
    const std::string second = text_of(checkpoint, "id");
    EXPECT_EQ(text_of(checkpoint, "label"), "Before the boss");

    json::Value library = driver.ok(R"({"action":"library"})");
    const auto& snapshots = library.as_object().find("snapshots")->as_array();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(text_of(snapshots[0], "id"), second);  // newest first
    const std::string first = text_of(snapshots[1], "id");

    json::Value changes = driver.ok(R"({"action":"compare","before":")" + first + R"(","after":")" + second + R"("})");
    ASSERT_EQ(changes.as_array().size(), 1u);
    EXPECT_EQ(text_of(changes.as_array()[0], "status"), "modified");
    EXPECT_EQ(text_of(changes.as_array()[0], "path"), "slot1.sav");

    json::Value restored = driver.ok(R"({"action":"restore","id":")" + first + R"("})");
    EXPECT_EQ(text_of(restored, "status"), "restored");
    EXPECT_EQ(read_file(saves / "slot1.sav"), "level 1");
    EXPECT_EQ(read_file(saves / "profile" / "settings.ini"), "volume=3");

    const auto archive = dir / "hades.kestrove";
    EXPECT_TRUE(driver.ok(R"({"action":"export","gameId":")" + game_id + R"(","snapshotId":null,"path":)" +
                          quoted(archive) + "}")
                    .is_null());
    EXPECT_TRUE(std::filesystem::is_regular_file(archive));

    const auto target = dir / "imported";
    std::filesystem::create_directories(target);
    json::Value imported = driver.ok(R"({"action":"import","path":)" + quoted(archive) + R"(,"target":)" +
                                     quoted(target) + "}");
    EXPECT_TRUE(imported.is_string());

    json::Value health = driver.ok(R"({"action":"verify"})");
    EXPECT_TRUE(health.as_object().find("missingBlobs")->as_array().empty());
    EXPECT_TRUE(health.as_object().find("corruptBlobs")->as_array().empty());
    EXPECT_TRUE(health.as_object().find("orphanedBlobs")->as_array().empty());
    EXPECT_GE(health.as_object().find("healthySnapshots")->as_unsigned(), 4u);

    EXPECT_EQ(driver.error(R"({"action":"restore","id":"nope"})"), "Snapshot not found");
}

}  // namespace
}  // namespace kestrove
