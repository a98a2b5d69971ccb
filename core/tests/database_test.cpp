/*
 * Checks the SQLite-backed library store against real files: opening and integrity checks,
 * settings, record rows, the restore journal, transactions, and tracking which rows changed. Tests
 * that need a database make one in a temporary folder of their own, write through the store's
 * functions or raw SQL, and mostly compare the stored text that column() reads back. The later
 * tests add a reader on top: TextReader refreshes its row list, fetches the rows it lacks and
 * keeps them, so what it read shows how much work a change caused. In the table-driven change
 * tests each case runs on the state the case before it left, so their order matters.
 */
#include "core/database.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/support/records_fixtures.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::database {
namespace {

namespace fs = std::filesystem;
using testing::make_game;
using testing::make_snapshot;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> column(Connection& db, const char* sql) {
    std::vector<std::string> out;
    auto rows = db.query(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().user_text());
    if (rows) {
        for (auto& row : *rows) out.push_back(row.front());
    }
    return out;
}

TEST(Database, OpenCreatesTheSchemaAndReopensUnchanged) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite3";
    // The first pass creates the file and the second finds it already there; both must show the
    // same schema and connection settings. Each pass's connection is closed at the end of the loop
    // body, before the next open of the same path.
    for (int start = 0; start < 2; ++start) {
        auto db = open(path);
        ASSERT_TRUE(db) << db.error().user_text();
        // The name filter drops SQLite's internal objects, such as the automatic indexes it makes
        // for primary keys, so the list holds just the names the schema gives itself.
        EXPECT_EQ(column(*db, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                              "'sqlite_%' ORDER BY name"),
                  (std::vector<std::string>{"games", "restores", "settings", "snapshots", "snapshots_game"}));
        EXPECT_EQ(column(*db, "SELECT CAST(journal_mode AS TEXT) FROM pragma_journal_mode"),
                  std::vector<std::string>{"wal"});
        EXPECT_EQ(column(*db, "SELECT CAST(synchronous AS TEXT) FROM pragma_synchronous"),
                  std::vector<std::string>{"2"});  // FULL
        EXPECT_EQ(column(*db, "SELECT CAST(timeout AS TEXT) FROM pragma_busy_timeout"),
                  std::vector<std::string>{"5000"});
        // Opened without SQLite's own per-connection mutex.
        EXPECT_EQ(sqlite3_db_mutex(db->handle()), nullptr);
        ASSERT_TRUE(game(*db, make_game("g" + std::to_string(start), "/saves")));
    }
    auto db = open(path);
    ASSERT_TRUE(db);
    // Pass 0 wrote g0 and pass 1 wrote g1, so finding both in insertion order shows that neither
    // reopening emptied or rebuilt the table.
    EXPECT_EQ(column(*db, "SELECT id FROM games ORDER BY rowid"), (std::vector<std::string>{"g0", "g1"}));
}

TEST(Database, AFileThatIsNotADatabaseIsLeftAlone) {
    TempDir dir;
    // 4096 bytes of the same letter carry no SQLite header, so the file is refused for its
    // content, not for being short.
    const std::string garbage(4096, 'x');
    write_file(dir / "library.sqlite3", garbage);
    auto db = open(dir / "library.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "file is not a database");
    // Comparing inside EXPECT_TRUE keeps the whole file content out of the failure message.
    EXPECT_TRUE(read_file(dir / "library.sqlite3") == garbage);
}

// The write-ahead log's index lives in the connection's memory, not in a
// shared file mapped into memory: a disk too full to back a page of that
// file would kill the process with SIGBUS, and could not open the library.
TEST(Database, KeepsTheLogIndexInMemoryAndHoldsTheFile) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite3";
    for (int start = 0; start < 2; ++start) {
        auto db = open(path);
        ASSERT_TRUE(db) << db.error().user_text();
        // Writing a row puts the write-ahead log to use before its files are looked for; the
        // checks below run while the connection is still open, since closing the last connection
        // normally removes the log file.
        ASSERT_TRUE(game(*db, make_game("g" + std::to_string(start), "/saves")));
        // In WAL mode SQLite can keep the log index in its own memory only if the connection holds
        // the file exclusively. With normal locking the index would have to be shared, and the
        // -shm file checked for below would appear.
        EXPECT_EQ(column(*db, "PRAGMA locking_mode"), std::vector<std::string>{"exclusive"});
        EXPECT_EQ(column(*db, "SELECT CAST(journal_mode AS TEXT) FROM pragma_journal_mode"),
                  std::vector<std::string>{"wal"});
        EXPECT_TRUE(fs::exists(dir / "library.sqlite3-wal"));
        EXPECT_FALSE(fs::exists(dir / "library.sqlite3-shm"));
    }
}

