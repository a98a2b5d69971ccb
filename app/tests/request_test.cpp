/*
 * Runs JSON texts through the request and settings readers and pins down what comes out: a tag for
 * an accepted request, the exact user-facing message for a refused one. One table drives most
 * request cases through parse and read_error, while the later tests look at the values delivered,
 * which the table's outcome strings cannot show. The cases cover two input shapes, an object whose
 * "action" key picks the request and an array whose first element does. They also fix which
 * failure is reported when an input has several.
 */
#include "app/request.hpp"

#include <gtest/gtest.h>

namespace kestrove {
namespace {

// Text that is not JSON is recorded as a failure with the text in the report, but the caller still
// gets a default Value and carries on. When a case shows both a parse failure and a wrong outcome,
// start with the parse failure.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    // EXPECT_TRUE does not leave the function, so the empty result has to be handled here before
    // it is dereferenced.
    return v ? *v : json::Value();
}

// Folds success and refusal into one string so that the table can compare both alike:
// {"action":"verify","gameId":5} gives "ok: verify", a refused text gives the error's user text.
// Field values are lost on the way.
std::string read_error(std::string_view text) {
    auto r = deserialize_request(parse(text));
    if (r) return "ok: " + std::string(request_tag(*r));
    return r.error().user_text();
}

// Forms the tail of the "unknown variant" messages and is compared character by character, so
// order, backticks and commas all count. A change to the tags the reader lists must be repeated
// here.
const std::string kAllTags =
    "`library`, `addGame`, `inspectFolder`, `changeSaveFolder`, `previewRestore`, `capture`, "
    "`restore`, `patchSnapshot`, `monitoring`, `toggleMonitoring`, `retention`, `saveSettings`, "
    "`verify`, `discover`, `compare`, `export`, `import`, `diagnostics`";

// A wrong JSON kind reads "invalid type", an integer outside the range "invalid value". The pairs
// sit on the borders: compressionLevel takes -2147483648 and refuses -2147483649, and
// storageLimitGb takes 18446744073709551615. An exponent alone makes a number floating point, so
// 3e0 is refused as `3.0`.
TEST(RequestReader, ReadsOrRefusesWithTheExactMessage) {
    struct Case {
        const char* json;
        std::string outcome;
    };
    // In array form the lengths in the messages leave out the tag: ["compare","a","b","c"] has
    // length 3. Too few elements name the struct variant, too many say "in sequence". When a key
    // is repeated, the last value wins, so restore followed by library reads as library.
    const Case cases[] = {
        {R"({"action":"verify","gameId":5})", "ok: verify"},
        {R"({"action":"capture","kind":"manual","label":""})", "ok: capture"},
        {R"({"action":"capture","kind":"manual"})", "missing field `label`"},
        {R"({"action":"Capture"})", "unknown variant `Capture`, expected one of " + kAllTags},
        {R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({})", "missing field `action`"},
        {R"([])", "missing field `action`"},
        {R"(null)", "invalid type: null, expected internally tagged enum Request"},
        {R"("library")", "invalid type: string \"library\", expected internally tagged enum Request"},
        {R"({"action":"compare","after":1,"before":2})", "invalid type: integer `1`, expected a string"},
        {R"({"action":"patchSnapshot","id":"a","label":"","notes":"","favorite":"yes","protected":false})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"action":"patchSnapshot","id":"a","label":"","notes":"","favorite":null,"protected":false})",
         "invalid type: null, expected a boolean"},
        {R"({"action":"export","gameId":"g","path":"/tmp/x.kestrove"})", "ok: export"},
        {R"({"action":"saveSettings","settings":{}})", "ok: saveSettings"},
        {R"({"action":"saveSettings","settings":null})", "invalid type: null, expected struct Settings"},
        {R"({"action":"saveSettings"})", "missing field `settings`"},
        {R"({"action":"saveSettings","settings":{"debounceMs":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":2.5}})",
         "invalid type: floating point `2.5`, expected i32"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":-1}})", "ok: saveSettings"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":4294967296}})",
         "invalid value: integer `4294967296`, expected i32"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":18446744073709551615}})",
         "invalid value: integer `18446744073709551615`, expected i32"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":-2147483649}})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":-2147483648}})", "ok: saveSettings"},
        {R"({"action":"saveSettings","settings":{"compressionLevel":3e0}})",
         "invalid type: floating point `3.0`, expected i32"},
        {R"({"action":"saveSettings","settings":{"storageLimitGb":18446744073709551615}})", "ok: saveSettings"},
        {R"({"action":"saveSettings","settings":{"storageLimitGb":2.5}})",
         "invalid type: floating point `2.5`, expected u64"},
        {R"({"action":"saveSettings","settings":{"debounceMs":"5"}})", "invalid type: string \"5\", expected u64"},
        {R"({"action":"saveSettings","settings":{"debounceMs":null}})", "invalid type: null, expected u64"},
        {R"({"action":"saveSettings","settings":{"notifications":null}})", "invalid type: null, expected a boolean"},
        {R"({"action":"saveSettings","settings":{"defaultRetention":7}})", "invalid type: integer `7`, expected a string"},
        {R"({"action":"saveSettings","settings":{"panicGameId":null,"zzz":{}}})", "ok: saveSettings"},
        // Settings keys are read in ascending key order: "compressionLevel" before "debounceMs".
        {R"({"action":"saveSettings","settings":{"debounceMs":-1,"compressionLevel":"x"}})",
         "invalid type: string \"x\", expected i32"},
        {R"({"action":"saveSettings","settings":"all"})", "invalid type: string \"all\", expected struct Settings"},
        {R"(["saveSettings",[true,false,1]])", "invalid type: integer `1`, expected a boolean"},
        // The action is judged before any field.
        {R"({"action":"nope","gameId":5})", "unknown variant `nope`, expected one of " + kAllTags},
        {R"({"action":null})", "invalid type: null, expected variant identifier"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier"},
        {R"({"action":"inspectFolder","path":"/p","gameId":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"action":"addGame","name":"","path":""})", "ok: addGame"},
        {R"(["library"])", "ok: library"},
        {R"(["patchSnapshot","a","","",true])",
         "invalid length 4, expected struct variant Request::PatchSnapshot with 5 elements"},
        {R"(["diagnostics","/a","/b","/c"])", "invalid length 3, expected 1 element in sequence"},
        {R"(["compare","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
        // A failing element is reported before a missing one.
        {R"(["compare",1])", "invalid type: integer `1`, expected a string"},
        {R"({"action":"saveSettings","settings":[true,true,true,true,3,2000,true,"100",0,null,1]})",
         "invalid length 11, expected 10 elements in sequence"},
        {R"(["capture",null,"panic",""])", "ok: capture"},
        {R"(["capture",null,"panic"])",
         "invalid length 2, expected struct variant Request::Capture with 3 elements"},
        {R"(["restore","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["restore"])", "invalid length 0, expected struct variant Request::Restore with 1 element"},
        {R"(["verify",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["capture",1])", "invalid type: integer `1`, expected a string"},
        {R"({"action":"restore","action":"library"})", "ok: library"},
        {R"({"Action":"library"})", "missing field `action`"},
        {R"({"action":"addGame","Name":"x","path":"/p"})", "missing field `name`"},
        // The first failing field in ascending key order wins over a missing one.
        {R"({"action":"addGame","path":1})", "invalid type: integer `1`, expected a string"},
        // Missing fields are reported in table order.
        {R"({"action":"patchSnapshot","id":"a"})", "missing field `label`"},
    };
    for (const auto& c : cases) {
        // A mismatch does not stop the loop, so one run shows every failing case. The JSON text is
        // printed because the cases have no names.
        EXPECT_EQ(read_error(c.json), c.outcome) << c.json;
    }
}

