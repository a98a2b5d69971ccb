#include "app/reply.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/database.hpp"
#include "core/tests/support/library.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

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


// The library reply as the value tree gave it: the whole view as one tree,
// "warnings" put in, written with sorted keys.
std::string library_by_tree(Engine& engine, const std::vector<std::string>& warnings) {
    auto view = engine.library();
    EXPECT_TRUE(view) << (view ? "" : view.error().user_text());
    if (!view) return "";
    json::Value value = to_json(*view);
    json::Array list;
    for (const auto& w : warnings) list.emplace_back(w);
    value.as_object().set("warnings", json::Value(std::move(list)));
    return reply_text(value);
}

std::function<Result<std::vector<std::string>>()> give(std::vector<std::string> warnings) {
    return [warnings]() -> Result<std::vector<std::string>> { return warnings; };
}

// The "library" reply's text, as the request sends it.
Result<std::string> reply_of(Engine& engine, const std::function<Result<std::vector<std::string>>()>& warnings,
                             LibraryReplyCache* cache = nullptr) {
    auto reply = library_reply(engine, warnings, cache);
    if (!reply) return fail(reply.error());
    return reply->text();
}

SaveFile odd_file(std::string path, std::uint64_t size, int n) {
    SaveFile f;
    f.path = std::move(path);
    f.hash = std::string(63, "0123456789abcdef"[n % 16]) + "f";
    f.size = size;
    f.modified = n % 2 == 0 ? "2026-03-01T10:00:00+00:00" : "2026-03-01T10:00:00.123456789+00:00";
    return f;
}

