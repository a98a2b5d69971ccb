/*
 * Exercises the engine against a real SQLite database and lock file in temporary folders: opening,
 * queries, updates, the derived library view and the choice of a panic target. Apart from the
 * opening tests and one about an odd folder name, the tests work on a Library, put records in
 * through the database layer and then ask the engine about them. Raw SQL adds what the typed
 * helpers are not meant to write, such as unreadable rows and a failing trigger. Many checks
 * compare exact messages and list order, so a reworded error or a changed order of writes shows up
 * here.
 */
#include "core/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/library.hpp"
#include "core/tests/support/records_fixtures.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::make_game;
using testing::make_snapshot;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Has to match the engine's text character for character. The view test expects it for games with
// no snapshot that counts as saved files.
const std::string kNoFiles =
    "No save files backed up. Choose the folder containing the game's existing save files. Empty checkpoints "
    "cannot restore progress.";

// Keeps the list order, so one comparison with the result checks both which games are present and
// where they stand.
std::vector<std::string> ids(const std::vector<Game>& games) {
    std::vector<std::string> out;
    for (const auto& g : games) out.push_back(g.id);
    return out;
}

// An open engine on a fresh data folder inside a temporary folder.
struct Library {
    // Must stay declared before the engine: the engine's initializer uses it, and members are
    // destroyed in reverse order, so the engine lets go of its files before this destructor runs.
    TempDir dir;
    Engine engine = testing::open_engine(dir / "data");

    // A failed ASSERT leaves only this function, not the calling test. The failure is still
    // recorded, but the test runs on without the row.
    void put(const Game& g) { ASSERT_TRUE(database::game(engine.db(), g)); }
    void put(const Snapshot& s) { ASSERT_TRUE(database::snapshot(engine.db(), s)); }
};

// Opens through a symbolic link and two folders that do not exist yet, so the engine has to create
// the missing part and also resolve the link.
TEST(EngineOpen, CreatesTheFolderLockAndDatabaseAtTheCanonicalPath) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto engine = Engine::open(dir / "link" / "deeper" / "data");
    ASSERT_TRUE(engine) << engine.error().user_text();
    // The temporary folder may itself lie behind a link, so the expected path starts from the
    // canonical form of the real folder rather than from its plain name.
    const fs::path expected = fs::canonical(dir / "real") / "deeper" / "data";
    EXPECT_EQ(engine->data_dir(), expected);
    EXPECT_TRUE(fs::is_regular_file(expected / "engine.lock"));
    EXPECT_EQ(fs::file_size(expected / "engine.lock"), 0u);
    EXPECT_TRUE(fs::is_regular_file(expected / "library.sqlite3"));
    // The blob folder is not part of opening; a fresh library has only its lock and database to
    // show.
    EXPECT_FALSE(fs::exists(expected / "blobs"));
}

TEST(EngineOpen, ASecondOpenFailsWhileTheFirstLives) {
    TempDir dir;
    {
        auto first = Engine::open(dir / "data");
        ASSERT_TRUE(first);
        // The lock has to refuse a second open inside the same process too, so it cannot rely on a
        // lock that belongs to the process as a whole.
        auto second = Engine::open(dir / "data");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "This snapshot library is already open in another Kestrove process");
        ASSERT_NE(second.error().cause(), nullptr);
        // The system's wording differs between platforms, so the expected text is asked of the
        // standard library instead of being written out.
        EXPECT_EQ(second.error().cause()->message(), std::make_error_code(std::errc::operation_would_block).message());

        // Another process is kept out just the same.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto other = Engine::open(dir / "data");
            // The exit code is inverted: 0 means the open was refused, as wanted. Using _exit
            // skips destructors and exit handlers, so the child cannot clean up the temporary
            // folder or the engine it inherited from the parent.
            _exit(other ? 1 : 0);
        }
        int status = 0;
        // Waiting also makes sure the child is gone before the reopen below. It holds inherited
        // copies of the parent's descriptors, and a flock lock can live on through such a copy.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The inner scope has destroyed the first engine, and that alone must free the library for a
    // new open.
    EXPECT_TRUE(Engine::open(dir / "data"));
}

