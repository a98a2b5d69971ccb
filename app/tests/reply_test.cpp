#include "app/reply.hpp"

#include <gtest/gtest.h>

namespace kestrove {
namespace {

SaveFile save_file(std::string path) {
    SaveFile f;
    f.path = std::move(path);
    f.hash = std::string(64, 'a');
    f.size = 5;
    f.modified = "2026-03-01T10:00:00+00:00";
    return f;
}

Snapshot snapshot(std::vector<SaveFile> files) {
    Snapshot s;
    s.id = "s1";
    s.game_id = "g1";
    s.created_at = "2026-03-01T10:00:00.250+00:00";
    s.kind = "manual";
    s.files = std::move(files);
    return s;
}

TEST(ReplyEncoding, RecordsTravelWithSortedKeysAndEveryKey) {
    Game game;
    game.id = "g1";
    game.name = "Hades";
    game.path = "/saves/hades";
    game.retention = "100";
    game.executables = {"Hades"};

    RestorePreview identical;
    identical.snapshot_id = "s1";
    identical.save_path = "/saves/hades";
    identical.identical = true;

    struct Case {
        const char* what;
        json::Value value;
        std::string text;
    };
    const Case cases[] = {
        {"game without steam id, activity or problem", serialize_game(game),
         R"({"error":null,"executables":["Hades"],"id":"g1","lastActivity":null,"name":"Hades",)"
         R"("path":"/saves/hades","retention":"100","running":false,"steamAppId":null,"watching":true})"},
        {"snapshot with no files", serialize_snapshot(snapshot({})),
         R"({"changed":0,"createdAt":"2026-03-01T10:00:00.250+00:00","favorite":false,"files":[],"gameId":"g1",)"
         R"("id":"s1","kind":"manual","label":"","notes":"","protected":false,"size":0,"sourcePath":null})"},
        {"no snapshot", serialize_optional_snapshot(std::nullopt), "null"},
        {"no changes", serialize_file_changes({}), "[]"},
        {"preview of identical files", to_json(identical),
         R"({"changes":[],"currentFileCount":0,"fileCount":0,"gameRunning":false,"identical":true,)"
         R"("savePath":"/saves/hades","snapshotId":"s1"})"},
        {"escapes in a file name", serialize_save_file(save_file("a\"b\\c\td Élan.sav")),
         R"({"hash":")" + std::string(64, 'a') +
             R"(","modified":"2026-03-01T10:00:00+00:00","path":"a\"b\\c\td Élan.sav","size":5})"},
        {"an added file", serialize_file_changes(std::vector<FileChange>{{"x.sav", "added", std::nullopt, save_file("x.sav")}}),
         R"([{"after":{"hash":")" + std::string(64, 'a') +
             R"(","modified":"2026-03-01T10:00:00+00:00","path":"x.sav","size":5},"before":null,"path":"x.sav","status":"added"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_text(c.value), c.text) << c.what;
}

TEST(ReplyEncoding, PrettyTextIndentsTwoSpacesWithoutTrailingNewline) {
    json::Object report;
    report.set("version", "0.1.0");
    report.set("health", serialize_health_report(HealthReport{}));
    report.set("gameCount", std::uint64_t{0});
    EXPECT_EQ(pretty_text(json::Value(std::move(report))),
              "{\n"
              "  \"gameCount\": 0,\n"
              "  \"health\": {\n"
              "    \"corruptBlobs\": [],\n"
              "    \"healthySnapshots\": 0,\n"
              "    \"missingBlobs\": [],\n"
              "    \"orphanedBlobs\": []\n"
              "  },\n"
              "  \"version\": \"0.1.0\"\n"
              "}");
    EXPECT_EQ(pretty_text(json::Value(json::Array{json::Value("a"), json::Value(json::Object{})})),
              "[\n  \"a\",\n  {}\n]");
}

}  // namespace
}  // namespace kestrove