TEST(LibraryReply, WrittenAsTheRowsAreReadItEqualsTheTreeByteForByte) {
    testing::TestLibrary lib;
    fs::create_directories(lib / "saves" / "Élan ☃");
    fs::create_directories(lib / "saves" / "empty-only");
    Game odd = lib.put_game("Élan \"☃\"\tÆ", lib / "saves" / "Élan ☃");
    odd.steam_app_id = "1145360";
    odd.executables = {"Élan.exe", "back\\slash"};
    odd.error = "line one\nline \"two\"\t\\ \x01 end";
    odd.last_activity = "2026-03-01T10:00:00.5+00:00";
    odd.running = true;
    ASSERT_TRUE(database::game(lib.engine().db(), odd));
    Game gone = lib.put_game("Gone", lib / "saves" / "gone");
    Game empty_only = lib.put_game("Empty only", lib / "saves" / "empty-only");
    lib.put_game("No snapshots yet", lib / "saves" / "Élan ☃" / "deeper");

    // A long history of odd records: escapes and non-ASCII in every text,
    // sizes at and around 8 KiB multiples and at the ends of the range,
    // empty lists, null and other source paths.
    const std::vector<std::string> paths = {"slot1.sav", "a\"b\\c\td.sav", "Sauvegardes/été/日本語.sav",
                                            "ctl\x01\x1f.sav", "emoji 🎮.sav", "/leading", ""};
    const std::vector<std::uint64_t> sizes = {0, 1, 8191, 8192, 8193, 65536, 1u << 30,
                                              std::numeric_limits<std::uint64_t>::max()};
    for (int i = 0; i < 36; ++i) {
        Snapshot s = testing::make_snapshot(i % 3 == 2 ? empty_only.id : (i % 3 == 1 ? gone.id : odd.id),
                                            "2026-03-" + std::to_string(10 + i % 20) + "T10:00:0" +
                                                std::to_string(i % 10) + (i % 4 == 0 ? ".25" : "") + "+00:00");
        if (i % 3 != 2) {
            for (int k = 0; k < 1 + i % 7; ++k) s.files.push_back(odd_file(paths[k], sizes[(i + k) % sizes.size()], i + k));
        }
        s.kind = std::string(kSnapshotKinds[static_cast<std::size_t>(i) % kSnapshotKinds.size()]);
        s.label = i % 5 == 0 ? "" : "Boss \"Ætherius\" ⚔ #" + std::to_string(i);
        s.notes = i % 2 == 0 ? "" : "two\nlines\r\n\\ and a tab\t";
        s.favorite = i % 4 == 1;
        s.is_protected = i % 6 == 0;
        s.size = sizes[static_cast<std::size_t>(i) % sizes.size()];
        s.changed = static_cast<std::uint64_t>(i) * 1000003u;
        if (i % 4 == 1) s.source_path = (lib / "saves" / "Élan ☃").string();
        if (i % 4 == 2) s.source_path = "/elsewhere/\"quoted\"";
        lib.put_snapshot(s);
    }
    Settings settings;
    settings.compression_level = -3;  // as another tool may have stored it
    settings.storage_limit_gb = std::numeric_limits<std::uint64_t>::max();
    settings.panic_game_id = odd.id;
    settings.default_retention = "smart";
    lib.put_settings(settings);
    lib.put_blob("level.json", std::string(8192, '{'));  // a store of some size

    struct Case {
        const char* what;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"no warnings", {}},
        {"warnings with escapes and non-ASCII", {"Global shortcut registration failed: \"taken\"\n", "Ünïcode ✓", ""}},
    };
    for (const auto& c : cases) {
        const std::string expected = library_by_tree(lib.engine(), c.warnings);
        auto written = reply_of(lib.engine(), give(c.warnings));
        ASSERT_TRUE(written) << written.error().user_text();
        EXPECT_EQ(*written, expected) << c.what;
        EXPECT_TRUE(json::parse(*written)) << c.what;
    }
    // The derived errors travel in the text too.
    auto text = reply_of(lib.engine(), give({}));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("error":"Save directory unavailable")"), std::string::npos);
    EXPECT_NE(text->find(R"("error":"No save files backed up.)"), std::string::npos);

    // An empty library gives the same text both ways as well.
    testing::TestLibrary empty;
    auto bare = reply_of(empty.engine(), give({}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, library_by_tree(empty.engine(), {}));
    EXPECT_TRUE(bare->starts_with(R"({"games":[],"settings":{"compressionLevel":3,)")) << *bare;
    EXPECT_NE(bare->find(R"("snapshots":[],"storageBytes":0,"storagePath":)"), std::string::npos) << *bare;
}

TEST(LibraryReply, FailsAsTheViewDoesAndTakesTheWarningsOnlyAfterIt) {
    testing::TestLibrary lib;
    Game game = lib.put_game("Hades", lib / "hades");
    // Rows are read several at a time: two unreadable ones in a long
    // history, the first (newer) one in the middle of a batch.
    for (int i = 0; i < 30; ++i) {
        lib.put_snapshot(testing::make_snapshot(game.id, "2026-03-01T10:00:" + std::to_string(10 + i) + "+00:00"));
    }
    ASSERT_TRUE(lib.engine().db().execute(
        "INSERT INTO snapshots VALUES ('bad',?1,'2026-03-01T10:00:30.5+00:00','{\"id\":\"bad\"}')", {game.id}));
    ASSERT_TRUE(lib.engine().db().execute(
        "INSERT INTO snapshots VALUES ('worse',?1,'2026-03-01T10:00:20.5+00:00','{\"id\":5}')", {game.id}));
    int asked = 0;
    auto warnings = [&]() -> Result<std::vector<std::string>> {
        ++asked;
        return fail("poisoned lock: another task failed inside");
    };
    auto written = reply_of(lib.engine(), warnings);
    ASSERT_FALSE(written);
    auto view = lib.engine().library();
    ASSERT_FALSE(view);
    EXPECT_TRUE(view.error().message().starts_with("missing field `")) << view.error().message();
    EXPECT_EQ(written.error().message(), view.error().message());
    EXPECT_EQ(asked, 0);

    ASSERT_TRUE(lib.engine().db().execute("DELETE FROM snapshots WHERE id IN ('bad','worse')"));
    written = reply_of(lib.engine(), warnings);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "poisoned lock: another task failed inside");
    EXPECT_EQ(asked, 1);
}

// The snapshot pieces of `reply` that `earlier` did not hold (by pointer).
std::size_t new_pieces(const ReplyText& reply, const ReplyText& earlier) {
    std::size_t count = 0;
    for (const auto& piece : reply.library()->snapshots) {
        const auto& kept = earlier.library()->snapshots;
        count += std::find(kept.begin(), kept.end(), piece) == kept.end() ? 1 : 0;
    }
    return count;
}