// A disk too full for the next page: the system's words and the file,
// not "database or disk is full". (The page limit stands in for the disk.)
TEST(Database, AFullDiskNamesTheDatabaseFile) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite3";
    auto db = open(path);
    ASSERT_TRUE(db) << db.error().user_text();
    // Limiting the file to the pages it already has means that a write which needs even one more
    // page fails as on a full disk, while writes that fit in existing pages still succeed.
    const std::string pages = column(*db, "SELECT CAST(page_count AS TEXT) FROM pragma_page_count").front();
    ASSERT_TRUE(db->execute_script("PRAGMA max_page_count=" + pages + ";"));
    Game big = make_game("big", "/saves");
    // A 64 KiB name needs about 16 pages of 4096 bytes, far more than the free room in the table's
    // present page. The short row written afterwards fits there without growing the file.
    big.name = std::string(64 * 1024, 'n');
    auto written = game(*db, big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().user_text(), "No space left on device: " + path.string());
    // Nothing half-written: the connection goes on as before.
    ASSERT_TRUE(game(*db, make_game("small", "/saves")));
    EXPECT_EQ(column(*db, "SELECT id FROM games"), std::vector<std::string>{"small"});
}

TEST(Database, AFailedQuickCheckPreservesTheFile) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite3";
    {
        auto db = open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_script("CREATE TABLE filler (x TEXT);"));
        // 200 rows of 100 characters hold at least 20000 bytes of text, which together with the
        // schema's own pages pushes the file past the seven pages the corruption below needs.
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(db->execute("INSERT INTO filler VALUES (?1)", {std::string(100, 'a' + i % 26)}));
        }
    }
    // Break the b-tree page header of a page of "filler" (page 7 of the
    // file at the default page size of 4096 bytes).
    std::string bytes = read_file(path);
    // The connection above must be closed by now: closing it moves the write-ahead log into the
    // main file. Otherwise the bytes read here would lack the rows, and a leftover log could cover
    // the damaged page with a good copy.
    ASSERT_GT(bytes.size(), 7u * 4096u);
    // Page numbers start at 1, so page 7 begins at offset 6 * 4096 = 24576. The first byte of a
    // b-tree page gives its type, and 7 is not one of the valid types, so the check rejects the
    // page while the file header stays intact.
    bytes[6 * 4096] = '\x07';
    write_file(path, bytes);
    auto db = open(path);
    ASSERT_FALSE(db);
    const std::string prefix = "Metadata database failed its integrity check: ";
    // Only the fixed start and end of the message are compared; the part between them comes from
    // the check itself and may be worded differently by another SQLite.
    EXPECT_EQ(db.error().message().substr(0, prefix.size()), prefix);
    EXPECT_TRUE(db.error().message().ends_with(". Original data has been preserved."));
    EXPECT_TRUE(read_file(path) == bytes);  // unchanged
}

TEST(Database, SettingsDefaultsAndStoredRows) {
    struct Case {
        const char* row;  // null: no row
        Settings expected;
    };
    Settings with_debounce;
    with_debounce.debounce_ms = 5000;
    Settings negative_level;
    negative_level.compression_level = -1;
    Settings out_of_range;
    out_of_range.compression_level = 25;
    // Keys missing from the row take their defaults and unknown keys such as "theme" are ignored.
    // Levels -1 and 25 come back as stored: reading does not apply the range that check_settings
    // enforces, so a row with an out-of-range value can still be loaded.
    const Case cases[] = {
        {nullptr, Settings{}},
        {"{}", Settings{}},
        {"{\"debounceMs\":5000,\"theme\":\"dark\"}", with_debounce},
        {"{\"compressionLevel\":-1}", negative_level},
        {"{\"compressionLevel\":25}", out_of_range},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row ? c.row : "no row");
        TempDir dir;
        auto db = open(dir / "library.sqlite3");
        ASSERT_TRUE(db);
        if (c.row) {
            ASSERT_TRUE(db->execute("INSERT INTO settings VALUES ('global',?1)", {c.row}));
        }
        // The function needs its namespace here because the variable being declared has the same
        // name and already hides it within its own initializer.
        auto settings = database::settings(*db);
        ASSERT_TRUE(settings) << settings.error().user_text();
        EXPECT_EQ(*settings, c.expected);
    }
    // These defaults are also what a stored row means when it lacks a key, so changing one changes
    // how existing libraries are read, not just new ones.
    Settings defaults;
    EXPECT_FALSE(defaults.launch_at_startup);
    EXPECT_TRUE(defaults.minimize_to_tray);
    EXPECT_FALSE(defaults.notifications);
    EXPECT_TRUE(defaults.panic_notifications);
    EXPECT_EQ(defaults.compression_level, 3);
    EXPECT_EQ(defaults.debounce_ms, 2000u);
    EXPECT_TRUE(defaults.ignore_temporary);
    EXPECT_EQ(defaults.default_retention, "100");
    EXPECT_EQ(defaults.storage_limit_gb, 0u);
    EXPECT_EQ(defaults.panic_game_id, std::nullopt);
}

