#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrove::json {
namespace {

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
    Object o;
    for (const auto& [k, v] : members) o.set(k, v);
    return o;
}

std::string parse_error(std::string_view text, Input input = Input::text) {
    Result<Value> r = parse(text, input);
    if (r) return "parsed: " + write(*r);
    return r.error().message();
}

TEST(JsonWrite, CompactAndPrettyWithEitherKeyOrder) {
    const Value v = object({
        {"b", Value(Array{Value(1), Value(true), Value()})},
        {"a", object({})},
        {"c", Value(Array{})},
        {"ab", object({{"z", "x"}, {"y", -3}})},
    });
    EXPECT_EQ(write(v), R"({"b":[1,true,null],"a":{},"c":[],"ab":{"z":"x","y":-3}})");
    EXPECT_EQ(write(v, Layout::compact, KeyOrder::sorted),
              R"({"a":{},"ab":{"y":-3,"z":"x"},"b":[1,true,null],"c":[]})");
    EXPECT_EQ(write(v, Layout::pretty, KeyOrder::sorted),
              "{\n"
              "  \"a\": {},\n"
              "  \"ab\": {\n"
              "    \"y\": -3,\n"
              "    \"z\": \"x\"\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"c\": []\n"
              "}");
    EXPECT_EQ(write(Value(Array{}), Layout::pretty), "[]");
    EXPECT_EQ(write(object({}), Layout::pretty), "{}");
}

TEST(JsonWrite, SortedKeysCompareAsUtf8Bytes) {
    // "é" (0xC3 0xA9) sorts after every ASCII key; a prefix sorts first.
    const Value v = object({{"é", 1}, {"ab", 2}, {"a", 3}, {"B", 4}});
    EXPECT_EQ(write(v, Layout::compact, KeyOrder::sorted), R"({"B":4,"a":3,"ab":2,"é":1})");
}

TEST(JsonWrite, SetReplacesInPlace) {
    Object o;
    o.set("x", 1);
    o.set("y", 2);
    o.set("x", 3);
    EXPECT_EQ(write(Value(o)), R"({"x":3,"y":2})");
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("nul\0", 4) + "\x01\x1f", R"("nul\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"Grüße 😀", "\"Grüße 😀\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write(Value(c.text)), c.json) << c.json;
        EXPECT_EQ(string_size(c.text), c.json.size()) << c.json;
        Result<Value> back = parse(c.json);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->as_string(), c.text);
    }
}

