#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/tests/fake_shell.hpp"

namespace kestrove::shell {
namespace {

// Answers every dialog with a fixed choice and keeps the options it saw.
class FakeDialogs final : public Dialogs {
public:
    void choose(const DialogOptions& options, DialogDone done) override {
        seen.push_back(options);
        done(answer);
    }
    std::vector<DialogOptions> seen;
    std::optional<std::string> answer;
};

// Routes one call and waits for what goes to the page.
Delivery deliver(BridgeRouter& router, std::string_view message) {
    auto call = parse_call(message);
    if (!call) return Delivery{std::unexpected("unreadable: " + call.error().user_text()), {}, false, {}};
    std::promise<Delivery> delivery;
    auto future = delivery.get_future();
    router.handle(std::move(*call), [&delivery](Delivery d) { delivery.set_value(std::move(d)); });
    return future.get();
}

// Routes one call and waits for its answer.
Answer route(BridgeRouter& router, std::string_view message) { return deliver(router, message).answer; }

// An answer that travels as it is.
Delivery plain(Answer answer) { return Delivery{std::move(answer), {}, false, {}}; }

std::string token_of(std::string text) { return reply_token(ReplyText(std::move(text))); }

class Router : public ::testing::Test {
protected:
    WorkerPool pool{2};
    FakeDialogs dialogs;
    BridgeRouter router{pool, dialogs, [] { return Result<std::filesystem::path>("/home/ann"); }};
};

TEST(BridgeCall, ReadsIdCommandAndArguments) {
    auto call = parse_call(R"({"id":7,"command":"join_path","args":{"parts":["a"]}})");
    ASSERT_TRUE(call) << call.error().user_text();
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "join_path");
    EXPECT_EQ(json::write(call->args), R"({"parts":["a"]})");