TEST(Database, UnreadableSettingsRowsFailAndStayAsTheyAre) {
    // One row for each way of being unreadable: a key given twice, a fraction for an integer,
    // 2147483648, which is one more than a signed 32-bit integer holds, a negative number for an
    // unsigned field, and text that is not JSON. None may fall back to the defaults.
    const char* rows[] = {
        "{\"debounceMs\":1,\"debounceMs\":2}",
        "{\"compressionLevel\":1.5}",
        "{\"compressionLevel\":2147483648}",
        "{\"debounceMs\":-1}",
        "not json",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        TempDir dir;
        auto db = open(dir / "library.sqlite3");
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("INSERT INTO settings VALUES ('global',?1)", {row}));
        auto settings = database::settings(*db);
        ASSERT_FALSE(settings);
        // Wrong types and ranges must be reported with a position in the text just like syntax
        // errors; the line is 1 because each row is a single line.
        EXPECT_NE(settings.error().message().find(" at line 1 column "), std::string::npos)
            << settings.error().message();
        // A failed read must not replace the row with defaults, or the user's stored settings
        // would be lost.
        EXPECT_EQ(column(*db, "SELECT data FROM settings"), std::vector<std::string>{row});
    }
}

TEST(Database, SettingsChecksInOrder) {
    struct Case {
        std::int32_t level;
        std::uint64_t debounce;
        const char* retention;
        const char* message;  // null: accepted
    };
    const char* range = "Invalid compression level or debounce interval";
    const char* policy = "Unknown retention policy";
    // Both ends of each range are accepted: levels 1 and 19, intervals 500 and 30000. The values
    // one step outside, 0, 20, 499 and 30001, are refused. Retention names must match exactly, so
    // "Smart" and " 100" fail on letter case and on the leading space.
    const Case cases[] = {
        {1, 500, "100", nullptr},      {19, 30000, "smart", nullptr}, {3, 2000, "7d", nullptr},
        {3, 2000, "30d", nullptr},     {3, 2000, "unlimited", nullptr},
        {0, 2000, "100", range},       {20, 2000, "100", range},      {3, 499, "100", range},
        {3, 30001, "100", range},      {-1, 2000, "100", range},      {3, 2000, "90d", policy},
        {3, 2000, "Smart", policy},    {3, 2000, " 100", policy},     {3, 2000, "", policy},
        {0, 2000, "90d", range},  // the range check comes first
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.compression_level = c.level;
        settings.debounce_ms = c.debounce;
        settings.default_retention = c.retention;
        settings.storage_limit_gb = 12345;                 // never checked
        settings.panic_game_id = "no such game";           // never checked
        auto checked = check_settings(settings);
        if (c.message == nullptr) {
            EXPECT_TRUE(checked) << c.level << " " << c.debounce << " " << c.retention;
        } else {
            ASSERT_FALSE(checked) << c.level << " " << c.debounce << " " << c.retention;
            EXPECT_EQ(checked.error().message(), c.message);
        }
    }
}