TEST(EngineOpen, Failures) {
    TempDir dir;
    // A plain file stands where a folder is needed, first as the data folder itself and then as
    // its parent. Both fail at the same step with the same message.
    write_file(dir / "file", "x");
    auto on_file = Engine::open(dir / "file");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().message(), "Cannot create snapshot storage directory");
    ASSERT_NE(on_file.error().cause(), nullptr);

    auto below_file = Engine::open(dir / "file" / "data");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().message(), "Cannot create snapshot storage directory");

    // A database that cannot be opened fails the open and releases the lock.
    write_file(dir / "bad" / "library.sqlite3", std::string(4096, 'x'));
    // The file is a full 4096 bytes without a SQLite header, so SQLite rejects it, and its own
    // wording becomes the top message with no engine text around it.
    auto bad = Engine::open(dir / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "file is not a database");
    // Opened without O_CREAT, so success also shows that the failed open had already made the lock
    // file before it reached the database.
    int fd = ::open((dir / "bad" / "engine.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A new descriptor conflicts with any lock still held through another one. With LOCK_NB a
    // leaked lock gives -1 at once instead of hanging the test.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(EngineOpen, KeepsTheContentOfAnExistingLockFile) {
    TempDir dir;
    // The lock file is only something to lock. Opening must neither truncate it nor write to it,
    // even when it already holds text.
    write_file(dir / "data" / "engine.lock", "left by hand");
    {
        auto engine = Engine::open(dir / "data");
        ASSERT_TRUE(engine);
    }
    EXPECT_EQ(read_file(dir / "data" / "engine.lock"), "left by hand");
}

TEST(EngineQueries, ListOrdersAndLookups) {
    Library lib;
    lib.put(make_game("g1", "/a"));
    lib.put(make_game("g2", "/b"));
    // The times differ only in their fraction and are written out of order, so row order cannot
    // pass for time order. Text order agrees with time order here: '+' sorts before '.', and ".25"
    // before ".5".
    lib.put(make_snapshot("s-old", "g1", "2026-01-01T10:00:00+00:00"));
    lib.put(make_snapshot("s-new", "g2", "2026-01-01T10:00:00.5+00:00"));
    lib.put(make_snapshot("s-mid", "g1", "2026-01-01T10:00:00.25+00:00"));

    auto snapshots = lib.engine.snapshots();
    ASSERT_TRUE(snapshots);
    std::vector<std::string> order;
    for (const auto& s : *snapshots) order.push_back(s.id);
    EXPECT_EQ(order, (std::vector<std::string>{"s-new", "s-mid", "s-old"}));

    // Writing a game moves it to the end of the list.
    ASSERT_TRUE(lib.engine.set_retention("g1", "7d"));
    auto games = lib.engine.games();
    ASSERT_TRUE(games);
    EXPECT_EQ(ids(*games), (std::vector<std::string>{"g2", "g1"}));
    EXPECT_EQ(games->back().retention, "7d");

    auto found = lib.engine.snapshot("s-mid");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->game_id, "g1");
    struct Missing {
        std::string id;
        bool game;
    };
    // Ids match exactly: another letter case, a mere prefix and an empty id must all miss.
    for (const auto& m : {Missing{"S-MID", false}, Missing{"s-mi", false}, Missing{"G1", true}, Missing{"", true}}) {
        if (m.game) {
            auto g = lib.engine.game(m.id);
            ASSERT_FALSE(g);
            EXPECT_EQ(g.error().message(), "Game not found");
            // A missing record is a plain answer and not a failed operation, so there is no
            // underlying cause to report.
            EXPECT_EQ(g.error().cause(), nullptr);
        } else {
            auto s = lib.engine.snapshot(m.id);
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), "Snapshot not found");
        }
    }
}

TEST(EngineQueries, AnUnreadableRowFailsTheWholeList) {
    Library lib;
    lib.put(make_game("g1", "/a"));
    // The data is valid JSON but has only an id, so it gets past the parser and fails on the first
    // required field that is absent.
    ASSERT_TRUE(lib.engine.db().execute("INSERT INTO games VALUES ('g2','{\"id\":\"g2\"}')"));
    auto games = lib.engine.games();
    ASSERT_FALSE(games);
    // The 15 characters end just after the opening backquote, which leaves open which missing
    // field is named first.
    EXPECT_EQ(games.error().message().substr(0, 15), "missing field `");
    // A game lookup fails on another game's unreadable row, with the same error as the list.
    // Snapshot lookups behave differently, as the next test shows.
    auto game = lib.engine.game("g1");
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error().message(), games.error().message());
    EXPECT_FALSE(lib.engine.library());
}