    for (const char* bad : {"", "[]", "{", R"({"command":"x"})", R"({"id":-1,"command":"x"})",
                            R"({"id":"1","command":"x"})", R"({"id":1})", R"({"id":1,"command":3})"}) {
        EXPECT_FALSE(parse_call(bad)) << bad;
    }
}

// A page call as the page sees it: its arguments by name.
std::map<std::string, PageCall::Argument> arguments_of(const PageCall& call) {
    return {call.arguments.begin(), call.arguments.end()};
}

TEST(BridgeScripts, SettleAndDeliverAreFixedFunctionsWithTheirValuesAsArguments) {
    using Args = std::map<std::string, PageCall::Argument>;
    const PageCall reply = settle_call(3, plain(Answer(std::string(R"({"a":1})"))));
    const PageCall empty = settle_call(4, plain(Answer(std::string())));
    const PageCall refused = settle_call(5, plain(Answer(std::unexpected(std::string("Game \"x\" not found\n\xff")))));
    const std::string token = token_of(R"({"a":1})");
    const PageCall kept = settle_call(6, Delivery{Answer(std::string(R"({"a":1})")), token, false, {}});
    const PageCall same = settle_call(7, Delivery{Answer(std::string(R"({"a":1})")), token, true, {}});
    const PageCall rejected = settle_call(8, Delivery{Answer(std::unexpected(std::string("Disk full"))), {}, false, {}});
    const std::string none;
    EXPECT_EQ(arguments_of(reply),
              (Args{{"id", 3.0}, {"ok", 1.0}, {"value", std::string(R"({"a":1})")}, {"keep", none}}));
    EXPECT_EQ(arguments_of(empty), (Args{{"id", 4.0}, {"ok", 1.0}, {"value", std::string("null")}, {"keep", none}}));
    // Error texts reach the page as valid UTF-8.
    EXPECT_EQ(arguments_of(refused), (Args{{"id", 5.0},
                                           {"ok", 0.0},
                                           {"value", std::string("Game \"x\" not found\n\xef\xbf\xbd")},
                                           {"keep", none}}));
    // A kept reply carries its token; a repeated one travels without its text.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, token_of(R"({"a":2})"));
    EXPECT_EQ(arguments_of(kept), (Args{{"id", 6.0}, {"ok", 1.0}, {"value", std::string(R"({"a":1})")}, {"keep", token}}));
    EXPECT_EQ(arguments_of(same), (Args{{"id", 7.0}, {"ok", 2.0}, {"value", none}, {"keep", none}}));
    EXPECT_EQ(arguments_of(rejected), (Args{{"id", 8.0}, {"ok", 0.0}, {"value", std::string("Disk full")}, {"keep", none}}));
    // One function text for every answer, whatever it carries.
    EXPECT_EQ(reply.body, empty.body);
    EXPECT_EQ(reply.body, refused.body);
    EXPECT_EQ(reply.body, same.body);
    EXPECT_EQ(reply.body.find("3"), std::string_view::npos);

    const PageCall changed = deliver_call("library-changed", json::Value());
    const PageCall failed = deliver_call("engine-error", json::Value("Disk full"));
    EXPECT_EQ(arguments_of(changed), (Args{{"event", std::string("library-changed")}, {"payload", std::string("null")}}));
    EXPECT_EQ(arguments_of(failed), (Args{{"event", std::string("engine-error")}, {"payload", std::string(R"("Disk full")")}}));
    EXPECT_EQ(changed.body, failed.body);
}

TEST(BridgeScripts, AReplyInPiecesTravelsAndHashesAsItsWholeText) {
    // A library-like text of some size, cut where the hash's chunks and
    // the 8 KiB multiples fall and elsewhere.
    std::string whole = R"({"games":[],"settings":{},"snapshots":[)";
    for (int i = 0; whole.size() < 3 * 8192 + 100; ++i) {
        whole += R"({"id":"s)" + std::to_string(i) + R"(","files":[{"path":"slot/save.sav","size":8192}]},)";
    }
    whole += R"({}],"storageBytes":24576,"storagePath":"/data","warnings":[]})";
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {1}, {1023}, {1024}, {1025}, {8191, 8192, 8193}, {2 * 8192, 3 * 8192}, {whole.size() - 1}};
    for (const auto& at : cuts) {
        ReplyText pieces;
        std::size_t from = 0;
        for (std::size_t cut : at) {
            pieces.append(whole.substr(from, cut - from));
            from = cut;
        }
        pieces.append(whole.substr(from));
        ASSERT_EQ(pieces.pieces().size(), at.size() + 1);
        EXPECT_EQ(reply_token(pieces), token_of(whole)) << at.size();
        EXPECT_EQ(arguments_of(settle_call(1, Delivery{Answer(pieces), reply_token(pieces), false, {}}))["value"],
                  PageCall::Argument(whole));
    }
}

TEST(BridgeScripts, BridgeDefinesTheContractGlobals) {
    const std::string_view script = bridge_script();
    for (const char* part : {"window.webkit.messageHandlers.kestrove", "'kestroveBridge'", "'isDesktopShell'",
                             "__settle", "__deliver", "invoke('listen', { event })",
                             "invoke('unlisten', { event, id })"}) {
        EXPECT_NE(script.find(part), std::string_view::npos) << part;
    }
}

// Runs `script` in Node; its standard output and error together.
std::string run_in_node(const testing::TempDir& dir, const std::string& script) {
    testing::write_file(dir / "bridge.js", script);
    const std::string command = "node " + (dir / "bridge.js").string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot start node";
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (::pclose(pipe) != 0) output += "(node failed)";
    return output;
}

// The injected script itself, run in Node with a stand-in message channel:
// calls are posted as JSON texts, settled by the shell's scripts, errors
// arrive as plain strings and events reach exactly the live handlers.
TEST(BridgeScripts, BehavesAsTheContractSaysInAJavaScriptEngine) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::TempDir dir;
    const std::string harness = R"JS(