TEST(JsonWrite, IntegersAreExactOverBothRanges) {
    EXPECT_EQ(write(Value(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(write(Value(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(write(Value(0)), "0");
    EXPECT_EQ(write(Value(std::int32_t{-7})), "-7");
}

TEST(JsonParse, NumbersKeepTheirKind) {
    struct Case {
        std::string text;
        Value::Kind kind;
        std::string written;
    };
    const Case cases[] = {
        {"0", Value::Kind::unsigned_integer, "0"},
        {"18446744073709551615", Value::Kind::unsigned_integer, "18446744073709551615"},
        {"-1", Value::Kind::negative_integer, "-1"},
        {"-9223372036854775808", Value::Kind::negative_integer, "-9223372036854775808"},
        // Beyond 64 bits, -0, fractions and exponents are floating point.
        {"18446744073709551616", Value::Kind::floating, "18446744073709552000.0"},
        {"-9223372036854775809", Value::Kind::floating, "-9223372036854776000.0"},
        {"-0", Value::Kind::floating, "-0.0"},
        {"1.0", Value::Kind::floating, "1.0"},
        {"1e3", Value::Kind::floating, "1000.0"},
        {"2.5E-1", Value::Kind::floating, "0.25"},
        {"1e-400", Value::Kind::floating, "0.0"},
    };
    for (const Case& c : cases) {
        Result<Value> v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(write(*v), c.written) << c.text;
    }
}

TEST(JsonParse, RepeatedKeysKeepTheLastValueInFirstPlace) {
    Result<Value> v = parse(R"( {"a":1, "b":[true,null], "a":{"c":"d"}} )");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(write(*v), R"({"a":{"c":"d"},"b":[true,null]})");
}

TEST(JsonParse, SurrogatePairsAndEscapedKeys) {
    Result<Value> v = parse(R"({"\u0061\/":"\uD83D\uDE00\u00e9"})");
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_NE(v->as_object().find("a/"), nullptr);
    EXPECT_EQ(v->as_object().find("a/")->as_string(), "😀é");
}

TEST(JsonParse, SyntaxMessagesAndPositions) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"("a\qb")", "invalid escape at line 1 column 4"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a":1}})", "trailing characters at line 1 column 8"},
        {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
        {"[\n1,\n  ]", "trailing comma at line 3 column 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
    }
}

TEST(JsonParse, BytesMustBeUtf8InEveryString) {
    const std::string bad = "\"a\xff\"";
    EXPECT_EQ(parse_error(bad, Input::bytes), "invalid unicode code point at line 1 column 4");
    EXPECT_EQ(parse_error("{\"k\":[\"\xc3\x28\"]}", Input::bytes),
              "invalid unicode code point at line 1 column 10");
    // Overlong forms and encoded surrogates are not UTF-8 either.
    EXPECT_EQ(parse_error("\"\xc0\xaf\"", Input::bytes), "invalid unicode code point at line 1 column 4");
    EXPECT_EQ(parse_error("\"\xed\xa0\x80\"", Input::bytes),
              "invalid unicode code point at line 1 column 5");
    EXPECT_EQ(parse_error("\"Grüße\"", Input::bytes), "parsed: \"Grüße\"");
}

std::string nested(int levels, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonParse, NestingStopsAt128Levels) {
    EXPECT_TRUE(parse(nested(127)));
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonDescribe, FoundTexts) {
    struct Case {
        Value value;
        std::string text;
    };
    const Case cases[] = {
        {Value(), "null"},
        {Value(true), "boolean `true`"},
        {Value(false), "boolean `false`"},
        {Value(UINT64_MAX), "integer `18446744073709551615`"},
        {Value(-5), "integer `-5`"},
        {Value(2.5), "floating point `2.5`"},
        {Value(1e21), "floating point `1000000000000000000000.0`"},
        {Value(1e-7), "floating point `0.0000001`"},
        {Value("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\""},
        {Value(Array{}), "sequence"},
        {Value(Object{}), "map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(c.value), c.text);
    }
}

// A small record for the field cursor: one of each field kind.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    bool flag = false;
    std::int32_t level = 3;
    std::uint32_t version = 0;
    std::vector<std::string> tags;
    std::uint64_t count = 7;
};

Result<Sample> read_sample(Source& source) {
    Sample s;
    const Field fields[] = {
        text_field("name", s.name),
        optional_text_field("note", s.note),
        bool_field("flag", s.flag),
        i32_field("level", s.level),
        u32_field("version", s.version),
        texts_field("tags", s.tags),
        u64_field("count", s.count, "u64", Presence::defaulted),
    };
    if (Status st = source.record({"struct Sample", fields}); !st) return std::unexpected(st.error());
    return s;
}

std::string read_sample_text(std::string_view text) {
    Result<Sample> r = read_text_as<Sample>(text, Input::text, read_sample);
    if (!r) return r.error().message();
    return "ok " + r->name + " " + r->note.value_or("-") + " " + std::to_string(r->level) + " " +
           std::to_string(r->count);
}

std::string read_sample_value(std::string_view text) {
    Result<Value> v = parse(text);
    if (!v) return "parse: " + v.error().message();
    ValueSource source(*v);
    Result<Sample> r = read_sample(source);
    if (!r) return r.error().message();
    return "ok " + r->name + " " + r->note.value_or("-") + " " + std::to_string(r->level) + " " +
           std::to_string(r->count);
}

TEST(JsonFields, TextAndParsedValueReadAlike) {
    struct Case {
        std::string text;
        std::string from_text;
        std::string from_value;
    };
    const Case cases[] = {
        {R"({"name":"a","flag":true,"level":-1,"version":1,"tags":[]})", "ok a - -1 7", "ok a - -1 7"},
        {R"(["a","n",false,2,4294967295,["x"],9])", "ok a n 2 9", "ok a n 2 9"},
        {R"(["a","n",false,2,4294967295,["x"]])", "ok a n 2 7", "ok a n 2 7"},
        {R"(["a","n",false,2,1,[],9,0])", "trailing characters at line 1 column 25",
         "invalid length 8, expected 7 elements in sequence"},
        {R"(["a",null])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 10",
         "invalid length 2, expected struct Sample with 7 elements"},
        {R"({"name":"a"})", "missing field `flag` at line 1 column 12", "missing field `flag`"},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"level":"3"})", "invalid type: string \"3\", expected i32 at line 1 column 12",
         "invalid type: string \"3\", expected i32"},
        {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10",
         "invalid type: integer `1`, expected a string"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12",
         "invalid type: null, expected a string"},
        {R"({"note":5})", "invalid type: integer `5`, expected a string at line 1 column 9",
         "invalid type: integer `5`, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4",
         "invalid type: boolean `true`, expected struct Sample"},
        // A parsed value has no repeated keys and is read in key order:
        // "flag" fails before "name".
        {R"({"name":1,"flag":"x"})", "invalid type: integer `1`, expected a string at line 1 column 9",
         "invalid type: string \"x\", expected a boolean"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_sample_text(c.text), c.from_text) << c.text;
        EXPECT_EQ(read_sample_value(c.text), c.from_value) << c.text;
    }
}

TEST(JsonFields, MapsAndSequencesOfAnyLength) {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    Status st = read_text(R"({"mac":["a"],"win":[],"mac":["b","c"]})", Input::text, [&](Source& s) {
        return s.map([&](std::string key, Source& value) -> Status {
            Result<std::vector<std::string>> list = value.strings();
            if (!list) return std::unexpected(list.error());
            entries.emplace_back(std::move(key), std::move(*list));
            return {};
        });
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].first, "mac");
    EXPECT_EQ(entries[2].second, (std::vector<std::string>{"b", "c"}));

    Status not_map = read_text("[]", Input::text, [](Source& s) {
        return s.map([](std::string, Source& v) { return v.skip(); });
    });
    ASSERT_FALSE(not_map);
    EXPECT_EQ(not_map.error().message(), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonFields, SkippedValuesMustBeWellFormedAndNestAtMost127Levels) {
    auto read = [](const std::string& text) {
        Result<Sample> r = read_text_as<Sample>(text, Input::text, read_sample);
        return r ? std::string("ok") : r.error().message();
    };
    const std::string fields = R"("name":"a","flag":true,"level":1,"version":1,"tags":[])";
    EXPECT_EQ(read("{" + fields + R"(,"x":{"y":[1,{"z":null}]},"x":2})"), "ok");
    // The record is level 1, so a skipped value may open 126 more.
    EXPECT_EQ(read("{" + fields + ",\"x\":" + nested(126) + "}"), "ok");
    const std::string deep = "{" + fields + ",\"x\":" + nested(127) + "}";
    EXPECT_EQ(read(deep), "recursion limit exceeded at line 1 column " +
                              std::to_string(fields.size() + 6 + 127));
    EXPECT_EQ(read("{" + fields + R"(,"x":[1,]})"),
              "expected value at line 1 column " + std::to_string(fields.size() + 10));
    EXPECT_EQ(read("{" + fields + R"(,"x":{"a":1,}})"),
              "key must be a string at line 1 column " + std::to_string(fields.size() + 14));
    // Skipped numbers are checked by their grammar only.
    EXPECT_EQ(read("{" + fields + R"(,"x":[1e400,-0,18446744073709551616]})"), "ok");
    EXPECT_EQ(read("{" + fields + R"(,"x":01})"),
              "invalid number at line 1 column " + std::to_string(fields.size() + 8));
    EXPECT_EQ(read("{" + fields + R"(,"x":-)"),
              "invalid number at line 1 column " + std::to_string(fields.size() + 7));
}

TEST(JsonFields, FailureOfTheCallerIsPlacedAfterTheValueRead) {
    // A check of the caller's own, made after a value was read, is placed
    // where the reader stopped.
    Status st = read_text(R"(  "abc" )", Input::text, [](Source& s) -> Status {
        Result<std::string> r = s.string();
        if (!r) return std::unexpected(r.error());
        return fail("not wanted");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not wanted at line 1 column 7");
}

}  // namespace
}  // namespace kestrove::json