TEST(Database, WritingSettingsKeepsOneRowInKeyOrder) {
    TempDir dir;
    auto db = open(dir / "library.sqlite3");
    ASSERT_TRUE(db);
    // The first save turns notifications on and the second leaves them at the default. The stored
    // row must then say false, because a save replaces the whole row and merges nothing from the
    // one before.
    Settings first;
    first.notifications = true;
    Settings second;
    second.compression_level = 7;
    second.panic_game_id = "g\"1";
    ASSERT_TRUE(write_settings(*db, first));
    ASSERT_TRUE(write_settings(*db, second));
    // The text is compared byte for byte, so renaming, reordering or leaving out a key breaks this
    // check. Values equal to their defaults are written too, and the quote inside the game id is
    // escaped.
    EXPECT_EQ(column(*db, "SELECT data FROM settings"),
              std::vector<std::string>{
                  "{\"launchAtStartup\":false,\"minimizeToTray\":true,\"notifications\":false,"
                  "\"panicNotifications\":true,\"compressionLevel\":7,\"debounceMs\":2000,\"ignoreTemporary\":true,"
                  "\"defaultRetention\":\"100\",\"storageLimitGb\":0,\"panicGameId\":\"g\\\"1\"}"});
    auto read = settings(*db);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, second);
}

TEST(Database, RowsRepeatTheRecordsKeys) {
    TempDir dir;
    auto db = open(dir / "library.sqlite3");
    ASSERT_TRUE(db);
    // The id, game id and time are stored twice, as columns that SQL can filter and sort by and
    // inside the record's text. A write has to fill both from the same record, or lists and
    // records would disagree.
    auto s = make_snapshot("s1", "g1", "2026-03-01T10:00:00+00:00", {"a.sav"});
    ASSERT_TRUE(snapshot(*db, s));
    auto rows = db->query("SELECT id,game_id,created_at,data FROM snapshots");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], "s1");
    EXPECT_EQ((*rows)[0][1], "g1");
    EXPECT_EQ((*rows)[0][2], "2026-03-01T10:00:00+00:00");
    EXPECT_EQ((*rows)[0][3], to_text(s));
    ASSERT_TRUE(delete_snapshot(*db, "s1"));
    EXPECT_TRUE(column(*db, "SELECT id FROM snapshots").empty());
}

TEST(Database, TransactionsCommitOrLeaveNothing) {
    TempDir dir;
    auto db = open(dir / "library.sqlite3");
    ASSERT_TRUE(db);
    {
        auto unit = Transaction::begin(*db);
        ASSERT_TRUE(unit);
        ASSERT_TRUE(game(*db, make_game("kept", "/a")));
        ASSERT_TRUE(unit->commit());
    }
    {
        // This unit goes out of scope without a commit, which rolls it back. The first journal row
        // succeeds and the second breaks the one-row-per-game rule, so both the game "abandoned"
        // and that first journal row must be gone afterwards.
        auto unit = Transaction::begin(*db);
        ASSERT_TRUE(unit);
        ASSERT_TRUE(game(*db, make_game("abandoned", "/b")));
        // A later write of the unit fails; the holder gives up.
        EXPECT_FALSE(add_journal_row(*db, "kept", "/x") && add_journal_row(*db, "kept", "/y"));
    }
    EXPECT_EQ(column(*db, "SELECT id FROM games"), std::vector<std::string>{"kept"});
    EXPECT_TRUE(column(*db, "SELECT game_id FROM restores").empty());
    // The connection is usable again afterwards.
    auto unit = Transaction::begin(*db);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(unit->commit());
}

