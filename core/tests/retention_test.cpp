/*
 * Checks which snapshots a retention policy gives up, first on plain lists and then on a test
 * library with a database and blob files. The list tests hand `select` snapshots ordered newest
 * first and compare the positions it returns, so an expected 4 means the fifth entry. The library
 * tests run `apply_retention` through the engine and look at the rows and blob files left behind.
 * Both halves use one fixed clock and mostly write times as ages in seconds before it, which puts
 * a case exactly on either side of a threshold.
 */
#include "core/retention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine.hpp"
#include "core/storage.hpp"
#include "core/tests/support/library.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::make_snapshot;
using testing::TestLibrary;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixed "now" of these tests: 2024-05-20T12:00:00Z.
constexpr std::int64_t kNow = 1716206400;

retention::Clock fixed_clock() {
    return [] { return Timestamp{kNow, 0}; };
}

// A negative `seconds` gives a time after the fixed now: ago(-100) lies 100 seconds in the future.
std::string ago(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
    // `nanoseconds` moves the time that much later than `seconds` ago.
    return format_time(Timestamp{kNow - seconds, nanoseconds});
}

// The default kind matters: manual, panic and safety snapshots are kept whatever the policy, so a
// snapshot that is meant to be dropped has to be automatic.
Snapshot snap(std::string created_at, std::string kind = "automatic") {
    Snapshot s = make_snapshot("g", std::move(created_at));
    s.kind = std::move(kind);
    return s;
}

std::vector<std::size_t> dropped(std::string_view policy, const std::vector<Snapshot>& newest_first) {
    auto result = retention::select(policy, newest_first, fixed_clock());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A failed `select` is recorded here, so the empty list returned afterwards
    // cannot let a test that expects no drops pass unnoticed.
    EXPECT_TRUE(result) << result.error().user_text();
    return result ? *result : std::vector<std::size_t>{};
}

TEST(Retention, ValidateAcceptsExactlyTheFivePolicies) {
    for (const char* policy : {"7d", "30d", "100", "smart", "unlimited"}) {
        EXPECT_TRUE(retention::validate(policy)) << policy;
    }
    // Matching is exact: case, surrounding blanks and the empty string all count as differences.
    for (const char* policy : {"7D", " 7d", "7d ", "", "Smart", "90d"}) {
        auto result = retention::validate(policy);
        ASSERT_FALSE(result) << policy;
        EXPECT_EQ(result.error().message(), "Unknown retention policy");
    }
}

TEST(Retention, AgeThresholds) {
    struct Case {
        const char* policy;
        std::int64_t kept_age;
        std::int64_t dropped_age;
    };
    // Seven days are 7 * 86400 = 604800 seconds and thirty are 2592000. An age equal to the limit
    // is already dropped, while one second less is kept.
    const Case cases[] = {{"7d", 604799, 604800}, {"30d", 2591999, 2592000}};
    for (const auto& c : cases) {
        std::vector<Snapshot> list = {
            snap(ago(0)),
            snap(ago(-100)),                   // in the future: negative age
            snap(ago(c.kept_age + 1, 100000000)),  // kept_age + 0.9 s: the fraction is dropped
            snap(ago(c.kept_age)),
            snap(ago(c.dropped_age)),
            snap(ago(c.dropped_age * 3)),
        };
        EXPECT_THAT(dropped(c.policy, list), ElementsAre(4, 5)) << c.policy;
    }
}

TEST(Retention, HundredKeepsTheHundredNewestOfEveryKind) {
    std::vector<Snapshot> all_automatic;
    for (int i = 0; i < 150; ++i) {
        all_automatic.push_back(snap(ago(i * 60)));
    }
    auto plain = dropped("100", all_automatic);
    // Fatal on purpose, since front() and back() on an empty vector are undefined.
    ASSERT_EQ(plain.size(), 50u);
    EXPECT_EQ(plain.front(), 100u);
    EXPECT_EQ(plain.back(), 149u);

    // Ten manual checkpoints among the newest hundred still count for
    // positions; an automatic favourite at position 120 stays.
    auto mixed = all_automatic;
    for (int i = 10; i < 20; ++i) {
        mixed[i].kind = "manual";
    }
    mixed[120].favorite = true;
    auto result = dropped("100", mixed);
    // Positions 100 to 149 give 50 candidates, less the favourite at 120. If the ten manual
    // snapshots did not take up places, the cut would move to position 110 and front() would show
    // it.
    EXPECT_EQ(result.size(), 49u);
    EXPECT_EQ(result.front(), 100u);
    EXPECT_TRUE(std::find(result.begin(), result.end(), 120u) == result.end());
}