TEST(EngineQueries, LookupsReadTheirOwnRowsWhileWholeListsFailOnTheFirstUnreadableRow) {
    Library lib;
    lib.put(make_game("g1", "/a"));
    // The file counts differ, one against two, so a lookup that returned the wrong row would be
    // noticed.
    lib.put(make_snapshot("s-old", "g1", "2026-01-01T10:00:00+00:00", {"a"}));
    lib.put(make_snapshot("s-new", "g1", "2026-01-02T10:00:00+00:00", {"a", "b"}));
    // Two rows that cannot be read, of another game, both newer than g1's:
    // the newer one is the first met in list order.
    ASSERT_TRUE(lib.engine.db().execute(
        "INSERT INTO snapshots VALUES ('bad-new','g2','2026-01-04T00:00:00+00:00','{\"id\":7}')"));
    ASSERT_TRUE(lib.engine.db().execute(
        "INSERT INTO snapshots VALUES ('bad-old','g2','2026-01-03T00:00:00+00:00','{\"id\":\"bad-old\"}')"));
    // An unreadable settings row comes after the snapshots' error.
    ASSERT_TRUE(lib.engine.db().execute("INSERT INTO settings VALUES ('global','{\"debounceMs\":-1}')"));

    // In {"id":7} the 7 is the seventh character, hence column 7. This is the error of bad-new,
    // the newest row.
    const std::string first_error = "invalid type: integer `7`, expected a string at line 1 column 7";
    auto all = lib.engine.snapshots();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), first_error);
    int visited = 0;
    auto each = lib.engine.each_snapshot([&](Snapshot&) -> Status {
        ++visited;
        return {};
    });
    ASSERT_FALSE(each);
    EXPECT_EQ(each.error().message(), first_error);
    // The unreadable row is the newest and the walk goes newest first, so it stops before the
    // callback has seen a readable snapshot.
    EXPECT_EQ(visited, 0);
    auto view = lib.engine.library();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message(), first_error);

    // One snapshot by id, or a game's newest, reads that row alone.
    auto one = lib.engine.snapshot("s-old");
    ASSERT_TRUE(one) << one.error().user_text();
    EXPECT_EQ(one->files.size(), 1u);
    auto latest = lib.engine.latest_snapshot("g1");
    ASSERT_TRUE(latest) << latest.error().user_text();
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->id, "s-new");
    // A game without snapshots, even an unknown one, gives success with an empty optional. Callers
    // must check both levels before using the value.
    auto none = lib.engine.latest_snapshot("no-such-game");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The unreadable row itself fails with its own error.
    auto bad = lib.engine.snapshot("bad-old");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().substr(0, 15), "missing field `");
    // The newest row of g2 is bad-new, so its type error is reported and not the missing field of
    // bad-old. There is no falling back to an older row.
    auto bad_latest = lib.engine.latest_snapshot("g2");
    ASSERT_FALSE(bad_latest);
    EXPECT_EQ(bad_latest.error().message(), first_error);

    // With the snapshot rows readable, the settings row's error shows.
    ASSERT_TRUE(lib.engine.db().execute("DELETE FROM snapshots WHERE game_id='g2'"));
    // Only the settings row is unreadable now. Its error was hidden before because the view
    // reports a snapshot error ahead of a settings error.
    view = lib.engine.library();
    ASSERT_FALSE(view);
    EXPECT_TRUE(view.error().message().starts_with("invalid value: integer `-1`, expected u64"))
        << view.error().message();
}

// What `newest_snapshot_time` gives, as one text.
std::string newest_time(Engine& engine) {
    auto time = engine.newest_snapshot_time();
    if (!time) return "error: " + time.error().message();
    return time->value_or("none");
}