TEST(Database, TheChangeLogHoldsEveryReportedRowChangeOfEachTable) {
    TempDir dir;
    auto db = open(dir / "library.sqlite3");
    ASSERT_TRUE(db) << db.error().user_text();
    const ChangeLog& log = db->changes();
    // Asks for the changes after position `from`, using the table's current gap count so that an
    // earlier gap cannot cause a refusal. A refusal shows up as the single id -1, which differs
    // from an empty list, meaning nothing changed.
    const auto since = [&](std::string_view table, std::uint64_t from) {
        return log.changed_since(table, {from, log.mark(table).gaps}).value_or(std::vector<std::int64_t>{-1});
    };
    EXPECT_EQ(log.count("games"), 0u);
    EXPECT_EQ(since("games", 0), std::vector<std::int64_t>{});

    // Each write, with the row ids it adds to its table's log.
    struct Case {
        const char* what;
        std::string sql;
        const char* table;
        std::vector<std::int64_t> rowids;
    };
    // Rewriting g1 gives it row id 2, the highest id plus one, and SQLite does not report the
    // replaced row 1. In the rolled-back case the condition id<>'' matches every row but makes
    // SQLite delete them one by one, so they are reported; s1 is already gone, which leaves row 2.
    const Case cases[] = {
        {"a game written", "INSERT OR REPLACE INTO games VALUES ('g1','{}')", "games", {1}},
        {"the game written again: only the new row is reported",
         "INSERT OR REPLACE INTO games VALUES ('g1','{}')", "games", {2}},
        {"two snapshots", "INSERT INTO snapshots VALUES ('s1','g1','t','{}'),('s2','g1','t','{}')", "snapshots",
         {1, 2}},
        {"a snapshot changed in place", "UPDATE snapshots SET data='[]' WHERE id='s2'", "snapshots", {2}},
        {"a snapshot deleted", "DELETE FROM snapshots WHERE id='s1'", "snapshots", {1}},
        {"changes rolled back stay counted",
         "BEGIN; DELETE FROM snapshots WHERE id<>''; INSERT INTO settings VALUES ('global','{}'); ROLLBACK;",
         "snapshots", {2}},
        {"the settings saved", "INSERT OR REPLACE INTO settings VALUES ('global','{}')", "settings", {1}},
    };
    for (const Case& c : cases) {
        // The position is taken just before each statement, so the ids compared below are those
        // this case added, although the log itself goes on growing over the whole test.
        const std::uint64_t before = log.count(c.table);
        ASSERT_TRUE(db->execute_script(c.sql)) << c.what;
        EXPECT_EQ(log.count(c.table), before + c.rowids.size()) << c.what;
        EXPECT_EQ(since(c.table, before), c.rowids) << c.what;
    }
    EXPECT_EQ(since("games", 0), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(log.count("restores"), 0u);

    // Rows deleted without a condition go unreported: every reader, of
    // whatever table, reads everything again.
    const ChangeLog::Mark games = log.mark("games");
    const ChangeLog::Mark restores = log.mark("restores");
    ASSERT_TRUE(db->execute("DELETE FROM snapshots"));
    EXPECT_EQ(db->changes().changed_since("games", games), std::nullopt);
    EXPECT_EQ(db->changes().changed_since("restores", restores), std::nullopt);
    EXPECT_EQ(log.changed_since("games", log.mark("games")), std::vector<std::int64_t>{});

    // A reader too far behind is told to read everything again.
    ASSERT_TRUE(db->execute_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
                                   "INSERT INTO games SELECT 'x'||i,'{}' FROM n"));
    // Two earlier game writes plus 5000 inserts make 5002. From position 0 the log no longer
    // reaches back far enough, from 5002 - 4096 = 906 it still gives all 4096 later ids, and
    // position 5003 lies beyond the end, so it is refused rather than taken as "no changes".
    EXPECT_EQ(log.count("games"), 5002u);
    const std::uint64_t gaps = log.mark("games").gaps;
    EXPECT_EQ(log.changed_since("games", {0, gaps}), std::nullopt);
    EXPECT_EQ(log.changed_since("games", {5002 - 4096, gaps})->size(), 4096u);
    EXPECT_EQ(log.changed_since("games", {5003, gaps}), std::nullopt);

    // Every connection's log is its own.
    auto other = open(dir / "other.sqlite3");
    ASSERT_TRUE(other);
    // The connection's identity lets a reader notice that its marks belong to another log, whose
    // counts could happen to look the same.
    EXPECT_NE(other->changes().connection(), log.connection());
    EXPECT_EQ(other->changes().count("games"), 0u);
}

// A reader of kept snapshot rows (here each row's text), with the texts it
// had to read on its last update.
struct TextReader {
    KeptSnapshotRows<std::string> rows;