TEST(Retention, SmartKeepsNewestPerHourThenPerDay) {
    // 2024-05-18 is the day before yesterday.
    auto at = [](const char* text) { return snap(text); };
    std::vector<Snapshot> hours = {
        snap(ago(0)),
        at("2024-05-18T11:02:00+00:00"),
        at("2024-05-18T10:50:00+00:00"),
        at("2024-05-18T10:40:00+00:00"),
        at("2024-05-18T10:05:00+00:00"),
    };
    hours[2].label = "before boss";  // takes no bucket and frees none
    // The 11:02 snapshot takes the eleven o'clock hour. 10:40 takes the ten o'clock hour, because
    // the labelled 10:50 does not claim it, and 10:05 then finds it taken. Had the label claimed
    // the hour, position 3 would be dropped as well.
    EXPECT_THAT(dropped("smart", hours), ElementsAre(4));

    std::vector<Snapshot> ages = {
        snap(ago(0)),
        snap(ago(60)),
        snap(ago(86399)),        // under a day: kept
        snap(ago(86400)),        // an hour bucket of its own
        snap(ago(86400 + 10)),   // same hour bucket unless the hour turned
        snap("2024-05-08T20:00:00+00:00"),  // 11.6 days: day buckets
        snap("2024-05-08T01:00:00+00:00"),  // same UTC day: dropped
        snap("2024-05-07T23:00:00+00:00"),  // the day before: kept
        snap(ago(2592000)),      // 30 days: dropped
        snap(ago(5000000)),
    };
    // 86400 and 86410 s ago are 2024-05-19T12:00:00 and 11:59:50: two hours.
    EXPECT_THAT(dropped("smart", ages), ElementsAre(6, 8, 9));
}

TEST(Retention, NeverDropsWhatTheUserSingledOut) {
    // These ages are about 104 days, past the limits of "7d", "30d" and "smart", so each entry
    // survives only through its own exemption: position, kind, label, favourite or protection.
    std::vector<Snapshot> list = {snap(ago(9000000)), snap(ago(9000001), "manual"), snap(ago(9000002), "panic"),
                                  snap(ago(9000003), "safety"), snap(ago(9000004)), snap(ago(9000005)),
                                  snap(ago(9000006))};
    list[4].label = "kept";
    list[5].favorite = true;
    list[6].is_protected = true;
    for (const char* policy : {"7d", "30d", "100", "smart", "unlimited"}) {
        EXPECT_THAT(dropped(policy, list), IsEmpty()) << policy;
    }
    // A single snapshot is position 0 and never a candidate.
    EXPECT_THAT(dropped("7d", {snap(ago(9000000))}), IsEmpty());
}

TEST(Retention, CandidateWithUnreadableTimeFailsEveryPolicy) {
    // The candidate that fails is "yesterday" at position 2. Even "100" fails on it, although
    // three snapshots are far below its limit, so the time is read whether or not the policy needs
    // it.
    std::vector<Snapshot> list = {snap("not a time"), snap(ago(10)), snap("yesterday")};
    for (const char* policy : {"7d", "30d", "100", "smart"}) {
        EXPECT_FALSE(retention::select(policy, list, fixed_clock())) << policy;
    }
    // Position 0 is no candidate, so its time is never read.
    EXPECT_TRUE(retention::select("7d", {snap("not a time"), snap(ago(10))}, fixed_clock()));
}

class ApplyRetention : public ::testing::Test {
protected:
    TestLibrary lib;
};