// The answer must follow the rows as they are now. An unreadable row makes it an error even when
// that row is far older than the newest one, so looking at the top row alone is not enough.
TEST(EngineQueries, NewestSnapshotTimeSeesEveryChangeOfTheRowsItRead) {
    Library lib;
    EXPECT_EQ(newest_time(lib.engine), "none");
    lib.put(make_game("g1", "/a"));
    const Snapshot older = make_snapshot("s1", "g1", "2026-01-01T10:00:00+00:00", {"a"});
    const Snapshot newer = make_snapshot("s2", "g1", "2026-01-02T10:00:00.5+00:00", {"a", "b"});
    lib.put(older);
    lib.put(newer);
    const std::string newest = "2026-01-02T10:00:00.5+00:00";
    EXPECT_EQ(newest_time(lib.engine), newest);

    // Each change, made after the rows were read once, then undone.
    struct Case {
        const char* what;
        const char* change;
        // Needed only where the change adds a row under a new id. Changes to s1 and s2 are
        // repaired by writing both snapshots again.
        const char* undo;
        const char* after;  // "error" for any reading error
    };
    const Case cases[] = {
        {"an unreadable old row added",
         "INSERT INTO snapshots VALUES ('bad','g1','2000-01-01T00:00:00+00:00','{\"id\":7}')",
         "DELETE FROM snapshots WHERE id='bad'", "error"},
        {"a row already read changed in place", "UPDATE snapshots SET data='{}' WHERE id='s1'", nullptr, "error"},
        {"the newest row replaced by an unreadable one",
         "INSERT OR REPLACE INTO snapshots VALUES ('s2','g1','2026-01-02T10:00:00.5+00:00','[')", nullptr, "error"},
        {"the newest row deleted", "DELETE FROM snapshots WHERE id='s2'", nullptr, "2026-01-01T10:00:00+00:00"},
        {"every row deleted", "DELETE FROM snapshots", nullptr, "none"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(lib.engine.db().execute(c.change)) << c.what;
        // This reading follows an earlier good one, so a remembered result that missed the change
        // would show here as the old time.
        const std::string got = newest_time(lib.engine);
        if (std::string_view(c.after) == "error") {
            EXPECT_TRUE(got.starts_with("error: ")) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.after) << c.what;
        }
        if (c.undo != nullptr) {
            ASSERT_TRUE(lib.engine.db().execute(c.undo)) << c.what;
        }
        // Restores both rows whether they were altered, replaced or deleted, so each case starts
        // from the same state. The check after it shows that an earlier error or empty answer does
        // not stick.
        lib.put(older);
        lib.put(newer);
        EXPECT_EQ(newest_time(lib.engine), newest) << c.what;
    }

    // No other connection can write while the engine holds the library
    // (it keeps the database locked), so only the engine's own writes count.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((lib.engine.data_dir() / "library.sqlite3").c_str(), &other), SQLITE_OK);
    // A new connection has no busy handler by default, so the write is refused at once and the
    // test does not wait.
    EXPECT_EQ(sqlite3_exec(other, "UPDATE snapshots SET data='{}' WHERE id='s1'", nullptr, nullptr, nullptr),
              SQLITE_BUSY);
    sqlite3_close(other);
    EXPECT_EQ(newest_time(lib.engine), newest);
}

TEST(EngineQueries, TheLatestSnapshotOfEachGameAcrossALongHistory) {
    Library lib;
    // Three games whose snapshots interleave over 90 rows, written in a
    // scrambled order, with time texts of 0, 3, 6 and 9 fraction digits.
    const char* fractions[] = {"", ".5", ".250", ".125500", ".000000001"};
    std::vector<Snapshot> written;
    for (int i = 0; i < 90; ++i) {
        // 37 and 90 share no factor, so n takes each value from 0 to 89 once: 0, 37, 74, 21 and so
        // on.
        const int n = (i * 37) % 90;
        char when[64];
        // n counts hours from the first of the month. For n = 37 that is day 2, 13:00, with
        // fraction ".250". No two rows share an hour, so the fraction changes the length of the
        // text but never decides the order.
        std::snprintf(when, sizeof when, "2026-02-%02dT%02d:00:00%s+00:00", 1 + n / 24, n % 24,
                      fractions[n % std::size(fractions)]);
        // Appended rather than "s" + std::to_string(n): GCC 12 at -O3 takes a
        // literal put in front of a temporary string for an overlapping copy
        // (-Wrestrict).
        const std::string id = std::string("s").append(std::to_string(n));
        // Neighbouring hours belong to different games, so each game's 30 snapshots are spread
        // through the whole list.
        const std::string game = std::string("g").append(std::to_string(n % 3));
        written.push_back(make_snapshot(id, game, when, {"a"}));
        lib.put(written.back());
    }
    auto all = lib.engine.snapshots();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 90u);
    for (std::size_t i = 1; i < all->size(); ++i) {
        EXPECT_GE((*all)[i - 1].created_at, (*all)[i].created_at);
    }
    for (const char* game : {"g0", "g1", "g2"}) {
        const Snapshot* expected = nullptr;
        for (const auto& s : *all) {
            if (s.game_id == game) {
                // The list runs newest first, so the first match is the game's newest. The single
                // lookup must return that same record in full, not just the same id.
                expected = &s;
                break;
            }
        }
        ASSERT_NE(expected, nullptr);
        auto latest = lib.engine.latest_snapshot(game);
        ASSERT_TRUE(latest && latest->has_value());
        EXPECT_EQ(**latest, *expected) << game;
    }
}