    // Brings the rows up to date as every reader does (the list, then the
    // rows not kept); gives the texts read anew.
    Result<std::vector<std::string>> try_update(Connection& db) {
        // Refreshing comes first because it settles the list and which kept rows still hold;
        // missing() then names the rows to fetch. If it fails, nothing is read and the error goes
        // to the caller.
        if (auto refreshed = rows.refresh(db); !refreshed) {
            return fail(refreshed.error());
        }
        std::vector<std::string> read;
        // The ids to read are settled before the reading starts, because the callback adds to the
        // kept rows while the read is still going through them.
        const auto missing = rows.missing();
        auto done = each_snapshot_text_at(db, missing, [&](std::int64_t rowid, std::string_view text) -> Result<bool> {
            read.emplace_back(text);
            // The text arrives as a view, so both the list of texts read and the kept row store
            // strings of their own and do not depend on how long the view stays valid.
            rows.keep(rowid, std::string(text));
            return true;
        });
        if (!done) {
            return fail(done.error());
        }
        return read;
    }
    // For tests that expect success: an error is recorded as a failure and gives an empty list. A
    // test that expects a refusal has to call try_update instead.
    std::vector<std::string> update(Connection& db) {
        auto read = try_update(db);
        EXPECT_TRUE(read) << read.error().user_text();
        return read.value_or(std::vector<std::string>{});
    }
    // The kept texts in list order.
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        // A listed row without a kept text appears as a marker, so the comparison fails visibly
        // instead of following a null pointer.
        for (const auto rowid : rows.order()) out.push_back(rows.find(rowid) ? *rows.find(rowid) : "(not kept)");
        return out;
    }
};

TEST(Database, KeptSnapshotRowsReadOnlyTheRowsChangedSince) {
    TempDir dir;
    // Two connections to one file, as another program could hold one (the
    // engine's own connection keeps the file to itself).
    const auto connect = [&] {
        // The plain SQLite call leaves out the store's exclusive locking, which would shut the
        // second connection out. It also creates no schema, so the snapshots table is made by hand
        // below.
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open((dir / "shared.sqlite3").c_str(), &raw), SQLITE_OK);
        return Connection(raw);
    };
    Connection db = connect();
    Connection other = connect();
    ASSERT_TRUE(db.execute_script("CREATE TABLE snapshots (id TEXT PRIMARY KEY, game_id TEXT NOT NULL, "
                                  "created_at TEXT NOT NULL, data TEXT NOT NULL);"
                                  "INSERT INTO snapshots VALUES ('a','g','10:00','a'),('b','g','11:00','b'),"
                                  "('c','g','11:00','c');"));
    TextReader reader;

    // One change after the other; the texts read anew and the list after.
    struct Case {
        const char* what;
        Connection* by;
        const char* sql;
        std::vector<std::string> read;
        std::vector<std::string> listed;
    };
    // The list runs newest first, with equal times in row id order: b has id 2, c has 3, a has 1.
    // Rewriting b gives it id 4, which moves it behind c. After all rows are deleted, the new row
    // gets id 1 again, the id a had before, so its text must be read anew even though the id is
    // familiar.
    const Case cases[] = {
        {"the first update reads every row", nullptr, nullptr, {"b", "c", "a"}, {"b", "c", "a"}},
        {"nothing changed", nullptr, nullptr, {}, {"b", "c", "a"}},
        {"a row rewritten gets a new row id, after rows of the same time", &db,
         "INSERT OR REPLACE INTO snapshots VALUES ('b','g','11:00','b2')", {"b2"}, {"c", "b2", "a"}},
        {"a row changed in place", &db, "UPDATE snapshots SET data='a2' WHERE id='a'", {"a2"}, {"c", "b2", "a2"}},
        {"a row deleted", &db, "DELETE FROM snapshots WHERE id='c'", {}, {"b2", "a2"}},
        {"rows deleted and the deletion rolled back", &db, "BEGIN; DELETE FROM snapshots WHERE id<>''; ROLLBACK;",
         {"b2", "a2"}, {"b2", "a2"}},
        {"every row deleted at once, then one put back", &db,
         "DELETE FROM snapshots; INSERT INTO snapshots VALUES ('a','g','10:00','a2')", {"a2"}, {"a2"}},
        {"a newer row", &db, "INSERT INTO snapshots VALUES ('d','g','12:00','d')", {"d"}, {"d", "a2"}},
        {"another connection's commit: every row again", &other, "UPDATE snapshots SET data='a3' WHERE id='a'",
         {"d", "a3"}, {"d", "a3"}},
        {"nothing changed since", nullptr, nullptr, {}, {"d", "a3"}},
    };
    for (const Case& c : cases) {
        if (c.sql != nullptr) {
            ASSERT_TRUE(c.by->execute_script(c.sql)) << c.what;
        }
        EXPECT_EQ(reader.update(db), c.read) << c.what;
        EXPECT_EQ(reader.listed(), c.listed) << c.what;
    }

    // Kept rows are of one connection: another connection's reader starts
    // over.
    EXPECT_EQ(reader.update(other), (std::vector<std::string>{"d", "a3"}));
}