TEST(LibraryReply, KeptSnapshotTextsAreReusedWhileTheirRowsStay) {
    testing::TestLibrary lib;
    fs::create_directories(lib / "hades");
    fs::create_directories(lib / "celeste");
    Game hades = lib.put_game("Hades", lib / "hades");
    Game celeste = lib.put_game("Celeste", lib / "celeste");
    for (int i = 0; i < 12; ++i) {
        Snapshot s = testing::make_snapshot(i % 2 == 0 ? hades.id : celeste.id,
                                            "2026-03-01T10:00:" + std::to_string(10 + i) + "+00:00");
        s.files = {save_file("slot" + std::to_string(i) + ".sav")};
        lib.put_snapshot(s);
    }
    lib.put_blob("level.json", std::string(8192, '{'));
    Engine& engine = lib.engine();
    LibraryReplyCache cache;
    std::vector<std::string> warnings;

    // Each change is followed by a request that must show it; the rows it
    // did not touch keep their very pieces, so only what changed travels.
    struct Change {
        const char* what;
        std::function<void()> make;
        std::size_t new_pieces;
        bool same_text = false;
    };
    const std::string later = "2026-03-02T10:00:00+00:00";
    const Change changes[] = {
        {"nothing changed", [] {}, 0, true},
        {"a game's flag written", [&] { hades.watching = false; ASSERT_TRUE(database::game(engine.db(), hades)); }, 0},
        {"a game's running flag", [&] { celeste.running = true; ASSERT_TRUE(database::game(engine.db(), celeste)); }, 0},
        {"a game's error recorded", [&] { engine.record_error(hades.id, "Cannot watch"); }, 0},
        {"every game row written again in the same order", [&] {
             auto games = engine.games();
             ASSERT_TRUE(games);
             for (const Game& g : *games) ASSERT_TRUE(database::game(engine.db(), g));
         }, 0, true},
        {"a snapshot's favourite flag", [&] {
             auto newest = engine.latest_snapshot(hades.id);
             ASSERT_TRUE(newest && *newest);
             ASSERT_TRUE(engine.patch_snapshot((*newest)->id, "Boss", "", true, false));
         }, 1},
        {"a snapshot added", [&] { lib.put_snapshot(testing::make_snapshot(celeste.id, later)); }, 1},
        {"a snapshot deleted", [&] {
             auto newest = engine.latest_snapshot(celeste.id);
             ASSERT_TRUE(newest && *newest);
             ASSERT_TRUE(database::delete_snapshot(engine.db(), (*newest)->id));
         }, 0},
        {"a deletion rolled back", [&] {
             auto transaction = database::Transaction::begin(engine.db());
             ASSERT_TRUE(transaction);
             ASSERT_TRUE(database::delete_snapshot(engine.db(), engine.latest_snapshot(hades.id)->value().id));
         }, 1, true},
        {"the settings saved", [&] { Settings s; s.notifications = true; ASSERT_TRUE(engine.save_settings(s)); }, 0},
        {"a save folder removed", [&] { fs::remove_all(lib / "hades"); }, 0},
        {"the save folder back", [&] { fs::create_directories(lib / "hades"); }, 0},
        {"a save folder replaced by a file", [&] { fs::remove_all(lib / "celeste"); write_file(lib / "celeste", "x"); }, 0},
        {"a file in the store", [&] { write_file(engine.data_dir() / "blobs" / "zz" / "left-behind", "12345"); }, 0},
        {"the warnings", [&] { warnings.push_back("Global shortcut registration failed: taken."); }, 0},
    };
    auto shown = library_reply(engine, give(warnings), &cache);
    ASSERT_TRUE(shown) << shown.error().user_text();
    EXPECT_EQ(shown->text(), library_by_tree(engine, warnings));
    for (const Change& change : changes) {
        change.make();
        auto next = library_reply(engine, give(warnings), &cache);
        ASSERT_TRUE(next) << change.what << ": " << next.error().user_text();
        EXPECT_EQ(next->text(), library_by_tree(engine, warnings)) << change.what;
        EXPECT_EQ(new_pieces(*next, *shown), change.new_pieces) << change.what;
        EXPECT_EQ(next->text() == shown->text(), change.same_text) << change.what;
        shown = std::move(next);
    }
}

TEST(LibraryReply, AKeptReplyFailsAsTheViewDoesAndRecovers) {
    testing::TestLibrary lib;
    fs::create_directories(lib / "hades");
    Game hades = lib.put_game("Hades", lib / "hades");
    for (int i = 0; i < 20; ++i) {
        lib.put_snapshot(testing::make_snapshot(hades.id, "2026-03-01T10:00:" + std::to_string(10 + i) + "+00:00"));
    }
    Engine& engine = lib.engine();
    LibraryReplyCache cache;
    ASSERT_TRUE(library_reply(engine, give({}), &cache));

    // Each breakage fails the next request with the view's own error, and
    // once it is undone the reply is whole again.
    struct Case {
        const char* what;
        const char* breaks;
        const char* mends;
    };
    const Case cases[] = {
        {"an unreadable game row", "INSERT INTO games VALUES ('bad','{\"id\":\"bad\"}')",
         "DELETE FROM games WHERE id='bad'"},
        {"two unreadable snapshot rows: the newer one is the error",
         "INSERT INTO snapshots VALUES ('bad','x','2026-03-01T10:00:25.5+00:00','{\"id\":\"bad\"}'),"
         "('worse','x','2026-03-01T10:00:15.5+00:00','{\"id\":5}')",
         "DELETE FROM snapshots WHERE id IN ('bad','worse')"},
        {"a kept row changed in place to an unreadable one",
         "UPDATE snapshots SET data='[' WHERE created_at='2026-03-01T10:00:12+00:00'",
         "DELETE FROM snapshots WHERE created_at='2026-03-01T10:00:12+00:00'"},
        {"an unreadable settings row", "INSERT INTO settings VALUES ('global','{\"debounceMs\":-1}')",
         "DELETE FROM settings"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.db().execute(c.breaks)) << c.what;
        auto view = engine.library();
        ASSERT_FALSE(view) << c.what;
        for (int again = 0; again < 2; ++again) {
            auto failed = library_reply(engine, give({}), &cache);
            ASSERT_FALSE(failed) << c.what;
            EXPECT_EQ(failed.error().message(), view.error().message()) << c.what;
        }
        ASSERT_TRUE(engine.db().execute(c.mends)) << c.what;
        auto whole = reply_of(engine, give({}), &cache);
        ASSERT_TRUE(whole) << c.what << ": " << whole.error().user_text();
        EXPECT_EQ(*whole, library_by_tree(engine, {})) << c.what;
    }
}