// Snapshots whose creation time texts are equal (an import can make them)
// come in the order of their rows, the row written last last: in the whole
// list, and so as each game's newest, which is the game's first in that list.
TEST(EngineQueries, EqualCreationTimesKeepTheRowOrderInEveryQuery) {
    Library lib;
    const std::string t = "2026-03-01T12:00:00+00:00";
    // Five snapshots share one time and s4 is a second later. Games alternate between the rows, so
    // neither the game nor the id can stand in for the row order.
    lib.put(make_snapshot("s1", "gB", t, {"a"}));
    lib.put(make_snapshot("s2", "gA", t, {"a"}));
    lib.put(make_snapshot("s3", "gB", t, {"a"}));
    lib.put(make_snapshot("s4", "gA", "2026-03-01T12:00:01+00:00", {"a"}));
    lib.put(make_snapshot("s5", "gA", t, {"a"}));
    lib.put(make_snapshot("s6", "gC", t, {"a"}));

    // These lambdas return values, so they use EXPECT; a failing ASSERT returns void and would not
    // compile here. After a failure they go on with an empty list or string.
    auto order = [&] {
        std::vector<std::string> out;
        auto all = lib.engine.snapshots();
        EXPECT_TRUE(all);
        for (const auto& s : all.value_or(std::vector<Snapshot>{})) out.push_back(s.id);
        return out;
    };
    auto latest = [&](const char* game) {
        auto found = lib.engine.latest_snapshot(game);
        EXPECT_TRUE(found && found->has_value()) << game;
        return found && found->has_value() ? (*found)->id : std::string();
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"s4", "s1", "s2", "s3", "s5", "s6"}));
    EXPECT_EQ(latest("gA"), "s4");
    // s1 and s3 are both gB's at the same time, and the earlier row wins.
    EXPECT_EQ(latest("gB"), "s1");
    EXPECT_EQ(latest("gC"), "s6");

    // Writing a row again moves it after the others of its time.
    ASSERT_TRUE(lib.engine.patch_snapshot("s1", "renamed", "", false, false));
    EXPECT_EQ(order(), (std::vector<std::string>{"s4", "s2", "s3", "s5", "s6", "s1"}));
    // The rename moved the row of s1 behind s3, so the newest snapshot of gB changes although no
    // creation time did.
    EXPECT_EQ(latest("gB"), "s3");
    ASSERT_TRUE(lib.engine.patch_snapshot("s4", "", "", true, false));
    // The row of s4 has been written again as well, yet it stays first: time decides, and row
    // order only breaks ties.
    EXPECT_EQ(order(), (std::vector<std::string>{"s4", "s2", "s3", "s5", "s6", "s1"}));
}

TEST(EngineUpdates, SetRetentionChecksThePolicyFirst) {
    Library lib;
    lib.put(make_game("g1", "/a"));
    struct Case {
        const char* game;
        const char* policy;
        const char* message;  // null: accepted
    };
    // An unknown game with a bad policy reports the policy, so that is checked before the game is
    // looked up. "Smart" fails for its capital letter alone.
    const Case cases[] = {
        {"nope", "90d", "Unknown retention policy"},
        {"g1", "Smart", "Unknown retention policy"},
        {"nope", "smart", "Game not found"},
        {"g1", "unlimited", nullptr},
    };
    for (const auto& c : cases) {
        auto set = lib.engine.set_retention(c.game, c.policy);
        if (c.message == nullptr) {
            EXPECT_TRUE(set);
        } else {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error().message(), c.message);
        }
    }
    EXPECT_EQ(lib.engine.game("g1")->retention, "unlimited");
}