// A library of one game whose history holds three snapshots of a few save
// files, written as the engine writes them; `history` newest last.
struct SmallHistory {
    // Members are destroyed in reverse order, so the connection declared after the folder is
    // closed before the folder object goes.
    TempDir dir;
    Connection db;
    Game game = make_game("5f0c2d7e-8a41-4b7e-9c1d-3e2f6a9b0c11", "/home/player/.local/share/Hades/Saves", "Hades");
    std::vector<Snapshot> history;

    // GoogleTest's fatal assertions return from the function and cannot be used in a constructor,
    // so the checks here are the non-fatal kind.
    SmallHistory() {
        auto opened = open(dir / "library.sqlite3");
        EXPECT_TRUE(opened) << opened.error().user_text();
        db = std::move(*opened);
        // The member `game` hides the function of the same name inside this struct, so the call
        // has to name the namespace.
        EXPECT_TRUE(database::game(db, game));
        const char* ids[] = {"9d2e4c1a-0b3f-4e6d-8a7c-1f2e3d4c5b6a", "2a7f9e3c-5d1b-4c8e-9f0a-6b5c4d3e2f1a",
                             "c4b3a291-8f7e-4d6c-a5b4-3c2d1e0f9a8b"};
        for (int i = 0; i < 3; ++i) {
            Snapshot s = make_snapshot(ids[i], game.id, "2026-03-01T21:1" + std::to_string(i) + ":05.120+00:00",
                                       {"Profile1.sav", "Profile1_Temp.sav", "Profile1.bak", "settings.ini"},
                                       game.path);
            // Each snapshot gives a different file a new size, 24576, 32768 and 40960 bytes in
            // turn, so the three stored texts differ in their files too. The index stays within
            // the four files named above.
            s.files[i].size = 8192 * (i + 3);
            EXPECT_TRUE(snapshot(db, s));
            history.push_back(std::move(s));
        }
    }
    // The stored texts in list order.
    std::vector<std::string> stored() { return column(db, "SELECT data FROM snapshots ORDER BY created_at DESC, rowid"); }
};

TEST(Database, KeptSnapshotRowsAreOnlyCommittedOnes) {
    // A unit that rewrites a snapshot row, with a reader's update inside
    // it; afterwards the reader shows the rows as stored.
    struct Case {
        const char* what;
        bool commit;
        std::vector<std::string> read_after;  // labels of the rows read anew
    };
    // After a rollback the three rows kept earlier still match the database, so nothing is read
    // again. After a commit only the rewritten snapshot is read, and its label shows which one it
    // was.
    const Case cases[] = {
        {"the unit rolled back", false, {}},
        {"the unit committed", true, {"Before the final boss"}},
    };
    for (const Case& c : cases) {
        SmallHistory lib;
        TextReader reader;
        EXPECT_EQ(reader.update(lib.db).size(), 3u) << c.what;
        {
            auto unit = Transaction::begin(lib.db);
            ASSERT_TRUE(unit) << c.what;
            // The copy keeps the id of the middle snapshot, so writing it replaces that row
            // instead of adding a fourth.
            Snapshot labelled = lib.history[1];
            labelled.label = "Before the final boss";
            labelled.favorite = true;
            ASSERT_TRUE(snapshot(lib.db, labelled)) << c.what;
            // Its rows could still be rolled back: nothing is kept of them.
            auto inside = reader.try_update(lib.db);
            EXPECT_FALSE(inside) << c.what;
            if (!inside) {
                EXPECT_EQ(inside.error().message(),
                          "Kept snapshot rows are not brought up to date inside a transaction");
            }
            // Without the commit the unit ends with this block and is rolled back, so one body
            // serves both cases.
            if (c.commit) {
                ASSERT_TRUE(unit->commit()) << c.what;
            }
        }
        std::vector<std::string> labels;
        for (const std::string& text : reader.update(lib.db)) {
            auto read = snapshot_from_text(text);
            ASSERT_TRUE(read) << c.what;
            labels.push_back(read->label);
        }
        EXPECT_EQ(labels, c.read_after) << c.what;
        // Reading few rows is not enough: the list must also equal the stored texts in order,
        // which would expose a stale or uncommitted text that was still kept.
        EXPECT_EQ(reader.listed(), lib.stored()) << c.what;
    }
}