const posted = [];
let failPosts = false;
globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage(text) {
  if (failPosts) throw new Error('channel closed');
  posted.push(JSON.parse(text));
} } } } };
)JS" + std::string(bridge_script()) + R"JS(
const assert = require('node:assert/strict');
(async () => {
  const b = window.kestroveBridge;
  assert.equal(window.isDesktopShell, true);

  const reply = b.invoke('dispatch', { request: { action: 'library' } });
  assert.deepEqual(posted[0], { id: 1, command: 'dispatch', args: { request: { action: 'library' } } });
  window.kestroveBridge.__settle(1, true, { games: [] });
  assert.deepEqual(await reply, { games: [] });

  const nothing = b.invoke('save_dialog');
  assert.deepEqual(posted[1].args, {});
  window.kestroveBridge.__settle(2, true, null);
  assert.equal(await nothing, null);

  const refused = b.invoke('show_window', {});
  window.kestroveBridge.__settle(3, false, 'Command show_window not allowed');
  await assert.rejects(refused, (e) => e === 'Command show_window not allowed');

  const seen = [];
  const listening = b.listen('library-changed', (record) => seen.push(record));
  assert.deepEqual(posted[3], { id: 4, command: 'listen', args: { event: 'library-changed' } });
  window.kestroveBridge.__settle(4, true, 11);
  assert.equal(await listening, 11);
  window.kestroveBridge.__deliver('library-changed', null);
  window.kestroveBridge.__deliver('engine-error', 'Disk full');
  assert.deepEqual(seen, [{ event: 'library-changed', id: 11, payload: null }]);

  const dropped = b.unlisten('library-changed', 11);
  assert.deepEqual(posted[4], { id: 5, command: 'unlisten', args: { event: 'library-changed', id: 11 } });
  window.kestroveBridge.__deliver('library-changed', null);
  assert.equal(seen.length, 1);
  window.kestroveBridge.__settle(5, true, null);
  assert.equal(await dropped, null);

  // A library reply kept under its token: the next dispatch call names the
  // token, and a repeat resolves it with the very value kept, frozen so that
  // no holder can change what a later call receives.
  const first = b.invoke('dispatch', { request: { action: 'library' } });
  assert.deepEqual(posted[5], { id: 6, command: 'dispatch', args: { request: { action: 'library' } } });
  window.kestroveBridge.__settle(6, true, { games: [{ id: 'g1', files: [1, 2] }] }, 'T1');
  const library = await first;
  assert.ok(Object.isFrozen(library) && Object.isFrozen(library.games[0].files));
  const again = b.invoke('dispatch', { request: { action: 'library' } });
  const settings = b.invoke('dispatch', { request: { action: 'saveSettings' } });
  const home = b.invoke('home_dir', {});
  assert.equal(posted[6].kept, 'T1');
  assert.equal(posted[7].kept, 'T1');
  assert.equal('kept' in posted[8], false);
  window.kestroveBridge.__repeat(7);
  assert.equal(await again, library);
  // Other replies and errors leave what is kept alone.
  window.kestroveBridge.__settle(8, true, { saved: true }, '');
  assert.deepEqual(await settings, { saved: true });
  window.kestroveBridge.__settle(9, true, '/home/ann');
  assert.equal(await home, '/home/ann');
  const failing = b.invoke('dispatch', { request: { action: 'library' } });
  assert.equal(posted[9].kept, 'T1');
  window.kestroveBridge.__settle(10, false, 'Disk full');
  await assert.rejects(failing, (e) => e === 'Disk full');
  // A changed reply arrives whole and is kept in its turn; a call made
  // before it still gets the value it named.
  const before = b.invoke('dispatch', { request: { action: 'library' } });
  const changed = b.invoke('dispatch', { request: { action: 'library' } });
  window.kestroveBridge.__settle(12, true, { games: [] }, 'T2');
  assert.deepEqual(await changed, { games: [] });
  window.kestroveBridge.__repeat(11);
  assert.equal(await before, library);
  const after = b.invoke('dispatch', { request: { action: 'library' } });
  assert.equal(posted[12].kept, 'T2');
  window.kestroveBridge.__repeat(13);
  assert.deepEqual(await after, { games: [] });
  // A repeat for a call that named nothing rejects instead of hanging.
  const unnamed = b.invoke('home_dir', {});
  window.kestroveBridge.__repeat(14);
  await assert.rejects(unnamed, (e) => typeof e === 'string');

  failPosts = true;
  await assert.rejects(b.invoke('home_dir', {}), (e) => e === 'channel closed');
  console.log('bridge ok');
})().catch((e) => { console.log(String(e && e.stack || e)); process.exit(1); });
)JS";
    EXPECT_EQ(run_in_node(dir, harness), "bridge ok\n");
}