TEST(EngineUpdates, RecordErrorNeverFails) {
    Library lib;
    lib.put(make_game("g1", "/a"));
    lib.put(make_game("g2", "/b"));
    lib.engine.record_error("unknown", "ignored");
    auto games = lib.engine.games();
    ASSERT_TRUE(games);
    // Writing a game moves it to the end, so the unchanged order shows that the unknown id caused
    // no rewrite of either row.
    EXPECT_EQ(ids(*games), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ((*games)[0].error, std::nullopt);

    lib.engine.record_error("g1", "Watch failed: gone");
    auto g1 = lib.engine.game("g1");
    ASSERT_TRUE(g1);
    EXPECT_EQ(g1->error, "Watch failed: gone");

    // A failing write is swallowed too.
    ASSERT_TRUE(lib.engine.db().execute("CREATE TRIGGER no_writes BEFORE INSERT ON games BEGIN "
                                        "SELECT RAISE(FAIL, 'read only'); END"));
    // The trigger stops INSERT on games, which is how the game row gets written. The call returns
    // nothing, so the loss can be seen only by reading the game back.
    lib.engine.record_error("g2", "lost");
    EXPECT_EQ(lib.engine.game("g2")->error, std::nullopt);
}

TEST(EngineUpdates, PatchSnapshotReplacesOnlyTheUserFields) {
    Library lib;
    auto safety = make_snapshot("s1", "g1", "2026-01-01T10:00:00+00:00", {"a.sav"}, "/a", "safety");
    safety.label = "Before restore";
    lib.put(safety);
    ASSERT_TRUE(lib.engine.patch_snapshot("s1", "Mine \"quoted\"\n", "notes", true, false));
    auto patched = lib.engine.snapshot("s1");
    ASSERT_TRUE(patched);
    // Starts as a copy of the stored record, so a change to anything beyond the four fields set
    // below fails the comparison.
    auto expected = safety;
    // The quotes and the newline must survive being escaped into the stored JSON and read back.
    expected.label = "Mine \"quoted\"\n";
    expected.notes = "notes";
    expected.favorite = true;
    expected.is_protected = false;
    EXPECT_EQ(*patched, expected);

    auto missing = lib.engine.patch_snapshot("s2", "", "", false, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Snapshot not found");
}

TEST(EngineUpdates, SaveSettingsChecksBeforeWriting) {
    Library lib;
    Settings good;
    good.compression_level = 19;
    good.debounce_ms = 500;
    good.default_retention = "smart";
    // Saving does not check that this game exists; a dangling id is reported only when a panic
    // target is asked for.
    good.panic_game_id = "no such game";
    ASSERT_TRUE(lib.engine.save_settings(good));

    struct Case {
        std::int32_t level;
        std::uint64_t debounce;
        const char* retention;
        const char* message;
    };
    // Level 3 with 2000 ms passes the range check in the last row, so the first two rows fail on 0
    // and on 30001 alone.
    const Case cases[] = {
        {0, 2000, "100", "Invalid compression level or debounce interval"},
        {3, 30001, "100", "Invalid compression level or debounce interval"},
        {3, 2000, "90d", "Unknown retention policy"},
    };
    for (const auto& c : cases) {
        Settings bad;
        bad.compression_level = c.level;
        bad.debounce_ms = c.debounce;
        bad.default_retention = c.retention;
        auto saved = lib.engine.save_settings(bad);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), c.message);
    }
    auto stored = database::settings(lib.engine.db());
    ASSERT_TRUE(stored);
    // The accepted settings are still there in full, so a refused save leaves no part of itself
    // behind.
    EXPECT_EQ(*stored, good);

    // A stored value out of range is read as it is, but cannot be saved.
    ASSERT_TRUE(lib.engine.db().execute("UPDATE settings SET data='{\"compressionLevel\":25}'"));
    // The stored JSON has a single field and still reads, so absent settings are filled in,
    // whereas an absent field makes a game row unreadable.
    auto odd = database::settings(lib.engine.db());
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->compression_level, 25);
    EXPECT_FALSE(lib.engine.save_settings(*odd));
}