TEST(Database, AFailedInsertHidesNoUnreportedDeletion) {
    // SQLite reports neither the rows of a "DELETE" without a condition nor
    // counts the rows of a statement that failed, though it reported them:
    // here a games insert of four rows fails on its last, a game already
    // stored, after three were reported, as many as the snapshot rows the
    // deletion removes.
    struct Case {
        const char* what;
        bool delete_first;
        bool in_one_unit;
    };
    const Case cases[] = {
        {"the deletion, then the failed insert", true, false},
        {"the failed insert, then the deletion", false, false},
        {"both in one unit", false, true},
    };
    for (const Case& c : cases) {
        SmallHistory lib;
        TextReader reader;
        EXPECT_EQ(reader.update(lib.db).size(), 3u) << c.what;
        const Game others[] = {make_game("e1d2c3b4-a5f6-4789-8a9b-0c1d2e3f4a5b", "/home/player/Games/Celeste/Saves",
                                         "Celeste"),
                               make_game("0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d",
                                         "/home/player/.local/share/Terraria/Players", "Terraria"),
                               make_game("7c6b5a49-3827-4165-b0a1-f2e3d4c5b6a7",
                                         "/home/player/.config/StardewValley/Saves", "Stardew Valley")};
        const std::string texts[] = {to_text(others[0]), to_text(others[1]), to_text(others[2]), to_text(lib.game)};
        // A fatal assertion inside this lambda leaves only the lambda, and the test carries on.
        // The insert has no OR REPLACE, so the last pair, the game already stored, makes the whole
        // statement fail.
        const auto insert = [&] {
            auto inserted = lib.db.execute("INSERT INTO games VALUES (?1,?2),(?3,?4),(?5,?6),(?7,?8)",
                                           {others[0].id, texts[0], others[1].id, texts[1], others[2].id, texts[2],
                                            lib.game.id, texts[3]});
            ASSERT_FALSE(inserted) << c.what;
            EXPECT_EQ(inserted.error().message(), "UNIQUE constraint failed: games.id") << c.what;
        };
        const auto remove_all = [&] { ASSERT_TRUE(lib.db.execute("DELETE FROM snapshots")) << c.what; };
        // Held in an optional outside the condition so that the unit, when there is one, stays
        // open across both statements below.
        std::optional<Transaction> unit;
        if (c.in_one_unit) {
            auto begun = Transaction::begin(lib.db);
            ASSERT_TRUE(begun) << c.what;
            unit.emplace(std::move(*begun));
        }
        if (c.delete_first) {
            remove_all();
            insert();
        } else {
            insert();
            remove_all();
        }
        if (unit) {
            // A broken constraint undoes just the failing statement and leaves the transaction
            // open, so the unit can still commit the deletion.
            ASSERT_TRUE(unit->commit()) << c.what;
        }
        // The three new games are gone although they were reported as inserted, so a report alone
        // does not prove that a row exists.
        EXPECT_EQ(column(lib.db, "SELECT id FROM games"), std::vector<std::string>{lib.game.id}) << c.what;
        EXPECT_EQ(reader.update(lib.db), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(reader.listed(), std::vector<std::string>{}) << c.what;
    }
}

TEST(Database, RestoreJournalRows) {
    TempDir dir;
    auto db = open(dir / "library.sqlite3");
    ASSERT_TRUE(db);
    ASSERT_TRUE(add_journal_row(*db, "g1", "/saves/.kestrove-recovery-1"));
    ASSERT_TRUE(add_journal_row(*db, "g2", "/other/.kestrove-recovery-2"));
    // A game can have one open journal row at a time. The second is refused rather than replacing
    // the first, so the path of the first backup is still there, as checked below.
    auto twice = add_journal_row(*db, "g1", "/saves/.kestrove-recovery-3");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message().find("UNIQUE constraint failed"), std::string::npos);
    auto rows = journal(*db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].game_id, "g1");
    EXPECT_EQ((*rows)[0].backup, "/saves/.kestrove-recovery-1");
    ASSERT_TRUE(delete_journal_row(*db, "g1"));
    rows = journal(*db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].game_id, "g2");

    // A column that is not text fails the read.
    ASSERT_TRUE(db->execute("INSERT INTO restores VALUES ('g3', X'2F78')"));
    auto bad = journal(*db);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid column type Blob at index: 1, name: backup");
}

}  // namespace
}  // namespace kestrove::database
