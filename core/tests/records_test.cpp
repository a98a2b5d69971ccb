/*
 * Pins down the text forms that records take: times, random identifiers, and the JSON of games,
 * snapshots and settings, written and read. Tables pair an input with its exact text or error
 * message, and a loop runs the writer or the reader over them. Writer tests start from sample
 * builders or default records; reader tests splice key fragments that lack a required key, then
 * add that key or leave it off. Messages are compared whole, column included, so a change of
 * wording or position in the reader fails here. Round-trip tests join the two directions.
 */
#include "core/records.hpp"

#include "core/tests/support/faulty_system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kestrove {
namespace {

// ---------------------------------------------------------------------------
// Times

TEST(Times, FormatWritesFractionsOnlyWhenPresent) {
    struct Case {
        Timestamp time;
        std::string text;
    };
    // The fraction takes the shortest of zero, three, six or nine digits that loses nothing:
    // 250'000'000 ns gives .250, 1'000 ns gives .000001 and 1 ns needs all nine. The offset is
    // written as +00:00, not as Z.
    const Case cases[] = {
        {{2, 0}, "1970-01-01T00:00:02+00:00"},
        {{2, 250'000'000}, "1970-01-01T00:00:02.250+00:00"},
        {{2, 123'456'000}, "1970-01-01T00:00:02.123456+00:00"},
        {{2, 1'000}, "1970-01-01T00:00:02.000001+00:00"},
        {{2, 123'456'789}, "1970-01-01T00:00:02.123456789+00:00"},
        {{2, 1}, "1970-01-01T00:00:02.000000001+00:00"},
        {{0, 0}, "1970-01-01T00:00:00+00:00"},
        // Before 1970: the seconds are negative, the nanoseconds still count
        // forward within the second.
        {{-1, 0}, "1969-12-31T23:59:59+00:00"},
        {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00"},
        {{-86'401, 0}, "1969-12-30T23:59:59+00:00"},
        {{-2'208'988'800, 0}, "1900-01-01T00:00:00+00:00"},
        {{1'709'208'000, 0}, "2024-02-29T12:00:00+00:00"},
        {{951'782'400, 0}, "2000-02-29T00:00:00+00:00"},
        {{253'402'300'799, 0}, "9999-12-31T23:59:59+00:00"},
        {{-62'167'219'200, 0}, "0000-01-01T00:00:00+00:00"},
        // Years outside 0 to 9999 carry a sign.
        {{253'402'300'800, 0}, "+10000-01-01T00:00:00+00:00"},
        {{-62'167'219'201, 0}, "-0001-12-31T23:59:59+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_time(c.time), c.text);
    }
}

TEST(Times, FormatFromClockTimePoint) {
    using namespace std::chrono;
    // Times before 1970 round down to the second: -1500 ms becomes -2 s plus 500'000'000 ns, hence
    // 23:59:58.500. Rounding toward zero would give -1 s and a negative remainder, which the
    // unsigned nanoseconds cannot hold.
    EXPECT_EQ(format_time(system_clock::time_point(milliseconds(-1500))),
              "1969-12-31T23:59:58.500+00:00");
    EXPECT_EQ(format_time(system_clock::time_point(microseconds(2'123'456))),
              "1970-01-01T00:00:02.123456+00:00");
    const Timestamp t = now();
    EXPECT_LT(t.nanoseconds, 1'000'000'000u);
    // The nanoseconds must stay below one full second, or the fraction would need a tenth digit.
    // The bound on the seconds lies in November 2023, so this test also needs a machine whose
    // clock is set later than that.
    EXPECT_GT(t.seconds, 1'700'000'000);
}

TEST(Times, TextsSortInTheOrderOfTheirInstants) {
    // The entry {-1, 0} stands last though it is the earliest instant, so both sorts have
    // something to move. The years stay within 0 to 9999, since the property ends there: "+10000"
    // begins with a byte below the digits and would sort before "1970".
    const std::vector<Timestamp> in_order = {
        {1, 999'999'999}, {2, 0}, {2, 1'000}, {2, 123'456'000}, {2, 123'456'789},
        {2, 250'000'000}, {3, 0},  {86'400, 0}, {-1, 0}};
    std::vector<Timestamp> sorted_instants = in_order;
    std::ranges::sort(sorted_instants);
    std::vector<std::string> texts;
    for (const Timestamp& t : in_order) texts.push_back(format_time(t));
    // This is a plain byte sort. It works within one second because '+' (0x2B) comes before '.'
    // (0x2E) and before the digits: "02+00:00" sorts before "02.000001+00:00", and ".123456+00:00"
    // before ".123456789+00:00".
    std::ranges::sort(texts);
    std::vector<std::string> expected;
    for (const Timestamp& t : sorted_instants) expected.push_back(format_time(t));
    EXPECT_EQ(texts, expected);
}

TEST(Times, ParseReadsAnyOffsetIntoUtc) {
    struct Case {
        std::string text;
        Timestamp time;
    };
    // The offset is taken away from the local time: 01:00:00+01:00 is 0 s, and 23:30:00-00:30 on
    // the day before is 0 s as well. The reader takes more than the writer gives: Z for the
    // offset, small t and z, and a fraction of any length shown here, so .5 is 500'000'000 ns.
    const Case cases[] = {
        {"1970-01-01T00:00:02.250+00:00", {2, 250'000'000}},
        {"1970-01-01T00:00:02.123456789+00:00", {2, 123'456'789}},
        {"1970-01-01T01:00:00+01:00", {0, 0}},
        {"1969-12-31T23:30:00-00:30", {0, 0}},
        {"1969-12-31T23:59:59Z", {-1, 0}},
        {"1969-12-31t23:59:59.5z", {-1, 500'000'000}},
        // Digits below the nanosecond are dropped.
        {"2024-02-29T12:00:00.1234567891+00:00", {1'709'208'000, 123'456'789}},
        {"0000-01-01T00:00:00+00:00", {-62'167'219'200, 0}},
    };
    for (const Case& c : cases) {
        Result<Timestamp> t = parse_time(c.text);
        // ASSERT leaves the test on failure, so *t below is reached only when there is a value.
        // The streamed part runs only on failure, so error() is not asked of a successful result.
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(*t, c.time) << c.text;
    }
}

TEST(Times, ParseRefusesMalformedTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Four messages tell the causes apart: the text stops too soon, a character does not fit its
    // place, something follows a complete time, or the shape is right but the value does not
    // exist. "00:00:00." stops where a digit is due, while "00:00:00.Z" has a wrong character
    // there; 2023-02-29 has a good shape, but 2023 is no leap year.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2024-01-01T00:00:00", "premature end of input"},
        {"2024-01-01T00:00:00.", "premature end of input"},
        {"2024-01-01X00:00:00Z", "input contains invalid characters"},
        {"24-01-01T00:00:00Z", "input contains invalid characters"},
        {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2024-01-01T00:00:00+0000", "input contains invalid characters"},
        {"2024-01-01T00:00:00+00:00 ", "trailing input"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-01-01T24:00:00Z", "input is out of range"},
        {"2024-01-01T00:00:00+24:00", "input is out of range"},
    };
    for (const Case& c : cases) {
        Result<Timestamp> t = parse_time(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().message(), c.message) << c.text;
    }
}

// Every text the writer produces reads back as the instant it was written
// from, over the whole 64-bit seconds range: the signed years outside 0 to
// 9999 included, as a file dated on a file system with 64-bit times gets.
TEST(Times, EveryWrittenTextReadsBackAsTheSameInstant) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kYear0 = -62'167'219'200;     // 0000-01-01T00:00:00
    constexpr std::int64_t kYear10000 = 253'402'300'800;  // +10000-01-01T00:00:00
    // The smallest second falls at 08:29:52 of its day, so the midnight before it lies below the
    // 64-bit range. A conversion that multiplies whole days by 86'400 overflows there unless it
    // takes care; the entries up to kMin + 86'400 cross into the next day, which starts at kMin +
    // 55'808. The LL in 366LL keeps that product in 64 bits, as 366 * 86'400 * 9999 is about 316
    // billion and does not fit a 32-bit int.
    const std::int64_t seconds[] = {
        kMin, kMin + 1, kMin + 86'399, kMin + 86'400,
        -1'000'000'000'000,  // -29719
        kYear0 - 366LL * 86'400 * 9999,  // -10020
        kYear0 - 1, kYear0, kYear0 + 1,
        -2'208'988'800, -1, 0, 1, 1'709'208'000,
        kYear10000 - 1, kYear10000, kYear10000 + 1,
        3'155'695'200'000,  // +101970
        1'000'000'000'000'000, kMax - 86'400, kMax - 1, kMax,
    };
    // These values reach each width of the fraction: none for 0, three digits for 1'000'000 and
    // 999'000'000, six for 1'000 and 999'999'000, nine for the others. The ones full of nines
    // would show a writer that rounds up into the next second.
    const std::uint32_t fractions[] = {0, 1, 1'000, 1'000'000, 123'456'789, 999'000'000, 999'999'000, 999'999'999};
    for (std::int64_t s : seconds) {
        for (std::uint32_t ns : fractions) {
            const Timestamp t{s, ns};
            const std::string text = format_time(t);
            Result<Timestamp> back = parse_time(text);
            ASSERT_TRUE(back) << s << " " << ns << " " << text << ": " << back.error().message();
            EXPECT_EQ(*back, t) << text;
        }
    }
}

TEST(Times, SignedYearsAtTheEdgesOfTheFourDigitRange) {
    struct Case {
        Timestamp time;
        std::string text;
    };
    // Years are counted with a year 0, so -0001 is the year right before 0000: the two starts are
    // 62'198'755'200 - 62'167'219'200 = 31'536'000 s apart, which is 365 days. Nanoseconds count
    // forward here too, so {-62'167'219'201, 500'000'000} is half a second before year 0. The last
    // two rows are the ends of the 64-bit seconds.
    const Case cases[] = {
        {{253'402'300'799, 999'999'999}, "9999-12-31T23:59:59.999999999+00:00"},
        {{253'402'300'800, 0}, "+10000-01-01T00:00:00+00:00"},
        {{-62'167'219'200, 0}, "0000-01-01T00:00:00+00:00"},
        {{-62'167'219'201, 500'000'000}, "-0001-12-31T23:59:59.500+00:00"},
        {{-62'198'755'200, 0}, "-0001-01-01T00:00:00+00:00"},
        {{-377'736'739'200, 0}, "-10000-01-01T00:00:00+00:00"},
        {{std::numeric_limits<std::int64_t>::max(), 0}, "+292277026596-12-04T15:30:07+00:00"},
        {{std::numeric_limits<std::int64_t>::min(), 0}, "-292277022657-01-27T08:29:52+00:00"},
    };
    for (const Case& c : cases) {
        // The text is checked against a literal before it is read back. A round trip alone would
        // also pass if the writer and the reader shared the same mistake.
        EXPECT_EQ(format_time(c.time), c.text);
        Result<Timestamp> back = parse_time(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.time) << c.text;
    }
}

TEST(Times, ParseRefusesSignedYearsTheWriterNeverWrites) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A wrong digit count is a matter of characters, while a signed year of good shape that
    // belongs in the unsigned form is out of range. In the offset cases the local time still fits:
    // -00:01 adds 60 s to the largest second and +00:01 takes 60 s from the smallest, so the range
    // has to be checked after the offset is applied.
    const Case cases[] = {
        // Years 0 to 9999 are written unsigned, in four digits.
        {"+2024-01-01T00:00:00+00:00", "input is out of range"},
        {"-0000-01-01T00:00:00+00:00", "input is out of range"},
        {"+0000-01-01T00:00:00+00:00", "input is out of range"},
        {"20240-01-01T00:00:00+00:00", "input contains invalid characters"},
        // At least four digits, and no leading zero beyond them.
        {"+100-01-01T00:00:00+00:00", "input contains invalid characters"},
        {"-001-01-01T00:00:00+00:00", "input contains invalid characters"},
        {"+010000-01-01T00:00:00+00:00", "input contains invalid characters"},
        {"+", "premature end of input"},
        {"-12", "premature end of input"},
        // Past the 64-bit seconds count, by the year or by the offset.
        {"+1000000000000-01-01T00:00:00+00:00", "input is out of range"},
        {"+292277026596-12-04T15:30:08+00:00", "input is out of range"},
        {"+292277026596-12-04T15:30:07-00:01", "input is out of range"},
        {"-292277022657-01-27T08:29:51+00:00", "input is out of range"},
        {"-292277022657-01-27T08:29:52+00:01", "input is out of range"},
        {"+10000-02-30T00:00:00+00:00", "input is out of range"},
    };
    for (const Case& c : cases) {
        Result<Timestamp> t = parse_time(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().message(), c.message) << c.text;
    }
    // Leap days of signed years follow the proleptic Gregorian rules.
    EXPECT_TRUE(parse_time("+10000-02-29T00:00:00+00:00"));
    // 10100 divides by 100 but not by 400, so it has no 29 February. 10000 is 25 * 400 and has
    // one, and so has -4, which divides by 4 but not by 100.
    EXPECT_FALSE(parse_time("+10100-02-29T00:00:00+00:00"));
    EXPECT_TRUE(parse_time("-0004-02-29T00:00:00+00:00"));
}

TEST(Times, FormattedTextsParseBack) {
    // Timestamp{-1, 1} is one nanosecond after 23:59:59 on the last day of 1969, so its text needs
    // all nine digits of the fraction.
    for (const Timestamp t : {Timestamp{-62'167'219'200, 0}, Timestamp{-1, 1}, Timestamp{0, 0},
                              Timestamp{1'709'208'000, 123'000'000}, Timestamp{253'402'300'799, 999'999'999}}) {
        Result<Timestamp> back = parse_time(format_time(t));
        ASSERT_TRUE(back) << format_time(t);
        EXPECT_EQ(*back, t);
    }
}

// ---------------------------------------------------------------------------
// Identifiers

TEST(Identifiers, RandomVersion4Uuids) {
    // The fixed 4 is the UUID version, and [89ab] is the digit whose two top bits are 10, the
    // standard variant. The pattern takes small letters only, so an id in capitals fails.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Result<std::string> id = new_id();
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    // The set drops repeats, so 64 entries mean that no two ids were equal. With 122 random bits
    // in each id, a chance repeat is not a practical concern.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Identifiers, RandomBytesFillLongBuffers) {
    // The check looks at bytes 744 to 999, the last 256 of the buffer. The vector starts zeroed,
    // so a filler that stopped early would leave them zero. Real random bytes would all be zero
    // there with a chance of 1 in 2^2048.
    std::vector<std::uint8_t> bytes(1000, 0);
    ASSERT_TRUE(random_bytes(bytes));
    // 1000 random bytes are not all zero, also past the first 256.
    EXPECT_TRUE(std::any_of(bytes.begin() + 744, bytes.end(), [](std::uint8_t b) { return b != 0; }));
}

TEST(Identifiers, FailureOfTheRandomSourceIsReported) {
    os::FaultySystem faults;
    faults.fail(os::Op::random, 1, ENOSYS);
    // Locals are destroyed in reverse order, so faults, declared first, is still alive when this
    // scope object ends.
    os::ScopedSystem use(faults);
    Result<std::string> id = new_id();
    ASSERT_FALSE(id);
    EXPECT_FALSE(id.error().message().empty());
    // The faulty system is still in place here, so one failed call must not spoil later ones: the
    // error may not be remembered.
    EXPECT_TRUE(new_id());
}

TEST(Values, SnapshotKinds) {
    for (std::string_view k : {"automatic", "manual", "panic", "safety"}) EXPECT_TRUE(is_snapshot_kind(k));
    // The match is exact: a capital letter, a shortened word, a trailing space and the empty text
    // are each refused.
    for (std::string_view k : {"Manual", "", "auto", "safety "}) EXPECT_FALSE(is_snapshot_kind(k));
}

// ---------------------------------------------------------------------------
// Record texts

template <class Change>
Settings settings_with(Change change) {
    // Starting from the defaults lets a case name just the fields it changes; the other fields of
    // the expected record follow Settings itself.
    Settings s;
    change(s);
    return s;
}

// kGameText spells out this record byte for byte, and the sorted reply text does so again. A
// changed field has to be changed in both.
Game sample_game() {
    Game g;
    g.id = "5f0c6c1e-8d0b-4b4a-9a52-0c1d2e3f4a5b";
    g.name = "Hades";
    g.path = "/home/p/Saves";
    g.steam_app_id = "1145360";
    g.watching = true;
    g.retention = "30d";
    g.last_activity = "2024-05-01T10:00:00.250+00:00";
    g.error = std::nullopt;
    g.running = false;
    g.executables = {"Hades.exe", "Hades"};
    return g;
}

// The size is the sum of the file sizes, 12 + 0. SnapshotKeysInFixedOrder repeats the values as
// literals, and SnapshotListFromBytes searches for the label "Before boss" and counts its bytes,
// so a new label breaks both.
Snapshot sample_snapshot() {
    Snapshot s;
    s.id = "s1";
    s.game_id = "g1";
    s.created_at = "2024-05-01T10:00:00+00:00";
    s.kind = "manual";
    s.label = "Before boss";
    s.notes = "";
    s.favorite = true;
    s.is_protected = false;
    s.files = {{"a/save.dat", std::string(64, 'a'), 12, "2024-05-01T09:00:00.000000001+00:00"},
               {"b.dat", std::string(64, 'b'), 0, "1969-12-31T23:59:59+00:00"}};
    s.size = 12;
    s.changed = 2;
    s.source_path = "/home/p/Saves";
    return s;
}

const std::string kGameText =
    R"({"id":"5f0c6c1e-8d0b-4b4a-9a52-0c1d2e3f4a5b","name":"Hades","path":"/home/p/Saves",)"
    R"("steamAppId":"1145360","watching":true,"retention":"30d",)"
    R"("lastActivity":"2024-05-01T10:00:00.250+00:00","error":null,"running":false,)"
    R"("executables":["Hades.exe","Hades"]})";

TEST(RecordText, GameKeysInFixedOrderWithoutWhiteSpace) {
    EXPECT_EQ(to_text(sample_game()), kGameText);
    // Only the id and the app id are set, so the rest of the text shows the defaults of Game.
    // Absent optional values are written as null instead of being left out, and an empty list as
    // [].
    Game bare;
    bare.id = "i";
    bare.steam_app_id.reset();
    EXPECT_EQ(to_text(bare),
              R"({"id":"i","name":"","path":"","steamAppId":null,"watching":true,"retention":"100",)"
              R"("lastActivity":null,"error":null,"running":false,"executables":[]})");
}

TEST(RecordText, SnapshotKeysInFixedOrder) {
    // The member is_protected is written under the key "protected", a word that C++ reserves and
    // that a member cannot bear.
    EXPECT_EQ(to_text(sample_snapshot()),
              R"({"id":"s1","gameId":"g1","createdAt":"2024-05-01T10:00:00+00:00","kind":"manual",)"
              R"("label":"Before boss","notes":"","favorite":true,"protected":false,"files":[)"
              R"({"path":"a/save.dat","hash":")" + std::string(64, 'a') +
                  R"(","size":12,"modified":"2024-05-01T09:00:00.000000001+00:00"},)"
                  R"({"path":"b.dat","hash":")" +
                  std::string(64, 'b') +
                  R"(","size":0,"modified":"1969-12-31T23:59:59+00:00"}],)"
                  R"("size":12,"changed":2,"sourcePath":"/home/p/Saves"})");
}

TEST(RecordText, SnapshotTextIsItsValueWritten) {
    // The stored text is written straight from the record; it must be the
    // value form written, byte for byte, whatever the names and texts hold.
    const std::string hash_a(64, 'a');
    const std::string hash_f = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    auto with = [](auto change) {
        Snapshot s = sample_snapshot();
        change(s);
        return s;
    };
    // These cases aim at places where a direct writer could part from the general one: empty
    // lists, absent values, escapes, the largest numbers and a long list.
    std::vector<Snapshot> cases = {
        sample_snapshot(),
        Snapshot{},
        with([](Snapshot& s) { s.files.clear(); s.size = 0; s.source_path.reset(); s.favorite = false; }),
        with([](Snapshot& s) { s.is_protected = true; s.kind = "panic"; s.label = "PANIC SAVE"; }),
        with([&](Snapshot& s) {
            s.label = "say \"hi\"\nnow\x01\t\\";
            // The length 4 is needed: built from the literal alone, the string would end before
            // its NUL byte. The control bytes here and in the label include some with a short JSON
            // escape, such as the newline, and some without one, such as 0x01.
            s.notes = std::string("nul\0", 4) + "\x1f\x7f\b\f\r";
            s.source_path = "C:\\Games\\Ōkami \"GOTY\"";
            s.files = {
                {"quote\"d/back\\slash.sav", hash_a, 8191, "2024-05-01T09:00:00.000000001+00:00"},
                {"ctrl\x01\x1f\n\t.sav", hash_f, 8192, "2024-05-01T09:00:00.250+00:00"},
                {"Grüße/😀 slot.sav", hash_a, 8193, "-0001-01-01T00:00:00+00:00"},
                {"del\x7f/solidus/.sav", hash_f, 0, "+10000-01-01T00:00:00.000001+00:00"},
            };
        }),
        with([&](Snapshot& s) {
            // UINT64_MAX has 20 digits, the longest a 64-bit size can be, so this row shows
            // whether the writer leaves room for it.
            s.files = {{"big.sav", hash_f, UINT64_MAX, "1970-01-01T00:00:00+00:00"}};
            s.size = UINT64_MAX;
            s.changed = UINT64_MAX;
        }),
        with([&](Snapshot& s) {
            // A long list, as a folder of many small files gives.
            s.files.clear();
            s.size = 0;
            for (std::uint64_t i = 0; i < 10000; ++i) {
                // Sizes run from 0 to 32'769: i = 3 gives 1024, i = 7 gives 8192 * 2 + 1 = 16'385
                // and i = 10 gives 0. The nanoseconds, i * 1000, reach 9'999'000 at most and so
                // stay within one second; their texts have no fraction at i = 0, three digits at i
                // = 1000 and six at i = 1.
                const std::uint64_t size = i % 3 == 0 ? 1024 : 8192 * (i % 5) + i % 2;
                s.files.push_back({"d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".sav",
                                   i % 2 == 0 ? hash_a : hash_f, size, format_time(Timestamp{1714550400 + static_cast<std::int64_t>(i), static_cast<std::uint32_t>(i * 1000)})});
                s.size += size;
            }
            s.changed = s.files.size();
        }),
    };
    for (const Snapshot& s : cases) {
        const std::string text = to_text(s);
        // to_text and json::write over to_json reach the same text by two routes, so a key added
        // to one but not the other fails here. The failure output is cut to 200 bytes, since the
        // long list would fill the log. Reading back then shows that the shared text also keeps
        // the record's content.
        EXPECT_EQ(text, json::write(to_json(s))) << text.substr(0, 200);
        Result<Snapshot> back = snapshot_from_text(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, s);
    }
}

TEST(RecordText, SettingsDefaultsText) {
    // This literal pins the default values. The other settings tests build their expected texts
    // from Settings through the writer, so a changed default would pass them and fail here.
    EXPECT_EQ(to_text(Settings{}),
              R"({"launchAtStartup":false,"minimizeToTray":true,"notifications":false,)"
              R"("panicNotifications":true,"compressionLevel":3,"debounceMs":2000,)"
              R"("ignoreTemporary":true,"defaultRetention":"100","storageLimitGb":0,"panicGameId":null})");
}

TEST(RecordText, ReplyFormSortsGameKeys) {
    // to_json keeps the fixed key order, and sorting is a choice made when the value is written.
    // One value therefore serves both the stored order and this one, where "error" comes before
    // "executables".
    EXPECT_EQ(json::write(to_json(sample_game()), json::Layout::compact, json::KeyOrder::sorted),
              R"({"error":null,"executables":["Hades.exe","Hades"],)"
              R"("id":"5f0c6c1e-8d0b-4b4a-9a52-0c1d2e3f4a5b","lastActivity":"2024-05-01T10:00:00.250+00:00",)"
              R"("name":"Hades","path":"/home/p/Saves","retention":"30d","running":false,)"
              R"("steamAppId":"1145360","watching":true})");
}

TEST(RecordText, SharedResultRecordsKeyOrders) {
    const SaveFile f{"x", "h", 1, "t"};
    const std::string file_text = R"({"path":"x","hash":"h","size":1,"modified":"t"})";
    struct Case {
        json::Value value;
        std::string text;
    };
    // Records are filled by position, so neighbours of one type get different values where a swap
    // should show: in RestorePreview the counts are 2 and 1 and the flags false and true. Absent
    // values appear as null, so "before" and "after" are both present in each change. The repeated
    // "o1" stays repeated, as the writer does not drop duplicates.
    const Case cases[] = {
        {to_json(FileChange{"x", "added", std::nullopt, f}),
         R"({"path":"x","status":"added","before":null,"after":)" + file_text + "}"},
        {to_json(HealthReport{3, {"m"}, {}, {"o1", "o1"}}),
         R"({"healthySnapshots":3,"missingBlobs":["m"],"corruptBlobs":[],"orphanedBlobs":["o1","o1"]})"},
        {to_json(FolderInspection{"/p", 9, 100, {{"a", 1}}}),
         R"({"path":"/p","fileCount":9,"totalBytes":100,"files":[{"path":"a","size":1}]})"},
        {to_json(RestorePreview{"s", "/p", 2, 1, {FileChange{"x", "removed", f, std::nullopt}}, false, true}),
         R"({"snapshotId":"s","savePath":"/p","fileCount":2,"currentFileCount":1,"changes":[)"
         R"({"path":"x","status":"removed","before":)" + file_text +
             R"(,"after":null}],"identical":false,"gameRunning":true})"},
        {to_json(RestoreReport{"unchanged", "s", "/p", 2, 0, std::nullopt, std::nullopt, "t"}),
         R"({"status":"unchanged","snapshotId":"s","savePath":"/p","fileCount":2,"changedFiles":0,)"
         R"("safetySnapshotId":null,"recoveryPath":null,"restoredAt":"t"})"},
        {to_json(DiscoveryCandidate{"Hades", "1145360", std::nullopt, "/s/common/Hades", "steamInstall"}),
         R"({"name":"Hades","steamAppId":"1145360","path":null,"installPath":"/s/common/Hades","source":"steamInstall"})"},
        {to_json(LibraryView{{}, {}, Settings{}, 5, "/data"}),
         R"({"games":[],"snapshots":[],"settings":)" + to_text(Settings{}) +
             R"(,"storageBytes":5,"storagePath":"/data"})"},
        {to_json(std::span<const FileChange>()), "[]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::write(c.value), c.text);
    }
}

TEST(RecordText, EscapesAndNonAsciiRoundTrip) {
    Snapshot s = sample_snapshot();
    s.label = "say \"hi\"\nnow\x01";
    Game g = sample_game();
    g.name = "Ōkami Grüße";
    const std::string snapshot_text = to_text(s);
    EXPECT_NE(snapshot_text.find(R"("label":"say \"hi\"\nnow\u0001")"), std::string::npos);
    const std::string game_text = to_text(g);
    EXPECT_NE(game_text.find(R"("name":"Ōkami Grüße")"), std::string::npos);

    Result<Snapshot> s2 = snapshot_from_text(snapshot_text);
    ASSERT_TRUE(s2) << s2.error().message();
    EXPECT_EQ(*s2, s);
    Result<Game> g2 = game_from_text(game_text);
    ASSERT_TRUE(g2) << g2.error().message();
    EXPECT_EQ(*g2, g);
    Result<Settings> st = settings_from_text(to_text(settings_with([](Settings& x) { x.compression_level = -4; x.panic_game_id = "g"; })));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, (settings_with([](Settings& x) { x.compression_level = -4; x.panic_game_id = "g"; })));
}

TEST(RecordText, LargestSizeReadsAndWritesBack) {
    // In the array form values are taken by position. This one has 11 of the 12 elements; the one
    // left off is the last, sourcePath, which reads as absent. The size is 2^64 - 1, the largest
    // that is still read as an integer: one more turns into a floating point number and is
    // refused, as SnapshotFailures shows.
    const std::string text =
        R"(["s","g","t","manual","","",false,false,[["a","h",18446744073709551615,"m"]],18446744073709551615,0])";
    Result<Snapshot> s = snapshot_from_text(text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->size, UINT64_MAX);
    EXPECT_EQ(s->files.at(0).size, UINT64_MAX);
    EXPECT_FALSE(s->source_path.has_value());
    EXPECT_NE(to_text(*s).find(R"("size":18446744073709551615,"changed":0,"sourcePath":null})"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Record readers

const std::string kGameFields =
    R"("id":"a","name":"n","path":"p","watching":true,"retention":"100","running":false)";
// The required "label" is left out, as "executables" is from kGameFields, so a test can add the
// key or provoke its missing field message. Two tests cut this text before "files" and supply the
// rest themselves, so "size" and "changed" must stay behind that key or they would appear twice.
const std::string kSnapshotFields =
    R"("id":"s","gameId":"g","createdAt":"t","kind":"manual","notes":"","favorite":false,)"
    R"("protected":false,"files":[],"size":0,"changed":0)";

// Success and failure both come back as one string, so a table can hold the expected outcome in
// one column and a text that is wrongly accepted shows up as "ok".
std::string game_result(const std::string& text) {
    Result<Game> r = game_from_text(text);
    return r ? "ok" : r.error().message();
}

std::string snapshot_result(const std::string& text) {
    Result<Snapshot> r = snapshot_from_text(text);
    return r ? "ok" : r.error().message();
}

// Columns count bytes from 1, and the failing texts here have a single line. A wrong plain value
// is reported at its last byte, so {"id":5} gives 7. A wrong array or object gives the byte before
// its bracket, so {"id":[1]} gives 6, and a missing field the closing brace, so {} gives 2.
std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

TEST(RecordRead, GameOptionalKeysBecomeNullAndAreWrittenBack) {
    Result<Game> g = game_from_text("{" + kGameFields + R"(,"executables":[]})");
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_FALSE(g->steam_app_id);
    EXPECT_FALSE(g->last_activity);
    EXPECT_FALSE(g->error);
    const std::string text = to_text(*g);
    // The input had none of these keys, so reading a record and writing it again can give a longer
    // text than the one read.
    for (const char* key : {R"("steamAppId":null)", R"("lastActivity":null)", R"("error":null)"}) {
        EXPECT_NE(text.find(key), std::string::npos) << key;
    }
}

TEST(RecordRead, GameFailures) {
    const std::string no_executables = "{" + kGameFields + "}";
    struct Case {
        std::string text;
        std::string message;
    };
    // Keys match by case, so "ID" is skipped as unknown and "id" is then missing. A repeated key
    // is refused right after its name, at column 40, before its value is read, and a first value
    // of null still counts as given. In the array form a short list fails at its closing bracket,
    // column 45, while an eleventh element fails at its own first byte, column 49.
    const Case cases[] = {
        {"{}", "missing field `id`" + at(2)},
        {no_executables, "missing field `executables`" + at(no_executables.size())},
        {R"({"ID":"a"})", "missing field `id`" + at(10)},
        {R"({"id":"a","steamAppId":null,"steamAppId":"x"})", "duplicate field `steamAppId`" + at(40)},
        {R"({"id":"a","watching":"yes"})", "invalid type: string \"yes\", expected a boolean" + at(26)},
        {R"({"id":5})", "invalid type: integer `5`, expected a string" + at(7)},
        {R"({"id":null})", "invalid type: null, expected a string" + at(10)},
        // An array or object is named before it is entered.
        {R"({"id":[1]})", "invalid type: sequence, expected a string" + at(6)},
        {R"({"executables":"x"})", "invalid type: string \"x\", expected a sequence" + at(18)},
        {R"({"executables":["a",1]})", "invalid type: integer `1`, expected a string" + at(21)},
        {"5", "invalid type: integer `5`, expected struct Game" + at(1)},
        {"", "EOF while parsing a value" + at(0)},
        {R"(["a","n","p",null,true,"100",null,null,false])",
         "invalid length 9, expected struct Game with 10 elements" + at(45)},
        {R"(["a","n","p",null,true,"100",null,null,false,[],1])", "trailing characters" + at(49)},
        {"{" + kGameFields + R"(,"executables":[]} x)", "trailing characters" + at(kGameFields.size() + 21)},
        {R"({"id":"a")", "EOF while parsing an object" + at(9)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(game_result(c.text), c.message) << c.text;
    }
}

TEST(RecordRead, GameAcceptsSkippedKeysEscapedKeysArraysAndTrailingWhiteSpace) {
    const std::string full = "{" + kGameFields + R"(,"executables":["bg3"]})";
    const std::string cases[] = {
        full,
        full + "\n",
        full + " \t\r\n",
        R"( { "\u0069d" : "a", "x":{"y":[1,{"z":null}]}, "x":2,)" + full.substr(10),
        R"(["a","n","p",null,true,"100",null,null,false,["bg3"]])",
    };
    for (const std::string& text : cases) {
        Result<Game> g = game_from_text(text);
        ASSERT_TRUE(g) << text << ": " << g.error().message();
        EXPECT_EQ(g->id, "a");
        EXPECT_EQ(g->executables, std::vector<std::string>{"bg3"});
        // Skipped keys are gone once the record is written again.
        EXPECT_EQ(to_text(*g).find("\"x\""), std::string::npos);
    }
}

TEST(RecordRead, SnapshotFailures) {
    const std::string no_label = "{" + kSnapshotFields + "}";
    struct Case {
        std::string text;
        std::string message;
    };
    // An integer outside the range is an invalid value, while a number written with a point or an
    // exponent is a wrong type even when it is whole, as 1.0 and 1e3 are. 18446744073709551616 is
    // 2^64, which no 64-bit integer holds, so it is read as floating point and shown in its
    // shortest digits. Array elements are checked the same way one level down: a file of three
    // elements fails at its closing bracket, column 21.
    const Case cases[] = {
        {no_label, "missing field `label`" + at(no_label.size())},
        {R"({"size":-1})", "invalid value: integer `-1`, expected u64" + at(10)},
        {R"({"size":1.0})", "invalid type: floating point `1.0`, expected u64" + at(11)},
        {R"({"size":1e3})", "invalid type: floating point `1000.0`, expected u64" + at(11)},
        {R"({"size":"12"})", "invalid type: string \"12\", expected u64" + at(12)},
        {R"({"size":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64" + at(28)},
        {R"({"changed":-1})", "invalid value: integer `-1`, expected usize" + at(13)},
        {R"({"files":{}})", "invalid type: map, expected a sequence" + at(9)},
        {R"({"files":[5]})", "invalid type: integer `5`, expected struct SaveFile" + at(11)},
        {R"({"files":[["a","h",1]]})", "invalid length 3, expected struct SaveFile with 4 elements" + at(21)},
        {R"({"files":[{"path":"a"}]})", "missing field `hash`" + at(22)},
        {R"(["s","g","t","manual","","",false,false,[],0])",
         "invalid length 10, expected struct Snapshot with 12 elements" + at(45)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(snapshot_result(c.text), c.message) << c.text;
    }
}

TEST(RecordRead, SnapshotSourcePathMayBeLeftOff) {
    // Both elements of the braced list need one type, hence the std::string around the second
    // text. The array can leave sourcePath off because it is the last element; any earlier gap
    // would shift the values behind it.
    for (const std::string& text :
         {"{" + kSnapshotFields + R"(,"label":"l"})", std::string(R"(["s","g","t","manual","l","",false,false,[],0,0])")}) {
        Result<Snapshot> s = snapshot_from_text(text);
        ASSERT_TRUE(s) << text << ": " << s.error().message();
        EXPECT_EQ(s->label, "l");
        EXPECT_FALSE(s->source_path.has_value());
    }
}

TEST(RecordRead, SnapshotFilesInEitherForm) {
    // The cut keeps the fragment up to the comma before "files". The first file gives its keys in
    // reverse and the second is an array, so one list may mix the forms and the order of keys in
    // an object does not matter.
    Result<Snapshot> s = snapshot_from_text(
        "{" + kSnapshotFields.substr(0, kSnapshotFields.find(R"("files")")) +
        R"("files":[{"modified":"m","size":3,"hash":"h","path":"a"},["b","h2",4,"m2"]],"size":7,"changed":2,"label":""})");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->files.size(), 2u);
    // The outer parentheses are needed: braces do not keep the preprocessor from splitting macro
    // arguments at commas.
    EXPECT_EQ(s->files[0], (SaveFile{"a", "h", 3, "m"}));
    EXPECT_EQ(s->files[1], (SaveFile{"b", "h2", 4, "m2"}));
}

TEST(RecordRead, SnapshotFileByFileReadsAsTheWholeRecord) {
    const std::string head = "{" + kSnapshotFields.substr(0, kSnapshotFields.find(R"("files")"));
    // The third text lists "b" twice and out of order, so files must be handed over as they stand,
    // neither sorted nor merged. The fourth has a "files" key inside the unknown key "x", which
    // must be skipped without handing anything over.
    const std::string texts[] = {
        to_text(sample_snapshot()),
        head + R"("files":[{"modified":"m","size":3,"hash":"h","path":"a"},["b","h2",4,"m2"]],"size":7,"changed":2,"label":""})",
        R"(["s","g","t","manual","l","",false,false,[["b","h",1,"m"],["a","h",2,"m"],["b","h",3,"m"]],6,3,"/p"])",
        head + R"("files":[],"size":0,"changed":0,"label":"","x":[{"files":1}]})",
        // Failures, some after files were handed over.
        head + R"("files":[{"path":"a","hash":"h","size":1,"modified":"m"},["b","h",1]],"size":0,"changed":0,"label":""})",
        head + R"("files":[{"path":"a","hash":"h","size":1,"modified":"m"},{"path":"b"}]})",
        head + R"("files":[["a","h",1,"m"]],"size":1,"changed":1})",
        head + R"("files":[["a","h",1,"m"]],"files":[],"size":1,"changed":1,"label":""})",
        to_text(sample_snapshot()) + " x",
    };
    for (const std::string& text : texts) {
        Result<Snapshot> whole = snapshot_from_text(text);
        std::vector<SaveFile> handed;
        Result<Snapshot> by_file =
            snapshot_from_text_file_by_file(text, [&](SaveFile file) { handed.push_back(std::move(file)); });
        ASSERT_EQ(whole.has_value(), by_file.has_value()) << text;
        // Both readers must fail with the same message. Some files may have been handed over by
        // then, so a caller can rely on them only once the whole call has succeeded.
        if (!whole) {
            EXPECT_EQ(by_file.error().message(), whole.error().message()) << text;
            continue;
        }
        EXPECT_THAT(by_file->files, ::testing::IsEmpty());
        EXPECT_EQ(handed, whole->files) << text;
        // The file-by-file reader leaves the list in its record empty. Putting the handed files
        // back lets one comparison cover the remaining fields as well.
        by_file->files = handed;
        EXPECT_EQ(*by_file, *whole) << text;
    }
}

TEST(RecordRead, SnapshotListFromBytes) {
    // The shape an archive manifest reads its snapshots with.
    auto read_list = [](std::string_view bytes) -> std::string {
        std::vector<Snapshot> out;
        Status st = json::read_text(bytes, json::Input::bytes, [&](json::Source& s) {
            return s.sequence([&](json::Source& element) -> Status {
                // read_snapshot takes a source instead of a text, so it can read one element
                // within a larger document. Its error is passed on as it is, and the column still
                // counts from the start of the whole list.
                Result<Snapshot> snap = read_snapshot(element);
                if (!snap) return std::unexpected(snap.error());
                out.push_back(std::move(*snap));
                return {};
            });
        });
        return st ? "ok " + std::to_string(out.size()) : st.error().message();
    };
    const std::string one = to_text(sample_snapshot());
    EXPECT_EQ(read_list("[" + one + "," + one + "]"), "ok 2");
    EXPECT_EQ(read_list("{}"), "invalid type: map, expected a sequence" + at(0));
    EXPECT_EQ(read_list("[true]"), "invalid type: boolean `true`, expected struct Snapshot" + at(5));
    std::string bad = one;
    // The bytes 0xff and 0xfe do not occur in UTF-8. Six bytes replace six, so the label keeps its
    // 11 bytes. The expected column is that of the closing quote: the bytes before the label, 1
    // for the opening bracket of the list, then 11 for the label and 1 for the quote.
    bad.replace(bad.find("Before boss"), 6, "Bef\xff\xfe ");
    EXPECT_EQ(read_list("[" + bad + "]"),
              "invalid unicode code point" + at(bad.find("Bef") + 1 + 12));
}

TEST(RecordRead, SettingsDefaultsAndFailures) {
    struct Case {
        std::string text;
        std::string result;
    };
    const std::string defaults = to_text(Settings{});
    // Unlike games and snapshots, settings may lack any key: {} and [] both give the defaults, and
    // [true,false] sets just the first two fields. The reader checks the 32-bit range of the
    // compression level but no narrower one, so -1 and 25 pass while 2147483648, which is 2^31,
    // does not. An eleventh array element is refused at its own byte, column 47.
    const Case cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {R"({"debounceMs":5000,"unknown":[1]})", to_text(settings_with([](Settings& x) { x.debounce_ms = 5000; }))},
        {R"({"compressionLevel":-1})", to_text(settings_with([](Settings& x) { x.compression_level = -1; }))},
        {R"({"compressionLevel":25})", to_text(settings_with([](Settings& x) { x.compression_level = 25; }))},
        {R"([true,false])", to_text(settings_with([](Settings& x) { x.launch_at_startup = true; x.minimize_to_tray = false; }))},
        {R"({"debounceMs":1,"debounceMs":2})", "duplicate field `debounceMs`" + at(28)},
        {R"({"compressionLevel":1.5})", "invalid type: floating point `1.5`, expected i32" + at(23)},
        {R"({"compressionLevel":2147483648})", "invalid value: integer `2147483648`, expected i32" + at(30)},
        {R"({"compressionLevel":-2147483649})", "invalid value: integer `-2147483649`, expected i32" + at(31)},
        {R"({"debounceMs":-1})", "invalid value: integer `-1`, expected u64" + at(16)},
        {R"({"panicGameId":false})", "invalid type: boolean `false`, expected a string" + at(20)},
        {R"([false,false,false,false,1,1,false,"7d",5,"g",1])", "trailing characters" + at(47)},
        {"null", "invalid type: null, expected struct Settings" + at(4)},
    };
    for (const Case& c : cases) {
        Result<Settings> r = settings_from_text(c.text);
        EXPECT_EQ(r ? to_text(*r) : r.error().message(), c.result) << c.text;
    }
}

TEST(RecordRead, SettingsFromParsedValue) {
    struct Case {
        std::string text;
        std::string result;
    };
    // The same read_settings runs here over a value that is already parsed. Such a value has no
    // place in a text, so the messages carry no line or column. Its length is known, so eleven
    // elements are reported as an invalid length and not as trailing characters.
    const Case cases[] = {
        {R"({"storageLimitGb":2,"panicGameId":"g"})",
         to_text(settings_with([](Settings& x) { x.storage_limit_gb = 2; x.panic_game_id = "g"; }))},
        {R"([false,false,false,false,1,1,false,"7d",5,"g",1])",
         "invalid length 11, expected 10 elements in sequence"},
        {"null", "invalid type: null, expected struct Settings"},
        {R"({"debounceMs":2.5})", "invalid type: floating point `2.5`, expected u64"},
    };
    for (const Case& c : cases) {
        Result<json::Value> v = json::parse(c.text);
        ASSERT_TRUE(v);
        json::ValueSource source(*v);
        Result<Settings> r = read_settings(source);
        EXPECT_EQ(r ? to_text(*r) : r.error().message(), c.result) << c.text;
    }
}

}  // namespace
}  // namespace kestrove