TEST(LibraryReply, AnotherConnectionsWriteIsSeen) {
    testing::TestLibrary lib;
    fs::create_directories(lib / "hades");
    Game hades = lib.put_game("Hades", lib / "hades");
    for (int i = 0; i < 5; ++i) {
        Snapshot s = testing::make_snapshot(hades.id, "2026-03-01T10:00:" + std::to_string(10 + i) + "+00:00");
        s.files = {save_file("slot.sav")};
        lib.put_snapshot(s);
    }
    LibraryReplyCache cache;
    ASSERT_TRUE(library_reply(lib.engine(), give({}), &cache));

    // The library closed, a row changed in place (same row id) by another
    // program, and opened again: the kept text of that row is not shown.
    lib.close();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((lib / "data" / "library.sqlite3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE snapshots SET data=replace(data,'\"label\":\"\"','\"label\":\"Edited\"')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(lib.reopen());
    auto shown = reply_of(lib.engine(), give({}), &cache);
    ASSERT_TRUE(shown) << shown.error().user_text();
    EXPECT_EQ(*shown, library_by_tree(lib.engine(), {}));
    EXPECT_NE(shown->find(R"("label":"Edited")"), std::string::npos);
}

TEST(LibraryReply, KeptTextsAreSharedByTheirRepliesAndOutliveTheirRows) {
    testing::TestLibrary lib;
    fs::create_directories(lib / "hades");
    Game hades = lib.put_game("Hades", lib / "hades");
    for (int i = 0; i < 40; ++i) {
        Snapshot s = testing::make_snapshot(hades.id, "2026-03-01T10:" + std::to_string(10 + i) + ":00+00:00");
        for (int k = 0; k < 1 + i % 5; ++k) {
            s.files.push_back(odd_file("slot" + std::to_string(k) + "/save.sav", 8192u * (1 + k) + (k % 3) - 1, i + k));
        }
        lib.put_snapshot(s);
    }
    lib.put_blob("level.json", std::string(8192, '{'));
    Engine& engine = lib.engine();
    LibraryReplyCache cache;

    auto first = library_reply(engine, give({}), &cache);
    ASSERT_TRUE(first) << first.error().user_text();
    auto again = library_reply(engine, give({"Global shortcut registration failed: taken."}), &cache);
    ASSERT_TRUE(again) << again.error().user_text();
    // Both hold the same snapshot pieces, between their own head and tail.
    ASSERT_EQ(first->library()->snapshots.size(), 40u);
    EXPECT_EQ(first->library()->snapshots, again->library()->snapshots);
    EXPECT_EQ(first->text(), library_by_tree(engine, {}));
    EXPECT_EQ(again->text(), library_by_tree(engine, {"Global shortcut registration failed: taken."}));

    // A reply still on its way when the next request lets its rows go keeps
    // the texts it was made with.
    const std::string sent = first->text();
    ASSERT_TRUE(engine.db().execute("DELETE FROM snapshots WHERE created_at > '2026-03-01T10:30'"));
    lib.put_snapshot(testing::make_snapshot(hades.id, "2026-03-02T10:00:00+00:00"));
    auto changed = library_reply(engine, give({}), &cache);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->text(), library_by_tree(engine, {}));
    EXPECT_EQ(first->text(), sent);
    EXPECT_NE(changed->text(), sent);
}

TEST(LibraryReply, AWrittenReplyIsHandedOverAsItsText) {
    Reply tree{json::Value(json::Object{})};
    EXPECT_EQ(tree.text(), "{}");
    ASSERT_NE(tree.value(), nullptr);
    Reply written = Reply::written(R"({"games":[]})");
    EXPECT_EQ(written.value(), nullptr);
    EXPECT_EQ(reply_text(written), R"({"games":[]})");
    EXPECT_EQ(std::move(written).into_reply_text().text(), R"({"games":[]})");
}

}  // namespace
}  // namespace kestrove