// The answers and events as the window hands them over: the fixed function
// called with its arguments, as the web view does, settles and delivers
// large replies, errors and payloads unchanged.
TEST(BridgeScripts, PageCallsSettleAndDeliverInAJavaScriptEngine) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::TempDir dir;
    // A library-sized reply: a hundred snapshots with text that needs escaping.
    json::Array snapshots;
    for (int i = 0; i < 100; ++i) {
        json::Object snapshot;
        const std::string n = std::to_string(i);
        snapshot.set("id", std::string("s").append(n));
        snapshot.set("label", std::string("Checkpoint \"").append(n).append("\" \u00e9\n</script>"));
        snapshots.push_back(json::Value(std::move(snapshot)));
    }
    json::Object library;
    library.set("snapshots", json::Value(std::move(snapshots)));
    const std::string reply = json::write(json::Value(std::move(library)));

    auto js = [](const PageCall& call) {
        json::Object args;
        for (const auto& [name, value] : call.arguments) {
            if (const double* number = std::get_if<double>(&value)) args.set(name, *number);
            else args.set(name, std::get<std::string>(value));
        }
        return "callPage(" + json::write(json::Value(std::string(call.body))) + ", " +
               json::write(json::Value(std::move(args))) + ");\n";
    };
    const std::string harness = R"JS(
globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage() {} } } } };
)JS" + std::string(bridge_script()) + R"JS(
const assert = require('node:assert/strict');
const callPage = (body, args) => new Function(...Object.keys(args), body)(...Object.values(args));
const b = window.kestroveBridge;
const seen = [];
(async () => {
  const big = b.invoke('dispatch', {});
  const nothing = b.invoke('home_dir', {});
  const refused = b.invoke('show_window', {});
  const listening = b.listen('engine-error', (e) => seen.push(e.payload));
)JS" + js(settle_call(4, plain(Answer(std::string("11"))))) +
                                js(settle_call(1, Delivery{Answer(reply), token_of(reply), false, {}})) + R"JS(
  const repeated = b.invoke('dispatch', {});
)JS" + js(settle_call(5, Delivery{Answer(reply), token_of(reply), true, {}})) +
                                js(settle_call(2, plain(Answer(std::string())))) +
                                js(settle_call(3, plain(Answer(std::unexpected(std::string("Command \"show_window\" not allowed\n")))))) +
                                R"JS(
  assert.equal(await listening, 11);
)JS" + js(deliver_call("engine-error", json::Value("Disk full: \"saves\""))) + R"JS(
  const library = await big;
  assert.equal(await repeated, library);
  assert.equal(library.snapshots.length, 100);
  assert.equal(library.snapshots[7].label, 'Checkpoint "7" \u00e9\n</script>');
  assert.equal(await nothing, null);
  await assert.rejects(refused, (e) => e === 'Command "show_window" not allowed\n');
  assert.deepEqual(seen, ['Disk full: "saves"']);
  console.log('page calls ok');
})().catch((e) => { console.log(String(e && e.stack || e)); process.exit(1); });
)JS";
    EXPECT_EQ(run_in_node(dir, harness), "page calls ok\n");
}