TEST_F(ApplyRetention, DeletesDroppedSnapshotsAndBlobsNoLongerReferenced) {
    Game game = lib.put_game("Hades", lib / "hades", "7d");
    Game other = lib.put_game("Celeste", lib / "celeste");
    SaveFile only_old = lib.put_blob("a.sav", "only in the old snapshot");
    SaveFile shared_in_game = lib.put_blob("b.sav", "also in the newest snapshot");
    SaveFile shared_across = lib.put_blob("c.sav", "also in another game");

    Snapshot newest = make_snapshot(game.id, ago(0), {shared_in_game});
    // At 700000 seconds this is the one snapshot past the 604800 limit without an exemption. Its
    // three blobs cover the outcomes: referenced nowhere else, by a kept snapshot of the same
    // game, and by a snapshot of another game.
    Snapshot old = make_snapshot(game.id, ago(700000), {only_old, shared_in_game, shared_across});
    Snapshot kept_old = make_snapshot(game.id, ago(800000), {});
    kept_old.label = "keep";
    Snapshot elsewhere = make_snapshot(other.id, ago(900000), {shared_across});
    for (const auto& s : {newest, old, kept_old, elsewhere}) {
        lib.put_snapshot(s);
    }

    auto deleted = lib.engine().apply_retention(game.id, fixed_clock());
    ASSERT_TRUE(deleted) << deleted.error().user_text();
    EXPECT_EQ(*deleted, 1u);
    std::vector<std::string> ids;
    for (const auto& s : lib.snapshots_of(game.id)) {
        ids.push_back(s.id);
    }
    EXPECT_THAT(ids, ElementsAre(newest.id, kept_old.id));
    EXPECT_EQ(lib.snapshots_of(other.id).size(), 1u);

    auto blob_exists = [&](const SaveFile& f) { return fs::exists(*storage::blob_path(lib.data_dir(), f.hash)); };
    EXPECT_FALSE(blob_exists(only_old));
    EXPECT_TRUE(blob_exists(shared_in_game));
    EXPECT_TRUE(blob_exists(shared_across));

    // Running again finds nothing more to do.
    EXPECT_EQ(lib.engine().apply_retention(game.id, fixed_clock()).value_or(99), 0u);
}

TEST_F(ApplyRetention, MissingBlobIsPassedOver) {
    Game game = lib.put_game("Hades", lib / "hades", "30d");
    SaveFile gone = lib.put_blob("a.sav", "x");
    // The snapshot still names the blob, but its file is gone before retention runs. The snapshot
    // must be deleted and counted all the same.
    fs::remove(*storage::blob_path(lib.data_dir(), gone.hash));
    lib.put_snapshot(make_snapshot(game.id, ago(0)));
    lib.put_snapshot(make_snapshot(game.id, ago(3000000), {gone}));
    EXPECT_EQ(lib.engine().apply_retention(game.id, fixed_clock()).value_or(99), 1u);
}

TEST_F(ApplyRetention, FailuresDeleteNothing) {
    Game game = lib.put_game("Hades", lib / "hades", "7d");
    lib.put_snapshot(make_snapshot(game.id, ago(0)));
    lib.put_snapshot(make_snapshot(game.id, ago(700000)));
    // The unreadable time has to sit behind position 0, where it would not be read. The 700000
    // second old snapshot could be dropped on its own, and the count of 3 below shows that the
    // failure comes before any deletion.
    lib.put_snapshot(make_snapshot(game.id, "2000-13-45T99:00:00+00:00"));
    EXPECT_FALSE(lib.engine().apply_retention(game.id, fixed_clock()));
    EXPECT_EQ(lib.snapshots_of(game.id).size(), 3u);

    Game unknown_policy = lib.put_game("Odd", lib / "odd", "weekly");
    auto odd = lib.engine().apply_retention(unknown_policy.id, fixed_clock());
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "Unknown retention policy");

    auto missing = lib.engine().apply_retention("no-such-game", fixed_clock());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Game not found");
}

TEST_F(ApplyRetention, UnlimitedAndEmptyGamesDeleteNothing) {
    Game unlimited = lib.put_game("Hades", lib / "hades", "unlimited");
    lib.put_snapshot(make_snapshot(unlimited.id, ago(0)));
    lib.put_snapshot(make_snapshot(unlimited.id, ago(90000000)));
    EXPECT_EQ(lib.engine().apply_retention(unlimited.id, fixed_clock()).value_or(99), 0u);
    EXPECT_EQ(lib.snapshots_of(unlimited.id).size(), 2u);

    Game empty = lib.put_game("Celeste", lib / "celeste", "smart");
    EXPECT_EQ(lib.engine().apply_retention(empty.id, fixed_clock()).value_or(99), 0u);

    // "unlimited" reads no snapshot at all: an unreadable row does not
    // disturb it, while any other policy fails on it.
    ASSERT_TRUE(lib.engine().db().execute("INSERT INTO snapshots VALUES (?1,?2,?3,?4)",
                                          {"bad", unlimited.id, "2024-01-01T00:00:00+00:00", "not json"}));
    EXPECT_EQ(lib.engine().apply_retention(unlimited.id, fixed_clock()).value_or(99), 0u);
    // The unreadable row belongs to the other game, yet this call fails on it. A policy that reads
    // snapshots is therefore not limited to rows of its own game.
    EXPECT_FALSE(lib.engine().apply_retention(empty.id, fixed_clock()));
}

}  // namespace
}  // namespace kestrove