TEST(EngineLibrary, DerivedErrorsShowOnlyInTheView) {
    Library lib;
    const fs::path saves = lib.dir / "saves";
    fs::create_directories(saves / "present");
    fs::create_directories(saves / "target");
    // A link to a folder counts as an available save folder. A link to nothing and a plain file do
    // not.
    fs::create_directory_symlink(saves / "target", saves / "linked");
    fs::create_directory_symlink(saves / "nowhere", saves / "dangling");
    write_file(saves / "a-file", "");
    auto p = [&](const char* name) { return (saves / name).string(); };

    struct Case {
        const char* id;
        std::string path;
        // The error kept in the game's row, as opposed to the one the view is expected to show.
        std::optional<std::string> stored;
        std::vector<Snapshot> snapshots;
        std::optional<std::string> shown;
    };
    const std::string when = "2026-01-01T10:00:00+00:00";
    // An unavailable folder outranks everything, then comes the lack of saved files, then the
    // stored error. A snapshot counts only if it belongs to the game, has files, and comes from
    // the current folder or has no source recorded. In "elsewhere", o1 has files from another
    // folder and o2 has the right folder but no files, so neither counts; in "null-source", n2
    // does.
    const std::vector<Case> cases = {
        {"missing", p("gone"), "stored problem", {make_snapshot("m1", "missing", when, {"a"})},
         "Save directory unavailable"},
        {"dangling", p("dangling"), std::nullopt, {make_snapshot("d1", "dangling", when, {"a"})},
         "Save directory unavailable"},
        {"file", p("a-file"), std::nullopt, {make_snapshot("f1", "file", when, {"a"})}, "Save directory unavailable"},
        {"linked", p("linked"), std::nullopt, {make_snapshot("l1", "linked", when, {"a"}, p("linked"))},
         std::nullopt},
        {"empty-only", p("present"), "stored", {make_snapshot("e1", "empty-only", when)}, kNoFiles},
        {"no-snapshots", p("present"), std::nullopt, {}, kNoFiles},
        {"elsewhere", p("present"), std::nullopt,
         {make_snapshot("o1", "elsewhere", when, {"a"}, p("old")),
          make_snapshot("o2", "elsewhere", when, {}, p("present"))},
         kNoFiles},
        {"null-source", p("present"), "stored problem",
         {make_snapshot("n1", "null-source", when, {"a"}, p("old")),
          make_snapshot("n2", "null-source", when, {"a"}, std::nullopt)},
         "stored problem"},
        {"other-games-files", p("present"), std::nullopt, {make_snapshot("x1", "someone-else", when, {"a"})}, kNoFiles},
    };
    for (const auto& c : cases) {
        auto g = make_game(c.id, c.path);
        g.error = c.stored;
        lib.put(g);
        for (const auto& s : c.snapshots) lib.put(s);
    }
    auto view = lib.engine.library();
    ASSERT_TRUE(view) << view.error().user_text();
    ASSERT_EQ(view->games.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Games are listed in the order they were written, so the view lines up with the table
        // index by index.
        EXPECT_EQ(view->games[i].id, cases[i].id);
        EXPECT_EQ(view->games[i].error, cases[i].shown) << cases[i].id;
    }
    // Nothing derived was stored.
    EXPECT_EQ(lib.engine.game("missing")->error, "stored problem");
    EXPECT_EQ(lib.engine.game("no-snapshots")->error, std::nullopt);

    // Once the folder is back, the stored error shows again.
    fs::create_directory(saves / "gone");
    view = lib.engine.library();
    ASSERT_TRUE(view);
    // The first game is "missing". Its folder exists now and m1 counts as saved files, so neither
    // derived error hides the stored one.
    EXPECT_EQ(view->games[0].error, "stored problem");
}

