// Drives the command-line driver through a whole session against a real
// temporary save folder: every request goes through the same "dispatch"
// road as the desktop shell.

#include <gtest/gtest.h>

#include <string>

#include "app/tests/driver_process.hpp"
#include "core/json.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

using testing::DriverProcess;
using testing::TempDir;
using testing::quoted;
using testing::text_of;
using testing::read_file;
using testing::write_file;

TEST(CommandLineDriver, WholeSessionThroughDispatch) {
    TempDir dir;
    const auto saves = dir / "saves";
    write_file(saves / "slot1.sav", "level 1");
    write_file(saves / "profile" / "settings.ini", "volume=3");

    DriverProcess driver(KESTROVE_CLI_PATH, dir / "data");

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