TEST(EventNames, LettersDigitsAndFourMarks) {
    for (const char* good : {"library-changed", "engine-error", "a", "A/b:c_d-9"}) EXPECT_TRUE(valid_event_name(good));
    for (const char* bad : {"", "library changed", "a.b", "é", "a\n"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST_F(Router, RefusesUnknownCommandsNamingThem) {
    for (const char* command : {"plugin:notification|notify", "show_window", "Dispatch", ""}) {
        json::Object message;
        message.set("id", 1);
        message.set("command", command);
        const Answer answer = route(router, json::write(json::Value(message)));
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.error(), "Command " + std::string(command) + " not allowed");
    }
}

TEST_F(Router, ListenAndUnlistenKeepSubscriptions) {
    const Answer first = route(router, R"({"id":1,"command":"listen","args":{"event":"library-changed"}})");
    const Answer second = route(router, R"({"id":2,"command":"listen","args":{"event":"engine-error"}})");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(router.subscriptions().any("library-changed"));
    EXPECT_TRUE(router.subscriptions().any("engine-error"));

    const std::string unlisten = R"({"id":3,"command":"unlisten","args":{"event":"library-changed","id":)" + first->text() + "}}";
    EXPECT_EQ(route(router, unlisten), Answer(std::string("null")));
    EXPECT_FALSE(router.subscriptions().any("library-changed"));
    EXPECT_TRUE(router.subscriptions().any("engine-error"));

    EXPECT_FALSE(route(router, R"({"id":4,"command":"listen","args":{"event":"bad name"}})"));
    EXPECT_FALSE(route(router, R"({"id":5,"command":"listen","args":{}})"));
    EXPECT_FALSE(route(router, R"({"id":6,"command":"unlisten","args":{"event":"x"}})"));
}

TEST_F(Router, HomeFolderAndJoinedPaths) {
    EXPECT_EQ(route(router, R"({"id":1,"command":"home_dir","args":{}})"), Answer(std::string(R"("/home/ann")")));
    const std::pair<const char*, const char*> joins[] = {
        {R"(["/home/ann","Saves","game.kestrove"])", R"("/home/ann/Saves/game.kestrove")"},
        {R"(["/home/ann","/tmp"])", R"("/tmp")"},
        {R"(["a","b"])", R"("a/b")"},
        {R"([])", R"("")"},
    };
    for (const auto& [parts, joined] : joins) {
        const std::string message = R"({"id":2,"command":"join_path","args":{"parts":)" + std::string(parts) + "}}";
        EXPECT_EQ(route(router, message), Answer(std::string(joined))) << parts;
    }
    EXPECT_FALSE(route(router, R"({"id":3,"command":"join_path","args":{"parts":["a",1]}})"));
    EXPECT_FALSE(route(router, R"({"id":4,"command":"join_path","args":{}})"));
}

TEST_F(Router, HomeFolderFailureIsItsText) {
    BridgeRouter homeless(pool, dialogs, [] { return Result<std::filesystem::path>(fail("No home folder")); });
    EXPECT_EQ(route(homeless, R"({"id":1,"command":"home_dir"})"), Answer(std::unexpected(std::string("No home folder"))));
}

TEST_F(Router, DialogsGetTheirOptionsAndAnswerThePathOrNull) {
    dialogs.answer = "/home/ann/Saves";
    EXPECT_EQ(route(router, R"({"id":1,"command":"open_dialog","args":{"directory":true,"multiple":false,)"
                            R"("title":"Choose the save folder","defaultPath":"/home/ann"}})"),
              Answer(std::string(R"("/home/ann/Saves")")));
    dialogs.answer.reset();
    EXPECT_EQ(route(router, R"({"id":2,"command":"save_dialog","args":{"defaultPath":"Elden Ring.kestrove",)"
                            R"("filters":[{"name":"Kestrove archive","extensions":["kestrove"]}]}})"),
              Answer(std::string("null")));
    ASSERT_EQ(dialogs.seen.size(), 2u);
    EXPECT_EQ(dialogs.seen[0], (DialogOptions{false, true, "Choose the save folder", "/home/ann", {}}));
    EXPECT_EQ(dialogs.seen[1],
              (DialogOptions{true, false, std::nullopt, "Elden Ring.kestrove", {{"Kestrove archive", {"kestrove"}}}}));

    for (const char* bad : {R"({"directory":"yes"})", R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
                            R"({"filters":[{"name":"x","extensions":[1]}]})", R"({"defaultPath":3})", "[]"}) {
        const std::string message = R"({"id":3,"command":"open_dialog","args":)" + std::string(bad) + "}";
        EXPECT_FALSE(route(router, message)) << bad;
    }
    EXPECT_EQ(dialogs.seen.size(), 2u);
}

TEST_F(Router, DispatchWaitsForTheLibraryThenRunsTheRequest) {
    testing::AppFixture fixture;
    std::promise<Answer> early;
    auto early_answer = early.get_future();
    auto call = parse_call(R"({"id":1,"command":"dispatch","args":{"request":{"action":"library"}}})");
    ASSERT_TRUE(call);
    router.handle(std::move(*call), [&early](Delivery d) { early.set_value(std::move(d.answer)); });
    EXPECT_EQ(early_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    router.set_app(fixture.app);
    const Answer answer = early_answer.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->text().find("\"games\":[]"), std::string::npos) << *answer;

    const Answer refused = route(router, R"({"id":2,"command":"dispatch","args":{"request":{"action":"nothing"}}})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("unknown variant `nothing`"), std::string::npos) << refused.error();
}

TEST_F(Router, LibraryRepliesTheEqualOfTheKeptOneTravelWithoutTheirText) {
    testing::AppFixture fixture;
    router.set_app(fixture.app);
    const std::string library = R"({"request":{"action":"library"}})";
    auto call = [](int id, const std::string& args, const std::string& kept) {
        std::string text = R"({"id":)" + std::to_string(id) + R"(,"command":"dispatch","args":)" + args;
        if (!kept.empty()) text += R"(,"kept":")" + kept + '"';
        return text + '}';
    };

    const Delivery first = deliver(router, call(1, library, ""));
    ASSERT_TRUE(first.answer) << first.answer.error();
    EXPECT_EQ(first.keep, reply_token(*first.answer));
    EXPECT_FALSE(first.same);

    const Delivery repeated = deliver(router, call(2, library, first.keep));
    ASSERT_TRUE(repeated.answer);
    EXPECT_EQ(*repeated.answer, *first.answer);
    EXPECT_TRUE(repeated.same);
    EXPECT_EQ(settle_call(2, repeated).arguments, settle_call(2, Delivery{Answer(std::string()), {}, true, {}}).arguments);

    // The page names another text: the reply goes whole.
    const Delivery other = deliver(router, call(3, library, token_of("{}")));
    EXPECT_FALSE(other.same);
    EXPECT_EQ(other.keep, first.keep);

    // Other requests and errors are neither kept nor repeated.
    const std::string settings =
        R"({"request":{"action":"saveSettings","settings":{"launchAtStartup":false,"minimizeToTray":true,)"
        R"("notifications":false,"panicNotifications":false,"compressionLevel":5,"debounceMs":1000,)"
        R"("ignoreTemporary":true,"defaultRetention":"100","storageLimitGb":10,"panicGameId":null}}})";
    const Delivery saved = deliver(router, call(4, settings, first.keep));
    ASSERT_TRUE(saved.answer) << saved.answer.error();
    EXPECT_TRUE(saved.keep.empty());
    EXPECT_FALSE(saved.same);
    const Delivery refused = deliver(router, call(5, R"({"request":{"action":"nothing"}})", first.keep));
    EXPECT_FALSE(refused.answer);
    EXPECT_TRUE(refused.keep.empty());
    EXPECT_FALSE(refused.same);
    const Delivery home = deliver(router, R"({"id":6,"command":"home_dir","args":{},"kept":")" + first.keep + R"("})");
    EXPECT_EQ(home.answer, Answer(std::string(R"("/home/ann")")));
    EXPECT_FALSE(home.same);

    // The library changed: the reply goes whole, under its own token.
    const Delivery changed = deliver(router, call(7, library, first.keep));
    ASSERT_TRUE(changed.answer);
    EXPECT_NE(*changed.answer, *first.answer);
    EXPECT_FALSE(changed.same);
    EXPECT_EQ(changed.keep, reply_token(*changed.answer));
    EXPECT_NE(changed.keep, first.keep);
}

}  // namespace
}  // namespace kestrove::shell