TEST(RequestReader, CarriesTheFieldValues) {
    auto capture = deserialize_request(parse(R"(["capture",null,"panic",""])"));
    // Leaves the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(capture);
    // Refers into `capture`, which must outlive it. std::get throws if the reader chose another
    // request type.
    const auto& c = std::get<request::Capture>(*capture);
    // The null in the first place after the tag leaves the id unset.
    EXPECT_FALSE(c.game_id);
    EXPECT_EQ(c.kind, "panic");
    // An empty label counts as given, whereas the table shows an absent one refused with "missing
    // field `label`".
    EXPECT_EQ(c.label, "");

    // The keys are shuffled, with the action near the end and an unknown "x" after it, so neither
    // order nor extra keys may matter. The texts differ from one another and the two booleans are
    // opposite, so swapped fields would show.
    auto patch = deserialize_request(parse(
        R"({"protected":true,"notes":"n","label":"l","id":"s","favorite":false,"action":"patchSnapshot","x":[1]})"));
    ASSERT_TRUE(patch);
    const auto& p = std::get<request::PatchSnapshot>(*patch);
    EXPECT_EQ(p.id, "s");
    EXPECT_EQ(p.label, "l");
    EXPECT_EQ(p.notes, "n");
    EXPECT_FALSE(p.favorite);
    EXPECT_TRUE(p.is_protected);

    // An explicit null is accepted for snapshotId and leaves it unset; the table's export case
    // omits the key altogether.
    auto exp = deserialize_request(parse(R"({"action":"export","gameId":"g","snapshotId":null,"path":"/a"})"));
    ASSERT_TRUE(exp);
    EXPECT_FALSE(std::get<request::Export>(*exp).snapshot_id);
}

TEST(SettingsReader, DefaultsAbsentKeysAndReadsPositions) {
    auto empty = deserialize_settings(parse("{}"));
    ASSERT_TRUE(empty);
    // Compared with a default-constructed Settings rather than spelled-out values, so a changed
    // default needs no edit here.
    EXPECT_EQ(*empty, Settings{});

    auto some = deserialize_settings(parse(
        R"({"notifications":true,"debounceMs":10,"defaultRetention":"7d","panicGameId":"g","unknown":1})"));
    ASSERT_TRUE(some);
    // Starts from the defaults, so the comparison also proves that keys absent from the JSON kept
    // theirs and that "unknown" changed nothing.
    Settings expected;
    expected.notifications = true;
    expected.debounce_ms = 10;  // read as given; saving checks the range
    expected.default_retention = "7d";
    expected.panic_game_id = "g";
    EXPECT_EQ(*some, expected);

    // A short array is accepted here, unlike for requests: its elements fill the leading fields
    // and the rest keep their defaults. The table covers the other end, where 11 elements are
    // refused because 10 are expected.
    auto positional = deserialize_settings(parse(R"([true,false])"));
    ASSERT_TRUE(positional);
    Settings p;
    p.launch_at_startup = true;
    p.minimize_to_tray = false;
    EXPECT_EQ(*positional, p);
}

}  // namespace
}  // namespace kestrove