TEST(EngineLibrary, EmptyLibraryAndStorage) {
    Library lib;
    auto view = lib.engine.library();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->games.empty());
    EXPECT_TRUE(view->snapshots.empty());
    EXPECT_EQ(view->settings, Settings{});
    // The blob folder does not exist yet, which must count as zero bytes and not as an error.
    EXPECT_EQ(view->storage_bytes, 0u);
    EXPECT_EQ(view->storage_path, lib.engine.data_dir().string());

    // No snapshot refers to this file, yet its 42 bytes are counted: the size comes from what lies
    // under the blob folder, subfolders included, and the database is left out.
    write_file(lib.engine.data_dir() / "blobs" / "ab" / "x.zst", std::string(42, 'x'));
    Settings s;
    s.notifications = true;
    ASSERT_TRUE(lib.engine.save_settings(s));
    lib.put(make_snapshot("s1", "g", "2026-01-01T00:00:00+00:00"));
    lib.put(make_snapshot("s2", "g", "2026-01-02T00:00:00+00:00"));
    view = lib.engine.library();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->storage_bytes, 42u);
    EXPECT_EQ(view->settings, s);
    ASSERT_EQ(view->snapshots.size(), 2u);
    EXPECT_EQ(view->snapshots[0].id, "s2");
}

TEST(EngineLibrary, StoragePathReplacesInvalidUtf8) {
    TempDir dir;
    // The byte 0xFF can never occur in UTF-8, though Linux file names may contain it. The view's
    // path is text, so the byte turns into EF BF BD, the replacement character U+FFFD.
    auto engine = Engine::open(dir / "data\xff");
    ASSERT_TRUE(engine);
    auto view = engine->library();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->storage_path.ends_with("data\xEF\xBF\xBD"));
}

TEST(EnginePanicTarget, ChoosesByRunningThenNewestActivity) {
    struct G {
        const char* id;
        bool watching;
        std::optional<std::string> activity;
        bool running;
    };
    struct Case {
        const char* name;
        std::vector<G> games;
        std::optional<std::string> chosen;  // panicGameId
        const char* expected;               // id, or the error message
        bool ok;
    };
    const std::string ten = "2026-05-01T10:00:00+00:00";
    const std::string eleven = "2026-05-01T11:00:00+00:00";
    // Only watched games compete. A running one beats newer activity: B at ten wins over C at
    // eleven, and A wins with no activity at all. Otherwise the newest activity wins, none ranks
    // below any time, and ties go to the first in the list. A chosen game skips these rules, but
    // if it is gone the result is an error, not a fallback to W.
    const std::vector<Case> cases = {
        {"newest activity", {{"A", true, {}, false}, {"B", true, ten, false}, {"C", true, eleven, false}}, {}, "C", true},
        {"B running", {{"A", true, {}, false}, {"B", true, ten, true}, {"C", true, eleven, false}}, {}, "B", true},
        {"A running", {{"A", true, {}, true}, {"B", true, ten, false}, {"C", true, eleven, false}}, {}, "A", true},
        {"equal activity keeps list order", {{"X", true, ten, false}, {"Y", true, ten, false}}, {}, "X", true},
        {"both never active", {{"X", true, {}, false}, {"Y", true, {}, false}}, {}, "X", true},
        {"unwatched never chosen", {{"U", false, eleven, true}, {"W", true, ten, false}}, {}, "W", true},
        {"only game unwatched", {{"U", false, {}, false}}, {}, "Add a monitored game first", false},
        {"no games", {}, {}, "Add a monitored game first", false},
        {"chosen game even if unwatched", {{"U", false, {}, false}, {"W", true, eleven, true}}, "U", "U", true},
        {"chosen game missing", {{"W", true, eleven, true}}, "gone", "Game not found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own library, since games left over from an earlier case would
        // compete for the choice.
        Library lib;
        for (const auto& g : c.games) {
            auto game = make_game(g.id, "/saves");
            game.watching = g.watching;
            game.last_activity = g.activity;
            game.running = g.running;
            lib.put(game);
        }
        if (c.chosen) {
            Settings s;
            s.panic_game_id = c.chosen;
            ASSERT_TRUE(lib.engine.save_settings(s));
        }
        auto target = lib.engine.panic_target();
        if (c.ok) {
            ASSERT_TRUE(target) << target.error().user_text();
            EXPECT_EQ(target->id, c.expected);
        } else {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), c.expected);
        }
    }
}

}  // namespace
}  // namespace kestrove
