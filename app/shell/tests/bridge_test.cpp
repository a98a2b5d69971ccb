/*
 * Checks both halves of the link between the page's script and the shell: call texts are parsed
 * and routed to answers, answers become page calls, and bridge.js turns those back into settled
 * promises. Tests on the shell's side block on a future until the router delivers. Tests on the
 * page's side generate a JavaScript program around bridge.js, run it in Node and compare the whole
 * output with one success line. The two play classes record steps while the C++ side runs and play
 * them in one go at the end, so the recording order is the order the page sees. The page channel
 * tests queue the main thread's work and run it in an order of their choosing, which makes reloads
 * and late replies repeatable.
 */
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/tests/fake_shell.hpp"
#include "app/tests/library_parts.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::shell {
namespace {

// Answers every dialog with a fixed choice and keeps the options it saw
// and the recent-files changes asked for.
class FakeDialogs final : public Dialogs {
public:
    // The options are recorded before the answer goes out, and the answer is given inside this
    // call. A test that has received its routed answer can therefore read the recorded options
    // without a lock.
    void choose(const DialogOptions& options, DialogDone done) override {
        seen.push_back(options);
        done(answer);
    }
    // This list is guarded, unlike the options: a test takes it away under the same mutex, so a
    // change arriving from a worker cannot collide with the read.
    void change_recent(const RecentChange& change) override {
        std::lock_guard lock(mutex);
        recent.push_back(change);
    }
    std::vector<DialogOptions> seen;
    // Read at the moment a dialog is asked for, so a test sets it before routing the call. Empty
    // stands for a cancelled dialog, which the page sees as null.
    std::optional<std::string> answer;
    std::mutex mutex;
    std::vector<RecentChange> recent;
};

// Routes one call and waits for what goes to the page.
Delivery deliver(BridgeRouter& router, std::string_view message) {
    // A message that does not parse is not routed at all. Its error comes back as a refused answer
    // beginning with "unreadable: ", which sets it apart from the router's own refusals in a
    // failure text.
    auto call = parse_call(message);
    if (!call) return Delivery{.answer = std::unexpected("unreadable: " + call.error().user_text())};
    // The callback holds this promise by reference, so it has to be called exactly once before the
    // function can return: a second call would throw from set_value, and without any call the get
    // below would block for good.
    std::promise<Delivery> delivery;
    auto future = delivery.get_future();
    router.handle(std::move(*call), [&delivery](Delivery d) { delivery.set_value(std::move(d)); });
    return future.get();
}

// Routes one call and waits for its answer.
Answer route(BridgeRouter& router, std::string_view message) { return deliver(router, message).answer; }

// An answer that travels as it is.
Delivery plain(Answer answer) { return Delivery{.answer = std::move(answer)}; }

// Expected tokens come from the same function the shell uses, applied to the text as a single
// piece, so no digest has to be written into a test.
std::string token_of(std::string text) { return reply_token(ReplyText(std::move(text))); }

// A text as a JavaScript string literal.
std::string quoted(const std::string& text) { return json::write(json::Value(text)); }

// Runs bridge.js itself, the file the build embeds, in Node, under its own
// name so that an error points into it.
std::string load_script() {
    // A JSON string is also a JavaScript literal, so quotes or backslashes in the build's path
    // cannot break the generated line. The same literal serves as the file to read and as the name
    // shown in stack traces.
    const std::string path = quoted(KESTROVE_BRIDGE_SCRIPT);
    // The script runs in Node's global context and finds `window` there, so a harness has to set
    // globalThis.window before the line returned here.
    return "require('node:vm').runInThisContext(require('node:fs').readFileSync(" + path +
           ", 'utf8'), { filename: " + path + " });\n";
}

// The router is built from the pool and the dialogs, so they are declared before it. Members are
// destroyed in reverse order, which takes the router down while both still exist.
class Router : public ::testing::Test {
protected:
    WorkerPool pool{2};
    FakeDialogs dialogs;
    // The home folder comes from a callback with a fixed path, so expected paths are the same
    // whoever runs the tests and nothing has to exist on disk.
    BridgeRouter router{pool, dialogs, [] { return Result<std::filesystem::path>("/home/ann"); }};
};

TEST(BridgeCall, ReadsIdCommandAndArguments) {
    auto call = parse_call(R"({"id":7,"command":"join_path","args":{"parts":["a"]}})");
    ASSERT_TRUE(call) << call.error().user_text();
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command, "join_path");
    EXPECT_EQ(json::write(call->args), R"({"parts":["a"]})");

    // Each text breaks one rule: empty, not an object, cut short, no id, a negative id, an id
    // given as text, no command, a command that is not text. Arguments are not among the required
    // members; a later test routes home_dir without any.
    for (const char* bad : {"", "[]", "{", R"({"command":"x"})", R"({"id":-1,"command":"x"})",
                            R"({"id":"1","command":"x"})", R"({"id":1})", R"({"id":1,"command":3})"}) {
        EXPECT_FALSE(parse_call(bad)) << bad;
    }
}

// A page call as the page sees it: its arguments by name.
std::map<std::string, PageCall::Argument> arguments_of(const PageCall& call) {
    // The map sorts by name, so comparisons do not depend on the order in which a page call lists
    // its arguments. If a name came twice, the first one would be kept.
    return {call.arguments.begin(), call.arguments.end()};
}

// A page call as the web view hands it over, in JavaScript: the function's
// text and its arguments by name, "body, {name: value, …}".
std::string page_call_js(const PageCall& call) {
    json::Object args;
    for (const auto& [name, value] : call.arguments) {
        // Numbers have to stay JavaScript numbers, because the id is compared as one on the page.
        // Anything else must be a string; std::get throws on another alternative instead of
        // writing a wrong value.
        if (const double* number = std::get_if<double>(&value)) args.set(name, *number);
        else args.set(name, std::get<std::string>(value));
    }
    return quoted(std::string(call.body)) + ", " + json::write(json::Value(std::move(args)));
}

TEST(BridgeScripts, SettleAndDeliverAreFixedFunctionsWithTheirValuesAsArguments) {
    using Args = std::map<std::string, PageCall::Argument>;
    const PageCall reply = settle_call(3, plain(Answer(std::string(R"({"a":1})"))));
    const PageCall empty = settle_call(4, plain(Answer(std::string())));
    // The byte ff cannot occur in UTF-8. The expectation below has ef bf bd in its place, the
    // encoding of the replacement character U+FFFD, while the quotes and the line break pass
    // through unchanged.
    const PageCall refused = settle_call(5, plain(Answer(std::unexpected(std::string("Game \"x\" not found\n\xff")))));
    const std::string token = token_of(R"({"a":1})");
    const PageCall kept = settle_call(6, Delivery{.answer = Answer(std::string(R"({"a":1})")), .keep = token});
    // The delivery still carries the full answer on the shell's side. Building the page call is
    // the step that leaves the text out when `same` is set, as the empty value expected below
    // shows.
    const PageCall same = settle_call(7, Delivery{.answer = Answer(std::string(R"({"a":1})")), .keep = token, .same = true, .base = token});
    const PageCall rejected = settle_call(8, plain(Answer(std::unexpected(std::string("Disk full")))));
    const std::string none;
    // The argument `ok` has three states across these cases: 1 for an answer, 0 for an error and 2
    // for a repeat of the reply named by `base`. The value is JSON text for an answer but the bare
    // message for an error.
    EXPECT_EQ(arguments_of(reply),
              (Args{{"id", 3.0}, {"ok", 1.0}, {"value", std::string(R"({"a":1})")}, {"keep", none}, {"base", none}}));
    // An empty answer travels as the text null, so the page still receives valid JSON to parse.
    EXPECT_EQ(arguments_of(empty), (Args{{"id", 4.0}, {"ok", 1.0}, {"value", std::string("null")}, {"keep", none}, {"base", none}}));
    // Error texts reach the page as valid UTF-8.
    EXPECT_EQ(arguments_of(refused), (Args{{"id", 5.0},
                                           {"ok", 0.0},
                                           {"value", std::string("Game \"x\" not found\n\xef\xbf\xbd")},
                                           {"keep", none},
                                           {"base", none}}));
    // A kept reply carries its token; a repeated one travels without its
    // text, naming the token of the reply it repeats.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(token, token_of(R"({"a":2})"));
    EXPECT_EQ(arguments_of(kept), (Args{{"id", 6.0}, {"ok", 1.0}, {"value", std::string(R"({"a":1})")}, {"keep", token}, {"base", none}}));
    EXPECT_EQ(arguments_of(same), (Args{{"id", 7.0}, {"ok", 2.0}, {"value", none}, {"keep", none}, {"base", token}}));
    EXPECT_EQ(arguments_of(rejected), (Args{{"id", 8.0}, {"ok", 0.0}, {"value", std::string("Disk full")}, {"keep", none}, {"base", none}}));
    // One function text for every answer, whatever it carries.
    EXPECT_EQ(reply.body, empty.body);
    EXPECT_EQ(reply.body, refused.body);
    EXPECT_EQ(reply.body, same.body);
    // Reply 3's id must reach the page as an argument and not inside the function text. The check
    // looks for the digit itself, so a literal 3 written anywhere in that text fails it too.
    EXPECT_EQ(reply.body.find("3"), std::string_view::npos);

    // The event name travels as a bare string while the payload travels as JSON text. That is why
    // the null payload becomes the four letters null and the text payload keeps its quotes.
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
    // The loop stops once the text has at least 24676 bytes, so that cuts at 8192, 16384 and 24576
    // all fall inside it.
    for (int i = 0; whole.size() < 3 * 8192 + 100; ++i) {
        whole += R"({"id":"s)" + std::to_string(i) + R"(","files":[{"path":"slot/save.sav","size":8192}]},)";
    }
    // Each round of the loop ends in a comma, so the empty object written here closes the list as
    // valid JSON.
    whole += R"({}],"storageBytes":24576,"storagePath":"/data","warnings":[]})";
    // Each inner list holds the offsets of one division, in ascending order because the piece
    // lengths are unsigned differences. For example 8191, 8192, 8193 gives four pieces: 8191
    // bytes, one byte, one byte and the rest. The empty list leaves the text in one piece.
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
        // One piece more than there are cuts shows that appending keeps the pieces apart; if they
        // were joined on the way, the token check below would prove nothing about divided text.
        ASSERT_EQ(pieces.pieces().size(), at.size() + 1);
        EXPECT_EQ(reply_token(pieces), token_of(whole)) << at.size();
        // The page knows nothing of pieces: the value argument has to be the joined text, whatever
        // the division.
        EXPECT_EQ(arguments_of(settle_call(1, Delivery{.answer = Answer(pieces), .keep = reply_token(pieces)}))["value"],
                  PageCall::Argument(whole));
    }
}

TEST(BridgeScripts, BridgeDefinesTheContractGlobals) {
    const std::string_view script = bridge_script();
    // A search of the text only: it shows that the names and calls the shell depends on appear in
    // the script. How they behave is shown by the tests that run it in Node.
    for (const char* part : {"window.webkit.messageHandlers.kestrove", "'kestroveBridge'", "'isDesktopShell'",
                             "__settle", "__deliver", "invoke('listen', { event })",
                             "invoke('unlisten', { event, id })"}) {
        EXPECT_NE(script.find(part), std::string_view::npos) << part;
    }
}

TEST(BridgeScripts, TheInjectedScriptIsTheFileByteForByte) {
    // The Node tests load the script from the file, while the shell uses the text built into the
    // program. This equality is what lets their results count for the built-in text as well.
    EXPECT_EQ(bridge_script(), testing::read_file(KESTROVE_BRIDGE_SCRIPT));
}

// Runs `script` in Node; its standard output and error together.
std::string run_in_node(const testing::TempDir& dir, const std::string& script) {
    testing::write_file(dir / "bridge.js", script);
    // Standard error is merged into the output, so a syntax error or a stack trace from Node
    // appears in the failed comparison instead of being lost.
    const std::string command = "node " + (dir / "bridge.js").string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot start node";
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // A failing exit status is made part of the output. Even a run that printed its success line
    // then no longer equals the expected text.
    if (::pclose(pipe) != 0) output += "(node failed)";
    return output;
}

// The injected script itself, run in Node with a stand-in message channel:
// calls are posted as JSON texts, settled by the shell's scripts, errors
// arrive as plain strings and events reach exactly the live handlers.
TEST(BridgeScripts, BehavesAsTheContractSaysInAJavaScriptEngine) {
    // The lookup's exit status decides: a machine without Node skips the test instead of failing
    // it.
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::TempDir dir;
    const std::string harness = R"JS(
const posted = [];
let failPosts = false;
globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage(text) {
  if (failPosts) throw new Error('channel closed');
  posted.push(JSON.parse(text));
} } } } };
)JS" + load_script() + R"JS(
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
  window.kestroveBridge.__repeat(7, 'T1');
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
  window.kestroveBridge.__repeat(11, 'T1');
  assert.equal(await before, library);
  const after = b.invoke('dispatch', { request: { action: 'library' } });
  assert.equal(posted[12].kept, 'T2');
  window.kestroveBridge.__repeat(13, 'T2');
  assert.deepEqual(await after, { games: [] });
  // A repeat for a call that named nothing rejects instead of hanging.
  const unnamed = b.invoke('home_dir', {});
  window.kestroveBridge.__repeat(14, '');
  await assert.rejects(unnamed, (e) => typeof e === 'string');

  failPosts = true;
  await assert.rejects(b.invoke('home_dir', {}), (e) => e === 'channel closed');
  console.log('bridge ok');
})().catch((e) => { console.log(String(e && e.stack || e)); process.exit(1); });
)JS";
    // The comparison covers the entire output: a warning, a stack trace or a promise that keeps
    // the script from reaching its last line all make it fail.
    EXPECT_EQ(run_in_node(dir, harness), "bridge ok\n");
}

// A repeat or a patch stands on the value its call named. One that names
// another value (a reply meant for another call) is not taken: a library
// call asks again without naming a value and gets the whole text; an action
// is not asked for twice, it fails with a text.
TEST(BridgeScripts, ARepeatOrPatchOnAnotherValueIsNotTaken) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::TempDir dir;
    // A patch is a pair: an order, and the reply's value holding just the new snapshots. In the
    // order, a number from 0 up takes that snapshot from the named reply and -1 takes the next one
    // sent. Against K3 with n3, n2, a, b, c, the order -1, 0, 1, 2, 3, 4 with n4 sent gives n4,
    // n3, n2, a, b, c. Renewed questions use up ids 3 and 5, so six library and two capture
    // messages make the eight posted at the end; a ninth would mean a capture was asked for twice.
    const std::string script = R"JS(
const posted = [];
globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage(text) { posted.push(JSON.parse(text)); } } } } };
)JS" + load_script() + R"JS(
const assert = require('node:assert/strict');
const library = { request: { action: 'library' } };
const reply = (...ids) => ({ games: [{ id: 'g1' }], snapshots: ids.map((id) => ({ id, files: [{ path: 'slot/save.sav' }] })) });
(async () => {
  const b = window.kestroveBridge;
  const first = b.invoke('dispatch', library);
  b.__settle(1, true, reply('c', 'b', 'a'), 'K1');
  const held = await first;

  const patched = b.invoke('dispatch', library);
  assert.equal(posted[1].kept, 'K1');
  b.__patch(2, 'K0', [[-1, 0, 1, 2], { games: [{ id: 'g1' }], snapshots: [reply('n1').snapshots[0]] }], 'K9');
  assert.deepEqual(posted[2], { id: 3, command: 'dispatch', args: library });
  b.__patch(2, 'K1', [[0], reply()], 'K9');  // a reply for a call already answered changes nothing
  b.__settle(3, true, reply('n2', 'a', 'b', 'c'), 'K2');
  assert.deepEqual(await patched, reply('n2', 'a', 'b', 'c'));

  const repeated = b.invoke('dispatch', library);
  assert.equal(posted[3].kept, 'K2');
  b.__repeat(4, 'K1');
  assert.deepEqual(posted[4], { id: 5, command: 'dispatch', args: library });
  b.__settle(5, true, reply('n3', 'n2', 'a', 'b', 'c'), 'K3');
  const whole = await repeated;
  assert.deepEqual(whole, reply('n3', 'n2', 'a', 'b', 'c'));

  // The next call names the whole reply, and a change against it is taken.
  const next = b.invoke('dispatch', library);
  assert.equal(posted[5].kept, 'K3');
  b.__patch(6, 'K3', [[-1, 0, 1, 2, 3, 4], { games: [{ id: 'g1' }], snapshots: [reply('n4').snapshots[0]] }], 'K4');
  const changed = await next;
  assert.deepEqual(changed, reply('n4', 'n3', 'n2', 'a', 'b', 'c'));
  assert.equal(changed.snapshots[1], whole.snapshots[0]);

  const capture = { request: { action: 'capture', gameId: 'g1', kind: 'manual', label: '' } };
  const captured = b.invoke('dispatch', capture);
  const marked = b.invoke('dispatch', capture);
  assert.equal(posted[6].kept, 'K4');
  b.__patch(7, 'K4', [[0], reply()], 'K9');
  b.__repeat(8, 'K4');
  await assert.rejects(captured, (e) => e === 'The reply did not arrive; try again');
  await assert.rejects(marked, (e) => e === 'The reply did not arrive; try again');
  assert.equal(posted.length, 8);
  assert.ok(held !== changed);
  console.log('bridge ok');
})().catch((e) => { console.log(String(e && e.stack || e)); process.exit(1); });
)JS";
    EXPECT_EQ(run_in_node(dir, script), "bridge ok\n");
}

// The answers and events as the window hands them over: the fixed function
// called with its arguments, as the web view does, settles and delivers
// large replies, errors and payloads unchanged.
TEST(BridgeScripts, PageCallsSettleAndDeliverInAJavaScriptEngine) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::TempDir dir;
    // A library-sized reply: a hundred snapshots with text that needs escaping.
    json::Array snapshots;
    // The ids and labels carry their number, so one snapshot picked out on the page, number 7, can
    // be compared with its exact text.
    for (int i = 0; i < 100; ++i) {
        json::Object snapshot;
        const std::string n = std::to_string(i);
        snapshot.set("id", std::string("s").append(n));
        // Quotes, a letter outside ASCII, a line break and a closing script tag have to survive
        // two layers of escaping: the reply's own JSON, and the JSON string that carries the reply
        // as an argument.
        snapshot.set("label", std::string("Checkpoint \"").append(n).append("\" \u00e9\n</script>"));
        snapshots.push_back(json::Value(std::move(snapshot)));
    }
    json::Object library;
    library.set("snapshots", json::Value(std::move(snapshots)));
    const std::string reply = json::write(json::Value(std::move(library)));

    // Turns one page call into one JavaScript statement. The function text and the arguments stay
    // separate, as they do when the web view is given them.
    auto js = [](const PageCall& call) {
        return "callPage(" + page_call_js(call) + ");\n";
    };
    // callPage makes a function whose parameters are the argument names and calls it with their
    // values. The calls get ids 1 to 4 in the order they are made. The fifth is made after reply 1
    // has been settled, since only then is there a held value for it to name; reply 5 can then
    // travel as a repeat and must resolve to the very same object.
    const std::string harness = R"JS(
globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage() {} } } } };
)JS" + load_script() + R"JS(
const assert = require('node:assert/strict');
const callPage = (body, args) => new Function(...Object.keys(args), body)(...Object.values(args));
const b = window.kestroveBridge;
const seen = [];
(async () => {
  const big = b.invoke('dispatch', { request: { action: 'library' } });
  const nothing = b.invoke('home_dir', {});
  const refused = b.invoke('show_window', {});
  const listening = b.listen('engine-error', (e) => seen.push(e.payload));
)JS" + js(settle_call(4, plain(Answer(std::string("11"))))) +
                                js(settle_call(1, Delivery{.answer = Answer(reply), .keep = token_of(reply)})) + R"JS(
  const repeated = b.invoke('dispatch', { request: { action: 'library' } });
)JS" + js(settle_call(5, Delivery{.answer = Answer(reply), .keep = token_of(reply), .same = true, .base = token_of(reply)})) +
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
    // The last name uses all four marks, the slash, colon, underscore and hyphen, along with
    // capitals and a digit.
    for (const char* good : {"library-changed", "engine-error", "a", "A/b:c_d-9"}) EXPECT_TRUE(valid_event_name(good));
    // Refused are the empty name, a space, a dot, a letter outside ASCII and a trailing line
    // break, the last of which is easily let through by a check that stops at the end of a line.
    for (const char* bad : {"", "library changed", "a.b", "é", "a\n"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST_F(Router, RefusesUnknownCommandsNamingThem) {
    // Names are matched exactly: "Dispatch" differs from the known command by its capital alone,
    // and the empty name parses as a call but is still refused, leaving two spaces in the message.
    for (const char* command : {"plugin:notification|notify", "show_window", "Dispatch", ""}) {
        json::Object message;
        message.set("id", 1);
        message.set("command", command);
        // The message is written by the JSON writer instead of being pasted together, so a command
        // name with special characters still arrives as it stands.
        const Answer answer = route(router, json::write(json::Value(message)));
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.error(), "Command " + std::string(command) + " not allowed");
    }
}

TEST_F(Router, ListenAndUnlistenKeepSubscriptions) {
    const Answer first = route(router, R"({"id":1,"command":"listen","args":{"event":"library-changed"}})");
    const Answer second = route(router, R"({"id":2,"command":"listen","args":{"event":"engine-error"}})");
    ASSERT_TRUE(first && second);
    // Subscription ids differ across events too, not just within one event.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(router.subscriptions().any("library-changed"));
    EXPECT_TRUE(router.subscriptions().any("engine-error"));

    // The answer to listen is the id as JSON text, so it can be placed in the next message as a
    // number without conversion.
    const std::string unlisten = R"({"id":3,"command":"unlisten","args":{"event":"library-changed","id":)" + first->text() + "}}";
    EXPECT_EQ(route(router, unlisten), Answer(std::string("null")));
    EXPECT_FALSE(router.subscriptions().any("library-changed"));
    // Ending one subscription must leave those of other events in place.
    EXPECT_TRUE(router.subscriptions().any("engine-error"));

    // Three refusals: a name with a space, a listen without an event, and an unlisten without the
    // id that says which subscription to end.
    EXPECT_FALSE(route(router, R"({"id":4,"command":"listen","args":{"event":"bad name"}})"));
    EXPECT_FALSE(route(router, R"({"id":5,"command":"listen","args":{}})"));
    EXPECT_FALSE(route(router, R"({"id":6,"command":"unlisten","args":{"event":"x"}})"));
}

TEST_F(Router, HomeFolderAndJoinedPaths) {
    EXPECT_EQ(route(router, R"({"id":1,"command":"home_dir","args":{}})"), Answer(std::string(R"("/home/ann")")));
    // Joining follows the rule of filesystem paths: an absolute part discards what came before it,
    // so "/home/ann" and "/tmp" give "/tmp". No parts at all give an empty path and not an error.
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
    // One part that is not text refuses the whole call; it is neither skipped nor converted.
    EXPECT_FALSE(route(router, R"({"id":3,"command":"join_path","args":{"parts":["a",1]}})"));
    EXPECT_FALSE(route(router, R"({"id":4,"command":"join_path","args":{}})"));
}

TEST_F(Router, HomeFolderFailureIsItsText) {
    // A second router over the same pool and dialogs, differing only in a home lookup that fails.
    // The error text has to reach the page without anything added to it.
    BridgeRouter homeless(pool, dialogs, [] { return Result<std::filesystem::path>(fail("No home folder")); });
    EXPECT_EQ(route(homeless, R"({"id":1,"command":"home_dir"})"), Answer(std::unexpected(std::string("No home folder"))));
}

TEST_F(Router, DialogsGetTheirOptionsAndAnswerThePathOrNull) {
    dialogs.answer = "/home/ann/Saves";
    // The first flag expected further down is set for a save dialog and the second for choosing a
    // folder, so this call should be recorded as false, true.
    EXPECT_EQ(route(router, R"({"id":1,"command":"open_dialog","args":{"directory":true,"multiple":false,)"
                            R"("title":"Choose the save folder","defaultPath":"/home/ann"}})"),
              Answer(std::string(R"("/home/ann/Saves")")));
    // From here the dialog counts as cancelled. That is a successful answer holding null, so the
    // page's promise resolves instead of rejecting.
    dialogs.answer.reset();
    EXPECT_EQ(route(router, R"({"id":2,"command":"save_dialog","args":{"defaultPath":"Elden Ring.kestrove",)"
                            R"("filters":[{"name":"Kestrove archive","extensions":["kestrove"]}]}})"),
              Answer(std::string("null")));
    ASSERT_EQ(dialogs.seen.size(), 2u);
    EXPECT_EQ(dialogs.seen[0], (DialogOptions{false, true, "Choose the save folder", "/home/ann", {}}));
    // The page suggested the bare name "Elden Ring.kestrove", and the dialog receives it placed in
    // the home folder. The title was not sent and stays empty instead of becoming an empty text.
    EXPECT_EQ(dialogs.seen[1],
              (DialogOptions{true, false, std::nullopt, "/home/ann/Elden Ring.kestrove",
                             {{"Kestrove archive", {"kestrove"}}}}));

    // Each argument set has one member of the wrong kind, an incomplete filter, or is not an
    // object at all.
    for (const char* bad : {R"({"directory":"yes"})", R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
                            R"({"filters":[{"name":"x","extensions":[1]}]})", R"({"defaultPath":3})", "[]"}) {
        const std::string message = R"({"id":3,"command":"open_dialog","args":)" + std::string(bad) + "}";
        EXPECT_FALSE(route(router, message)) << bad;
    }
    // Still two dialogs: arguments are checked before a dialog is asked for, so a malformed call
    // does not put anything on the screen.
    EXPECT_EQ(dialogs.seen.size(), 2u);
}

TEST(SaveDialogPath, TheSuggestedNameGoesIntoTheLastFolderElseTheHomeFolder) {
    using Folder = std::optional<std::filesystem::path>;
    const Folder home = std::filesystem::path("/home/ann");
    const Folder last = std::filesystem::path("/media/ann/USB Stick/backups");
    const Folder none;
    // The rows fix the order of preference. An absolute suggestion stands as it is; any other name
    // goes into the last folder, else into the home folder; with neither, the bare name is
    // proposed. Without a name the folder itself is proposed with a closing slash, as in
    // "/home/ann/", and with nothing known there is no proposal.
    const struct {
        std::optional<std::string> suggested;
        Folder last_folder;
        Folder home;
        std::optional<std::string> proposed;
    } cases[] = {
        {"kestrove-diagnostics.json", none, home, "/home/ann/kestrove-diagnostics.json"},
        {"Elden Ring-history.kestrove", none, home, "/home/ann/Elden Ring-history.kestrove"},
        {"Hades-snapshot.kestrove", last, home, "/media/ann/USB Stick/backups/Hades-snapshot.kestrove"},
        {"reports/kestrove-diagnostics.json", none, home, "/home/ann/reports/kestrove-diagnostics.json"},
        {"/tmp/Hades-history.kestrove", last, home, "/tmp/Hades-history.kestrove"},
        {std::nullopt, none, home, "/home/ann/"},
        {std::nullopt, last, home, "/media/ann/USB Stick/backups/"},
        {"kestrove-diagnostics.json", none, none, "kestrove-diagnostics.json"},
        {std::nullopt, none, none, std::nullopt},
    };
    for (const auto& c : cases) {
        // The case's inputs are printed on failure, because the rows carry no names of their own.
        EXPECT_EQ(save_dialog_path(c.suggested, c.last_folder, c.home), c.proposed)
            << c.suggested.value_or("(none)") << " in " << c.last_folder.value_or(c.home.value_or("(none)"));
    }
    // The kind is the suggested name's extension with its dot, and empty when no name was
    // suggested.
    EXPECT_EQ(save_dialog_kind("Hades-history.kestrove"), ".kestrove");
    EXPECT_EQ(save_dialog_kind("kestrove-diagnostics.json"), ".json");
    EXPECT_EQ(save_dialog_kind(std::nullopt), "");
}

// The toolkit's save dialog adds no extension: a name without the filter's
// own gets it, so the import dialog's filter shows the file.
TEST(SaveDialogChoice, GetsTheFiltersExtensionUnlessItEndsWithOne) {
    const std::vector<FileFilter> archive{{"Kestrove archive", {"kestrove"}}};
    const std::vector<FileFilter> reports{{"Report", {"json", "txt"}}, {"Archive", {"kestrove"}}};
    // Only the end of the file name counts, and capitals matter: "save.KESTROVE" and
    // "save.kestrove.bak" both get another extension, while a dot in a folder's name is ignored. A
    // closing dot is not doubled, so "save." becomes "save.kestrove". An ending from any of the
    // filters is accepted, yet a name without one gets the first extension of the first filter,
    // json here. Without filters the name stays as chosen.
    const struct {
        const char* chosen;
        // A reference to one of the lists above, so rows share them; the empty list in the last
        // row is a temporary that lives as long as the table.
        const std::vector<FileFilter>& filters;
        const char* path;
    } cases[] = {
        {"/home/ann/Hades-history.kestrove", archive, "/home/ann/Hades-history.kestrove"},
        {"/home/ann/save", archive, "/home/ann/save.kestrove"},
        {"/home/ann/save.tar", archive, "/home/ann/save.tar.kestrove"},
        {"/home/ann/save.KESTROVE", archive, "/home/ann/save.KESTROVE.kestrove"},
        {"/home/ann/save.kestrove.bak", archive, "/home/ann/save.kestrove.bak.kestrove"},
        {"/home/ann/save.", archive, "/home/ann/save.kestrove"},
        {"/home/ann/.kestrove", archive, "/home/ann/.kestrove.kestrove"},
        {"/home/ann/my.saves/AC", archive, "/home/ann/my.saves/AC.kestrove"},
        {"/home/ann/notes.txt", reports, "/home/ann/notes.txt"},
        {"/home/ann/old.kestrove", reports, "/home/ann/old.kestrove"},
        {"/home/ann/notes", reports, "/home/ann/notes.json"},
        {"/home/ann/notes", {}, "/home/ann/notes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(save_dialog_choice(c.chosen, c.filters), c.path) << c.chosen;
    }
}

TEST_F(Router, TheSaveDialogsAnswerCarriesTheFiltersExtension) {
    const std::string archive = R"("filters":[{"name":"Kestrove archive","extensions":["kestrove"]}])";
    // The third row sends no filters, so the chosen name comes back without an extension although
    // the suggested name had one: the filters decide, not the suggestion.
    const struct {
        std::string args;
        const char* chosen;
        const char* answer;
    } cases[] = {
        {R"({"defaultPath":"Hades-history.kestrove",)" + archive + "}", "/home/ann/Hades", R"("/home/ann/Hades.kestrove")"},
        {R"({"defaultPath":"Hades-history.kestrove",)" + archive + "}", "/home/ann/Hades.kestrove",
         R"("/home/ann/Hades.kestrove")"},
        {R"({"defaultPath":"kestrove-diagnostics.json"})", "/home/ann/report", R"("/home/ann/report")"},
    };
    for (const auto& c : cases) {
        dialogs.answer = c.chosen;
        EXPECT_EQ(route(router, R"({"id":1,"command":"save_dialog","args":)" + c.args + "}"),
                  Answer(std::string(c.answer)))
            << c.chosen;
    }
}

// A save dialog opens in the folder chosen last in a save dialog for the
// same kind of file during the run, else in the home folder; a cancelled
// dialog or an open dialog changes nothing, nor does a folder removed since.
TEST(SaveDialogFolders, KeptPerKindOfFileForTheRun) {
    testing::TempDir dir;
    // These folders are created for real, because a remembered folder is used only while it still
    // exists.
    const std::filesystem::path home = dir / "home";
    const std::filesystem::path usb = dir / "usb";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(usb / "reports");
    WorkerPool pool{1};
    FakeDialogs dialogs;
    BridgeRouter router{pool, dialogs, [&] { return Result<std::filesystem::path>(home); }};
    // Returns the path the dialog was opened with and not the one chosen in it. The effect of a
    // choice therefore shows in the result of a later call. The name is placed in the message
    // without escaping, so it must not hold quotes or backslashes.
    const auto save = [&](std::string_view name, std::optional<std::string> answer) {
        dialogs.answer = std::move(answer);
        const std::string message =
            R"({"id":1,"command":"save_dialog","args":{"defaultPath":")" + std::string(name) + "\"}}";
        EXPECT_TRUE(route(router, message));
        return dialogs.seen.back().default_path.value_or("(none)");
    };

    EXPECT_EQ(save("kestrove-diagnostics.json", std::nullopt), (home / "kestrove-diagnostics.json").native());
    // The choice falls in the reports folder, but this dialog had already been opened at the home
    // folder; the next call is the first to show the new place. That one is cancelled, and the
    // later repeat shows that cancelling did not clear the folder.
    EXPECT_EQ(save("kestrove-diagnostics.json", (usb / "reports" / "report.json").native()),
              (home / "kestrove-diagnostics.json").native());
    EXPECT_EQ(save("kestrove-diagnostics.json", std::nullopt), (usb / "reports" / "kestrove-diagnostics.json").native());
    // The archive kind has no folder yet, so it starts at the home folder although a report's
    // folder is already remembered.
    EXPECT_EQ(save("Hades-history.kestrove", (usb / "Hades-history.kestrove").native()),
              (home / "Hades-history.kestrove").native())
        << "an archive's dialog keeps its own folder";
    EXPECT_EQ(save("Hades-snapshot.kestrove", std::nullopt), (usb / "Hades-snapshot.kestrove").native());
    EXPECT_EQ(save("kestrove-diagnostics.json", std::nullopt), (usb / "reports" / "kestrove-diagnostics.json").native());

    // An open dialog is answered with another folder; the archive's dialog at the end still
    // opening on the stick shows that this left no trace.
    dialogs.answer = (dir / "elsewhere").native();
    ASSERT_TRUE(route(router, R"({"id":2,"command":"open_dialog","args":{"defaultPath":"/"}})"));
    // Removing the folder remembered for reports sends that kind back to the home folder, while
    // the archive's folder, the parent of the removed one, stays in use.
    std::filesystem::remove_all(usb / "reports");
    EXPECT_EQ(save("kestrove-diagnostics.json", std::nullopt), (home / "kestrove-diagnostics.json").native())
        << "a removed folder is passed over";
    EXPECT_EQ(save("Hades-history.kestrove", std::nullopt), (usb / "Hades-history.kestrove").native());
}

}  // namespace

// How a recent-files change shows in a failure (found next to the type).
void PrintTo(const RecentChange& change, std::ostream* out) {
    *out << "{drop " << change.drop.value_or("(none)") << ", add " << change.add.value_or("(none)") << "}";
}

namespace {

// What the recent-files list changes for a renamed save: the chosen name's
// entry goes only when nothing is there (a file, a folder or a link the
// user has there stays listed), the written file comes only when the
// request wrote it.
TEST(RecentChange, DropsTheChosenNameWhenNothingIsThereAndAddsTheFileWritten) {
    testing::TempDir dir;
    testing::write_file(dir / "notes", "chapter=3 gold=120\n");
    std::filesystem::create_directories(dir / "backups");
    // The link's target does not exist. A check that follows links would report that nothing is
    // there, but the link itself is an entry the user has, so its row expects no drop.
    std::filesystem::create_symlink(dir / "gone", dir / "link");
    testing::write_file(dir / "written.kestrove", testing::make_content(testing::ContentKind::zeros, 8192));
    const auto path = [&](const char* name) { return (dir / name).native(); };
    // The chosen and the written name are judged apart. A chosen name is dropped when nothing at
    // all stands under it, and a written one is added when it is a file: "missing.kestrove" was
    // not written, and "backups" is a folder, so neither is added.
    const struct {
        const char* chosen;
        const char* written;
        std::optional<std::string> drop;
        std::optional<std::string> add;
    } cases[] = {
        {"live set", "written.kestrove", path("live set"), path("written.kestrove")},
        {"live set", "missing.kestrove", path("live set"), std::nullopt},
        {"notes", "written.kestrove", std::nullopt, path("written.kestrove")},
        {"backups", "written.kestrove", std::nullopt, path("written.kestrove")},
        {"link", "written.kestrove", std::nullopt, path("written.kestrove")},
        {"notes", "backups", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recent_change(RenamedSave{path(c.chosen), path(c.written)}), (RecentChange{c.drop, c.add}))
            << c.chosen << " written as " << c.written;
    }
}

// A save dialog's name that got the extension is put right on the
// recent-files list once the request that writes that path has been
// answered, whether it wrote the file or failed, and only then; a name that
// was kept, and every other request, leaves the list to the toolkit.
TEST(RecentChange, AskedOnceTheRequestWritingTheRenamedSaveIsAnswered) {
    testing::AppFixture fixture;
    testing::TempDir dir;
    const std::filesystem::path home = dir / "home";
    const std::filesystem::path saves = dir / "saves";
    // Save files one byte below 8 KiB, exactly 8 KiB, and one byte above 16 KiB.
    for (std::uint64_t size : {8191, 8192, 16385}) {
        testing::write_file(saves / ("slot" + std::to_string(size) + ".sav"),
                            testing::make_content(testing::ContentKind::zeros, size));
    }
    testing::write_file(saves / "thumbnail.bin", testing::make_content(testing::ContentKind::random, 24576));
    for (int i = 0; i < 40; ++i) {
        testing::write_file(saves / "profiles" / ("p" + std::to_string(i) + ".json"),
                            R"({"profile":)" + std::to_string(i) + R"(,"volume":0.5})");
    }
    // This file makes the typed name "notes" one that exists, so a later row expects its entry to
    // stay listed.
    testing::write_file(home / "notes", "chapter=3 gold=120\n");
    std::string game_id;
    {
        // The engine is held for this block only, so it is free again before the routed requests
        // below need it.
        auto engine = fixture.app.state->engine->lock();
        auto game = (*engine)->add_game("Hades", saves.string(), std::nullopt);
        ASSERT_TRUE(game) << game.error().user_text();
        game_id = game->id;
    }
    WorkerPool pool{2};
    FakeDialogs dialogs;
    BridgeRouter router{pool, dialogs, [&] { return Result<std::filesystem::path>(home); }};
    // Dispatch calls wait until the router has its app. Without this line the helpers below would
    // block on their first request.
    router.set_app(fixture.app);

    const std::string archive = R"("filters":[{"name":"Kestrove archive","extensions":["kestrove"]}])";
    const std::string report = R"("filters":[{"name":"Report","extensions":["json"]}])";
    // Returns the path as the page receives it, with any extension already added. Later requests
    // must use this text, since the pending change to the recent-files list is tied to the path
    // they write.
    const auto save_dialog = [&](const std::string& filters, const char* chosen) {
        dialogs.answer = (home / chosen).native();
        const Answer answer =
            route(router, R"({"id":1,"command":"save_dialog","args":{"defaultPath":"x",)" + filters + "}}");
        EXPECT_TRUE(answer);
        return answer ? json::parse(answer->text())->as_string() : std::string();
    };
    // Game and path go through the JSON writer because a path may hold characters that need
    // escaping.
    const auto export_to = [&](const std::string& game, const std::string& path) {
        return route(router, R"({"id":2,"command":"dispatch","args":{"request":{"action":"export","gameId":)" +
                                 json::write(json::Value(game)) + R"(,"snapshotId":null,"path":)" +
                                 json::write(json::Value(path)) + "}}}");
    };
    // This request is written as an array of its name and the path, where the export is an object;
    // the router has to recognise the written path in both forms.
    const auto diagnostics_to = [&](const std::string& path) {
        return route(router, R"({"id":3,"command":"dispatch","args":{"request":["diagnostics",)" +
                                 json::write(json::Value(path)) + "]}}");
    };
    // Takes the list and leaves an empty one, so each check sees just the changes since the one
    // before. It is read as soon as an answer has arrived, so these checks rely on the change
    // being asked for before the answer is delivered.
    const auto changes = [&] {
        std::lock_guard lock(dialogs.mutex);
        return std::exchange(dialogs.recent, {});
    };
    const auto at = [&](const char* name) { return (home / name).native(); };

    std::string written = save_dialog(archive, "live set");
    EXPECT_EQ(written, at("live set.kestrove"));
    // An export to some other path leaves the renamed save pending. The next export writes the
    // dialog's path and brings the change: out goes "live set", in comes "live set.kestrove".
    ASSERT_TRUE(export_to(game_id, at("elsewhere.kestrove")));
    EXPECT_EQ(changes(), std::vector<RecentChange>{}) << "another path";
    ASSERT_TRUE(export_to(game_id, written));
    EXPECT_EQ(changes(), (std::vector<RecentChange>{{at("live set"), at("live set.kestrove")}}));
    // With the file gone, a second export to the same path would look just like the first. That no
    // change follows shows that the pending entry was used up, not that the file was already
    // there.
    std::filesystem::remove(written);
    ASSERT_TRUE(export_to(game_id, written));
    EXPECT_EQ(changes(), std::vector<RecentChange>{}) << "changed once per dialog";

    // In the failing row nothing was written, so the typed name is dropped and no file is added.
    // Where "notes" was typed, the existing file keeps its entry and only the new archive is
    // added.
    const struct {
        const char* what;
        const std::string& filters;
        const char* chosen;
        bool fails;
        std::vector<RecentChange> expected;
    } cases[] = {
        {"typed without the extension", archive, "AC", false, {{at("AC"), at("AC.kestrove")}}},
        {"a file of the typed name exists", archive, "notes", false, {{std::nullopt, at("notes.kestrove")}}},
        {"the name was kept", archive, "Hades-history.kestrove", false, {}},
        {"the export failed", archive, "broken", true, {{at("broken"), std::nullopt}}},
        {"a report typed without its extension", report, "report", false, {{at("report"), at("report.json")}}},
    };
    for (const auto& c : cases) {
        written = save_dialog(c.filters, c.chosen);
        // The list's address picks the request: the report filter leads to diagnostics, the other
        // to an export. This works because the rows hold references; with copies the addresses
        // would differ and each row would export.
        const Answer answer = &c.filters == &report ? diagnostics_to(written)
                                                    : export_to(c.fails ? "no-such-game" : game_id, written);
        EXPECT_EQ(static_cast<bool>(answer), !c.fails) << c.what;
        // The row for a kept name expects an empty list, which shows that a dialog whose answer
        // was not altered leaves nothing pending for the export that follows.
        EXPECT_EQ(changes(), c.expected) << c.what;
    }
}

TEST_F(Router, DispatchWaitsForTheLibraryThenRunsTheRequest) {
    testing::AppFixture fixture;
    std::promise<Answer> early;
    auto early_answer = early.get_future();
    auto call = parse_call(R"({"id":1,"command":"dispatch","args":{"request":{"action":"library"}}})");
    ASSERT_TRUE(call);
    // Handed to the router directly, since the blocking helper would wait here for an answer that
    // can come only after set_app below.
    router.handle(std::move(*call), [&early](Delivery d) { early.set_value(std::move(d.answer)); });
    // A wait of zero just looks at the future: the call has been taken without being answered or
    // refused.
    EXPECT_EQ(early_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Giving the router its app releases the waiting call; the get that follows would block if it
    // had been forgotten.
    router.set_app(fixture.app);
    const Answer answer = early_answer.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->text().find("\"games\":[]"), std::string::npos) << *answer;

    const Answer refused = route(router, R"({"id":2,"command":"dispatch","args":{"request":{"action":"nothing"}}})");
    ASSERT_FALSE(refused);
    // An action the shell does not know is refused with a text that names it, so the page's error
    // says which request was wrong.
    EXPECT_NE(refused.error().find("unknown variant `nothing`"), std::string::npos) << refused.error();
}

TEST_F(Router, LibraryRepliesTheEqualOfTheKeptOneTravelWithoutTheirText) {
    testing::AppFixture fixture;
    router.set_app(fixture.app);
    const std::string library = R"({"request":{"action":"library"}})";
    // The token stands beside the arguments and not among them, and is left out when there is
    // none, as in the messages bridge.js posts.
    auto call = [](int id, const std::string& args, const std::string& kept) {
        std::string text = R"({"id":)" + std::to_string(id) + R"(,"command":"dispatch","args":)" + args;
        if (!kept.empty()) text += R"(,"kept":")" + kept + '"';
        return text + '}';
    };

    const Delivery first = deliver(router, call(1, library, ""));
    ASSERT_TRUE(first.answer) << first.answer.error();
    // The answer is delivered with its own token, which the page stores and names in its next
    // call.
    EXPECT_EQ(first.keep, reply_token(*first.answer));
    EXPECT_FALSE(first.same);

    const Delivery repeated = deliver(router, call(2, library, first.keep));
    ASSERT_TRUE(repeated.answer);
    // A repeat keeps its full text on this side, so callers can still read it; the comparison of
    // page calls below shows that the text is left out on the way to the page.
    EXPECT_EQ(*repeated.answer, *first.answer);
    EXPECT_TRUE(repeated.same);
    // Compared with a delivery whose answer is empty: if the page calls are equal, nothing of the
    // reply's text can have slipped in.
    EXPECT_EQ(settle_call(2, repeated).arguments, settle_call(2, Delivery{.answer = Answer(std::string()), .same = true, .base = first.keep}).arguments);

    // The page names another text: the reply goes whole.
    const Delivery other = deliver(router, call(3, library, token_of("{}")));
    EXPECT_FALSE(other.same);
    EXPECT_EQ(other.keep, first.keep);

    // Other requests and errors are neither kept nor repeated.
    const std::string settings =
        R"({"request":{"action":"saveSettings","settings":{"launchAtStartup":false,"minimizeToTray":true,)"
        R"("notifications":false,"panicNotifications":false,"compressionLevel":5,"debounceMs":1000,)"
        R"("ignoreTemporary":true,"defaultRetention":"100","storageLimitGb":10,"panicGameId":null}}})";
    // Saving the settings is also what makes the library reply differ at the end of this test,
    // since that reply includes them.
    const Delivery saved = deliver(router, call(4, settings, first.keep));
    ASSERT_TRUE(saved.answer) << saved.answer.error();
    EXPECT_TRUE(saved.keep.empty());
    EXPECT_FALSE(saved.same);
    const Delivery refused = deliver(router, call(5, R"({"request":{"action":"nothing"}})", first.keep));
    EXPECT_FALSE(refused.answer);
    EXPECT_TRUE(refused.keep.empty());
    EXPECT_FALSE(refused.same);
    // A token sent with a command other than dispatch has no effect: the answer is plain and not
    // marked as a repeat.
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

// A library as the shell answers it, changed step by step.
struct Library {
    // Head, snapshots and tail are shared constant texts. A change puts a new piece in place of an
    // old one, so a reply made earlier keeps its own pieces and does not change with the library.
    ReplyText::LibraryParts parts;
    ReplyText reply() const { return ReplyText(parts); }
};

// What the page would hold after a patch: `base`'s snapshots where the
// order names them, the sent ones elsewhere, in one value.
json::Value patched(const std::string& patch, const ReplyText& base) {
    auto value = json::parse(patch);
    // An unreadable patch yields a plain text, which cannot equal a library, so the caller's
    // comparison fails with a telling value.
    if (!value || !value->is_array() || value->as_array().size() != 2) return json::Value("unreadable patch");
    const json::Array& order = value->as_array()[0].as_array();
    json::Value changed = value->as_array()[1];
    const auto held = json::parse(base.text());
    const json::Array& sent = changed.as_object().find("snapshots")->as_array();
    json::Array snapshots;
    // Counts the sent snapshots used so far. With the order -1, 0, 2, a base of a, b, c and x
    // sent, the result is x, a, c. If the order asks for more than were sent, a marker text takes
    // the place, and an index beyond the base throws.
    std::size_t next = 0;
    for (const json::Value& at : order) {
        if (at.kind() == json::Value::Kind::negative_integer) {
            snapshots.push_back(next < sent.size() ? sent[next++] : json::Value("missing"));
        } else {
            snapshots.push_back(held->as_object().find("snapshots")->as_array().at(at.as_unsigned()));
        }
    }
    // Comes after the loop because `sent` refers into this very value; replacing the array earlier
    // would pull it away while it is being read.
    changed.as_object().set("snapshots", json::Value(std::move(snapshots)));
    return changed;
}

// The order and the ids of the snapshots sent, of a patch.
std::pair<std::vector<long>, std::vector<std::string>> patch_shape(const std::string& patch) {
    std::pair<std::vector<long>, std::vector<std::string>> shape;
    auto value = json::parse(patch);
    if (!value) return shape;
    for (const json::Value& at : value->as_array()[0].as_array()) {
        // The JSON value keeps negative and other integers as separate kinds with their own
        // accessors, so the kind has to be looked at before the number is read.
        shape.first.push_back(at.kind() == json::Value::Kind::negative_integer ? static_cast<long>(at.as_negative())
                                                                               : static_cast<long>(at.as_unsigned()));
    }
    for (const json::Value& snapshot : value->as_array()[1].as_object().find("snapshots")->as_array()) {
        shape.second.push_back(snapshot.as_object().find("id")->as_string());
    }
    return shape;
}

// The page's side of a run of library calls, played at the end in Node
// through the injected script: each call is made while the page holds what
// it holds, names the token the shell was told, is settled by the page call
// the shell built, and its value is checked against the whole reply text:
// equal with the keys in the same order, frozen, and the named reply's
// snapshot objects (the very objects) where the order takes them.
class PagePlay {
public:
    // Has the page make a library call and checks the message it posts: the id the test expects,
    // and this token, or no token member at all when `kept` is empty.
    void ask(std::uint64_t id, const std::string& kept) {
        script_ += "ask(" + std::to_string(id) + ", " + quoted(kept) + ");\n";
    }
    void answer(std::uint64_t id, const Delivery& delivery, const ReplyText& whole) {
        // The way of travelling is read off the delivery, a refusal overriding the rest. The page
        // then checks for it: the same object for a repeat, reused snapshot objects for a patch.
        const char* how = delivery.same ? "same" : delivery.patch.empty() ? "whole" : "patch";
        if (!delivery.answer) how = "refused";
        script_ += "await answered(" + std::to_string(id) + ", " + "[" + page_call_js(settle_call(id, delivery)) + "], '" +
                   how + "', " + (delivery.answer ? quoted(whole.text()) : quoted(delivery.answer.error())) + ");\n";
    }
    // The pieces have an order: the harness sets up the window, the script loads into it, and then
    // the recorded steps run inside one async function, so each answer is awaited before the next
    // step starts.
    std::string run(const testing::TempDir& dir) const {
        return run_in_node(dir, std::string(kHarness) + load_script() + "\n(async () => {\n" + script_ +
                                    "console.log('page ok');\n})().catch((e) => { console.log(String(e && e.stack || e)); "
                                    "process.exit(1); });\n");
    }

private:
    // Each call remembers what the page held when it was made, and its answer is checked against
    // that even if another answer has come in between. A deep comparison ignores the order of
    // keys, so the texts of both values are compared as well.
    static constexpr std::string_view kHarness = R"JS(
const posted = [];
globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage(text) { posted.push(JSON.parse(text)); } } } } };
const assert = require('node:assert/strict');
const callPage = (body, args) => new Function(...Object.keys(args), body)(...Object.values(args));
const calls = new Map();
let holding = null;
function ask(id, kept) {
  const promise = window.kestroveBridge.invoke('dispatch', { request: { action: 'library' } });
  const message = posted[posted.length - 1];
  assert.equal(message.id, id);
  assert.equal(message.kept, kept === '' ? undefined : kept);
  calls.set(id, { promise, base: holding });
}
function frozenWhole(value) {
  if (value === null || typeof value !== 'object') return true;
  return Object.isFrozen(value) && Object.values(value).every(frozenWhole);
}
async function answered(id, [body, args], how, text) {
  const call = calls.get(id);
  callPage(body, args);
  if (how === 'refused') {
    await assert.rejects(call.promise, (e) => e === text);
    return;
  }
  const value = await call.promise;
  const whole = JSON.parse(text);
  assert.deepStrictEqual(value, whole);
  assert.equal(JSON.stringify(value), JSON.stringify(whole));
  assert.ok(frozenWhole(value));
  if (how === 'same') assert.equal(value, call.base);
  if (how === 'patch') {
    const order = JSON.parse(args.value)[0];
    order.forEach((at, i) => {
      if (at >= 0) assert.equal(value.snapshots[i], call.base.snapshots[at], `snapshot ${i} taken over`);
      else assert.ok(!call.base.snapshots.includes(value.snapshots[i]), `snapshot ${i} new`);
    });
  }
  holding = value;
}
)JS";
    std::string script_;
};

struct PatchCase {
    const char* name;
    // Applied to the library as the case before left it, so the changes add up and the rows depend
    // on their order.
    std::function<void(Library&)> change;
    std::vector<long> order;         // empty: travels whole or `same`
    std::vector<std::string> sent;  // the ids of the snapshots sent
    bool same = false;
};

// Each library reply goes to the page as what changed against the reply
// its call named; the page builds the very value the whole text parses
// into, reusing the named reply's snapshot objects.
TEST(LibraryReplies, TravelAsWhatChangedAgainstTheReplyTheCallNames) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    using testing::library_snapshot;
    using testing::snapshot_piece;
    // Builds snapshot n afresh with its flag set and puts it at position `at`. The two numbers
    // differ because the newest comes first: among s5 to s0, position 2 holds s3.
    auto set_favorite = [](Library& library, std::size_t at, int n, int files) {
        Snapshot snapshot = library_snapshot(n, files);
        snapshot.favorite = true;
        library.parts.snapshots[at] = snapshot_piece(snapshot);
    };
    // Six snapshots s5 .. s0, with 30 files each (s0 with none at all).
    Library library{testing::library_parts(6, 30)};
    library.parts.snapshots[5] = snapshot_piece(library_snapshot(0, 0));
    // Positions in an order refer to the reply before the change. After s6 is put in front there
    // are seven snapshots, s6 to s0; erasing position 4 takes out s2 and leaves 0, 1, 2, 3, 5, 6.
    // The following rows then count six. A row added or moved changes the numbers expected after
    // it.
    const std::vector<PatchCase> cases = {
        {"nothing kept: whole", [](Library&) {}, {}, {}},
        {"unchanged pieces: same", [](Library&) {}, {}, {}, true},
        {"equal text in new pieces: same",
         [](Library& l) {
             // Copies the text into new pieces, so that a comparison by pointer would see a change
             // where the content has none.
             for (auto& piece : l.parts.snapshots) piece = std::make_shared<const std::string>(*piece);
             l.parts.head = std::make_shared<const std::string>(*l.parts.head);
         },
         {}, {}, true},
        {"one snapshot's flag", [&](Library& l) { set_favorite(l, 2, 3, 30); }, {0, 1, -1, 3, 4, 5}, {"s3"}},
        {"one added at the front",
         [](Library& l) { l.parts.snapshots.insert(l.parts.snapshots.begin(), snapshot_piece(library_snapshot(6, 30))); },
         {-1, 0, 1, 2, 3, 4, 5}, {"s6"}},
        {"one removed", [](Library& l) { l.parts.snapshots.erase(l.parts.snapshots.begin() + 4); }, {0, 1, 2, 3, 5, 6}, {}},
        {"all reordered", [](Library& l) { std::reverse(l.parts.snapshots.begin(), l.parts.snapshots.end()); },
         {5, 4, 3, 2, 1, 0}, {}},
        {"games only", [](Library& l) { l.parts.head = testing::library_head({"Elden Ring", "Hades \"II\""}); },
         {0, 1, 2, 3, 4, 5}, {}},
        {"warnings and storage only", [](Library& l) { l.parts.tail = testing::library_tail(1, {"Disk almost full"}); },
         {0, 1, 2, 3, 4, 5}, {}},
    };

    LibraryReplies replies;
    PagePlay page;
    std::string kept;
    ReplyText held;
    std::uint64_t id = 0;
    for (const PatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(library);
        const ReplyText reply = library.reply();
        // The page's question is recorded before the shell's delivery, with the token of the reply
        // before it, because a call names what the page holds when it is made.
        page.ask(++id, kept);
        const Delivery delivery = replies.deliver(Answer(reply), kept);
        ASSERT_TRUE(delivery.answer);
        EXPECT_EQ(delivery.keep, reply_token(reply));
        EXPECT_EQ(delivery.same, c.same);
        // A patch is expected exactly where the row gives an order; the other rows travel whole or
        // as a repeat.
        EXPECT_EQ(delivery.patch.empty(), c.order.empty());
        if (!c.order.empty()) {
            EXPECT_EQ(patch_shape(delivery.patch), std::make_pair(c.order, c.sent));
            // The patch is applied to the previous reply here as well as in Node, so a wrong patch
            // is told apart from a fault in the script.
            EXPECT_EQ(patched(delivery.patch, held), *json::parse(reply.text()));
            EXPECT_LT(delivery.patch.size(), reply.size());
        }
        page.answer(id, delivery, reply);
        // Token and reply move on together: the next row's patch is built on this reply and has to
        // be applied to it.
        kept = delivery.keep;
        held = reply;
    }

    // Two calls in flight name the same reply; the first answer makes the
    // page keep a newer one, the second is still built on the one it named.
    const std::string named = kept;
    const ReplyText named_reply = held;
    page.ask(++id, named);
    page.ask(++id, named);
    // Replaces the piece at position 1, which is why the order for the first answer has -1 in that
    // place.
    set_favorite(library, 1, 4, 30);
    const ReplyText first = library.reply();
    const Delivery first_delivery = replies.deliver(Answer(first), named);
    EXPECT_EQ(patch_shape(first_delivery.patch), std::make_pair(std::vector<long>{0, -1, 2, 3, 4, 5}, std::vector<std::string>{"s4"}));
    page.answer(id - 1, first_delivery, first);
    // The second answer is still measured against the named reply and not against the first
    // answer. It therefore sends both changes, s7 in front and again the piece the first answer
    // already carried.
    library.parts.snapshots.insert(library.parts.snapshots.begin(), snapshot_piece(library_snapshot(7, 30)));
    const ReplyText second = library.reply();
    const Delivery second_delivery = replies.deliver(Answer(second), named);
    EXPECT_EQ(patch_shape(second_delivery.patch),
              std::make_pair(std::vector<long>{-1, 0, -1, 2, 3, 4, 5}, std::vector<std::string>{"s7", "s4"}));
    EXPECT_EQ(patched(second_delivery.patch, named_reply), *json::parse(second.text()));
    page.answer(id, second_delivery, second);
    kept = second_delivery.keep;

    // An error rejects with its text and leaves what the page holds alone.
    page.ask(++id, kept);
    const Delivery refused = replies.deliver(Answer(std::unexpected(std::string("Disk full: \"saves\""))), kept);
    EXPECT_TRUE(refused.keep.empty());
    EXPECT_TRUE(refused.patch.empty());
    EXPECT_EQ(arguments_of(settle_call(id, refused))["value"], PageCall::Argument(std::string("Disk full: \"saves\"")));
    // A refused answer is checked by its error text, so no reply is passed along.
    page.answer(id, refused, {});
    page.ask(++id, kept);
    // The same library once more, after the error: a repeat can be the result only if both sides
    // still hold the reply from before it.
    const Delivery again = replies.deliver(Answer(second), kept);
    EXPECT_TRUE(again.same);
    page.answer(id, again, second);

    // A shell that does not know the named reply (a new start, or one
    // delivered too long ago) sends the whole reply, which the page keeps.
    set_favorite(library, 0, 7, 30);
    const ReplyText unknown = library.reply();
    page.ask(++id, kept);
    // A new object has delivered nothing and cannot know the token. It must fall back to the whole
    // text, because a patch needs the parts of the reply it is built on.
    LibraryReplies fresh;
    const Delivery whole = fresh.deliver(Answer(unknown), kept);
    EXPECT_FALSE(whole.same);
    EXPECT_TRUE(whole.patch.empty());
    EXPECT_EQ(arguments_of(settle_call(id, whole))["value"], PageCall::Argument(unknown.text()));
    page.answer(id, whole, unknown);
    // As many other libraries as are remembered push out the old ones. Each round uses a different
    // number of files, so no two of these replies are equal and each takes a place of its own.
    for (std::size_t i = 0; i < LibraryReplies::kKept; ++i) {
        Library other{testing::library_parts(2, static_cast<int>(i) + 1)};
        EXPECT_TRUE(replies.deliver(Answer(other.reply()), {}).patch.empty());
    }
    // The token named here was known earlier in this test. Now the delivery is neither a repeat
    // nor a patch, which shows that forgetting a reply costs a longer text and nothing else.
    const Delivery evicted = replies.deliver(Answer(unknown), named);
    EXPECT_FALSE(evicted.same);
    EXPECT_TRUE(evicted.patch.empty());

    testing::TempDir dir;
    EXPECT_EQ(page.run(dir), "page ok\n");
}

// The shell keeps a delivered reply's token and its parts' digests, not
// its parts: once the parts are gone, a change is still sent against it.
TEST(LibraryReplies, KeepTheDigestsNotTheParts) {
    LibraryReplies replies;
    // Watches one piece without keeping it alive, so it can tell whether anyone else still owns
    // it.
    std::weak_ptr<const std::string> part;
    std::string token;
    {
        Library library{testing::library_parts(3, 10)};
        part = library.parts.snapshots[1];
        // The library, the reply and the delivery all end with this block. Any owner of the piece
        // left after it would have to be the object under test.
        token = replies.deliver(Answer(library.reply()), {}).keep;
    }
    EXPECT_TRUE(part.expired());
    // Built from the same numbers, these pieces have the same text as the ones that are gone. The
    // patch leaves positions 1 and 2 to the page and sends just the relabelled s2, so the
    // comparison was made on digests.
    Library again{testing::library_parts(3, 10)};
    Snapshot relabelled = testing::library_snapshot(2, 10);
    relabelled.label = "Relabelled";
    again.parts.snapshots[0] = testing::snapshot_piece(relabelled);
    const Delivery delivery = replies.deliver(Answer(again.reply()), token);
    EXPECT_EQ(patch_shape(delivery.patch), std::make_pair(std::vector<long>{-1, 1, 2}, std::vector<std::string>{"s2"}));
}

// Equal tokens for equal texts, whatever pieces carry them; different ones
// for texts that differ only in where the snapshots are cut.
TEST(LibraryReplies, TokensNameTheText) {
    const auto piece = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
    const auto parts = [&](std::vector<std::string> snapshots) {
        // The head and tail are the same in each reply made here, so the tokens can differ through
        // the snapshots alone.
        ReplyText::LibraryParts p{piece(R"({"games":[],"settings":{},"snapshots":[)"), {}, piece("]}")};
        for (auto& s : snapshots) p.snapshots.push_back(piece(std::move(s)));
        return ReplyText(std::move(p));
    };
    const ReplyText one = parts({R"({"id":"a"})", R"({"id":"b"})"});
    EXPECT_EQ(reply_token(one), reply_token(parts({R"({"id":"a"})", R"({"id":"b"})"})));
    // One snapshot left out, the two swapped, the last one doubled, and none at all: each has to
    // change the token.
    for (const ReplyText& other : {parts({R"({"id":"a"})"}), parts({R"({"id":"b"})", R"({"id":"a"})"}),
                                   parts({R"({"id":"a"})", R"({"id":"b"})", R"({"id":"b"})"}), parts({})}) {
        EXPECT_NE(reply_token(one), reply_token(other)) << other;
    }
    // A text that is no library reply of parts has the digest of its text.
    EXPECT_EQ(reply_token(ReplyText(one.text())), token_of(one.text()));
    EXPECT_EQ(reply_token(one).size(), 64u);
}

// Workers deliver at once: every delivery carries its reply's token, says
// `same` exactly when the call named that token, and a patch rebuilds the
// reply from the one the call named.
TEST(LibraryReplies, WorkersDeliverAtOnce) {
    std::vector<ReplyText> library;
    Library base{testing::library_parts(8, 20)};
    for (int step = 0; step < 6; ++step) {
        // The reply is stored before the step's change, so the first one is the plain library and
        // each later one differs from its neighbour in one snapshot.
        library.push_back(base.reply());
        Snapshot changed = testing::library_snapshot(step, 20);
        changed.label = "step " + std::to_string(step);
        // Snapshots run from s7 down to s0, so snapshot number `step` sits at position 7 minus
        // step; step 0 replaces the last one.
        base.parts.snapshots[static_cast<std::size_t>(7 - step)] = testing::snapshot_piece(changed);
    }
    // Points into the vector above, which must not grow from here on, or the pointers would be
    // left hanging.
    std::map<std::string, const ReplyText*> by_token;
    for (const ReplyText& reply : library) by_token[reply_token(reply)] = &reply;

    LibraryReplies replies;
    std::mutex mutex;
    std::vector<std::string> faults;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&, worker] {
            std::string named;
            for (int round = 0; round < 30; ++round) {
                // Each worker starts one reply further along and moves on by one each round, so
                // different replies are delivered at the same time and a named token belongs to
                // the reply before.
                const ReplyText& reply = library[static_cast<std::size_t>((worker + round) % library.size())];
                const Delivery delivery = replies.deliver(Answer(reply), named);
                std::string fault;
                if (delivery.keep != reply_token(reply)) fault = "token";
                else if (delivery.same != (named == delivery.keep)) fault = "same";
                else if (!delivery.patch.empty() && patched(delivery.patch, *by_token.at(named)) != *json::parse(reply.text()))
                    fault = "patch";
                if (!fault.empty()) {
                    std::lock_guard lock(mutex);
                    faults.push_back(fault);
                }
                // After every third round the worker names nothing, so calls without a token are
                // mixed with those that can be answered by a patch.
                named = round % 3 == 2 ? std::string() : delivery.keep;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Read without the lock, which is allowed because all workers have been joined.
    EXPECT_EQ(faults, std::vector<std::string>{});
}

// The window's main thread, played by the test: what the channel posts
// waits here until the test runs it.
class MainThread {
public:
    PageChannel::Post post() {
        // The function returned holds a pointer to this object, so the object has to outlive
        // whoever posts through it.
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(work));
            arrived_.notify_all();
        };
    }
    // Waits until `count` works wait.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Counts what is waiting now and not what has ever arrived, so works already run do not
        // count. The condition is checked before sleeping, so works posted earlier are not missed.
        arrived_.wait(lock, [&] { return waiting_.size() >= count; });
    }
    // Runs the waiting works at these positions, in this order, and drops
    // them from the waiting ones; all of them, in order, when none is given.
    void run(std::vector<std::size_t> positions = {}) {
        std::vector<std::function<void()>> works;
        {
            std::lock_guard lock(mutex_);
            // An empty list means all: it is filled with each position, so the rest of the
            // function has a single path.
            if (positions.empty()) {
                for (std::size_t i = 0; i < waiting_.size(); ++i) positions.push_back(i);
            }
            // Taken in the order asked for, so positions 1, 0 run the second work first. Asking
            // for a position where nothing waits throws.
            for (std::size_t at : positions) works.push_back(waiting_.at(at));
            std::vector<std::function<void()>> left;
            for (std::size_t i = 0; i < waiting_.size(); ++i) {
                // Works not chosen keep their order and move up, so positions for the next run
                // count from the first one still waiting.
                if (std::ranges::find(positions, i) == positions.end()) left.push_back(std::move(waiting_[i]));
            }
            waiting_.assign(std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
        }
        // Run after the lock is released: a work that posts again would otherwise try to take the
        // mutex its own thread holds.
        for (auto& work : works) work();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> waiting_;
};

// Keeps every dialog open until the test answers it.
class HeldDialogs final : public Dialogs {
public:
    // The callback is kept instead of called, so the test can answer the dialog at a time of its
    // choosing, here after a reload.
    void choose(const DialogOptions&, DialogDone done) override { open.push_back(std::move(done)); }
    void change_recent(const RecentChange&) override {}
    std::vector<DialogDone> open;
};

// The call ids and values of the page calls sent, in order.
std::vector<std::pair<double, std::string>> ids_and_values(const std::vector<PageCall>& calls) {
    std::vector<std::pair<double, std::string>> out;
    for (const PageCall& call : calls) {
        auto arguments = arguments_of(call);
        out.emplace_back(std::get<double>(arguments["id"]), std::get<std::string>(arguments["value"]));
    }
    return out;
}

// A reply reaches the page only while the page that asked is loaded: what
// was owed to the page before a reload is dropped, whether it was ready
// before the reload and sent after it, or made after it; the reloaded page
// starts without subscriptions and gets the replies of its own calls, whose
// ids start at 1 again.
TEST(PageChannel, AReplyReachesOnlyThePageLoadItWasAskedFrom) {
    WorkerPool pool{1};
    HeldDialogs dialogs;
    BridgeRouter router{pool, dialogs, [] { return Result<std::filesystem::path>("/home/ann"); }};
    MainThread main;
    std::vector<PageCall> sent;
    PageChannel channel(router, main.post(), [&](const PageCall& call) { sent.push_back(call); });

    // Announces a page load; the calls received after it belong to that load until the next
    // announcement.
    channel.replaced();
    channel.received(R"({"id":1,"command":"listen","args":{"event":"library-changed"}})");
    channel.received(R"({"id":2,"command":"open_dialog","args":{"directory":true}})");
    channel.received(R"({"id":3,"command":"home_dir","args":{}})");
    // Two works and not three, because the dialog's call cannot be answered while its dialog is
    // held open.
    main.wait_for(2);
    // Sends the answer to listen and leaves the one for home_dir waiting, so that a ready reply is
    // carried across the reload.
    main.run({0});
    EXPECT_EQ(ids_and_values(sent), (std::vector<std::pair<double, std::string>>{{1, "1"}}));
    EXPECT_TRUE(router.subscriptions().any("library-changed"));

    channel.replaced();
    EXPECT_FALSE(router.subscriptions().any("library-changed"));
    // Runs the home_dir reply that was ready before the reload. It belongs to the old page, so it
    // must end without a page call.
    main.run();
    ASSERT_EQ(dialogs.open.size(), 1u);
    // This time the answer is made after the reload. It is still posted to the main thread, as the
    // wait below requires, and has to be dropped when it runs there.
    dialogs.open[0](std::string("/home/ann/Saves"));
    main.wait_for(1);
    main.run();
    EXPECT_EQ(sent.size(), 1u) << "the page before the reload is owed these";

    // Ids 1 and 2 are used again. Had an old reply been let through, it would have settled one of
    // these calls with another call's value.
    channel.received(R"({"id":1,"command":"home_dir","args":{}})");
    channel.received(R"({"id":2,"command":"join_path","args":{"parts":["a","b"]}})");
    main.wait_for(2);
    // Run in reverse, so the expected list ends with id 2 before id 1: replies go out in the order
    // the main thread runs them, not in the order of the calls.
    main.run({1, 0});
    EXPECT_EQ(ids_and_values(sent),
              (std::vector<std::pair<double, std::string>>{{1, "1"}, {2, R"("a/b")"}, {1, R"("/home/ann")"}}));
}

// The page's side of a run across reloads, played at the end in Node
// through bridge.js: pages are loaded one after the other, each call is made
// on the page loaded at that moment, and each page call the channel sent
// runs in whatever page is loaded when it is sent, as in the web view.
class ReloadPlay {
public:
    // Sets up a new window and runs the script again, which gives the page a bridge that counts
    // from 1 and holds nothing.
    void load() { script_ += "load();\n"; }
    void ask(const std::string& name, const std::string& message) {
        // The message is JSON and goes in as a JavaScript object. The page makes the call from its
        // command and arguments, then checks that the bridge posts this very message, id and token
        // included.
        script_ += "ask(" + quoted(name) + ", " + message + ");\n";
    }
    void send(const PageCall& call) {
        // Recorded at the moment the channel sends, so it runs in the page loaded last before it,
        // whichever page the call came from.
        script_ += "page(" + page_call_js(call) + ");\n";
    }
    // The call resolved with the value of `text`, frozen.
    void holds(const std::string& name, const std::string& text) {
        script_ += "await holds(" + quoted(name) + ", " + quoted(text) + ");\n";
    }
    // The call has not settled.
    void waits(const std::string& name) { script_ += "await waits(" + quoted(name) + ");\n"; }
    std::string run(const testing::TempDir& dir) const {
        return run_in_node(dir, std::string(kHarness) + "(async () => {\n" + script_ +
                                    "console.log('reload ok');\n})().catch((e) => { console.log(String(e && e.stack "
                                    "|| e)); process.exit(1); });\n");
    }

private:
    // Put together when the program starts, because the line that loads the script is built at run
    // time. Old calls stay in the map across loads, so a promise from a replaced page can still be
    // looked at. The short wait lets pending promise callbacks run first; without it a call that
    // had just settled would look as if it still waited.
    inline static const std::string kHarness = R"JS(
const assert = require('node:assert/strict');
let posted = [];
function load() {
  posted = [];
  globalThis.window = { webkit: { messageHandlers: { kestrove: { postMessage(text) { posted.push(JSON.parse(text)); } } } } };
)JS" + load_script() + R"JS(
}
const calls = new Map();
function ask(name, message) {
  const call = { settled: false };
  window.kestroveBridge.invoke(message.command, message.args).then(
    (value) => Object.assign(call, { settled: true, value }),
    (error) => Object.assign(call, { settled: true, error }));
  assert.deepStrictEqual(posted[posted.length - 1], message, `${name} posted`);
  calls.set(name, call);
}
const page = (body, args) => new Function(...Object.keys(args), body)(...Object.values(args));
const settle = () => new Promise((resolve) => setImmediate(resolve));
function frozenWhole(value) {
  if (value === null || typeof value !== 'object') return true;
  return Object.isFrozen(value) && Object.values(value).every(frozenWhole);
}
async function holds(name, text) {
  await settle();
  const call = calls.get(name);
  assert.ok(call.settled, `${name} settled`);
  assert.equal(call.error, undefined, `${name} failed`);
  assert.deepStrictEqual(call.value, JSON.parse(text), `${name} holds the library`);
  assert.ok(frozenWhole(call.value), `${name} frozen`);
}
async function waits(name) {
  await settle();
  assert.equal(calls.get(name).settled, false, `${name} waits`);
}
)JS";
    std::string script_;
};

// A reload while a library call and an action are in flight, the replies
// answered out of order: the old page's patch (built on the library it
// held) and its capture's null never reach the reloaded page, whose calls
// of the same ids get their own replies and hold the library as it is.
TEST(PageChannel, AReloadWithCallsInFlightGetsOnlyItsOwnReplies) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    testing::AppFixture fixture;
    WorkerPool pool{2};
    FakeDialogs dialogs;
    BridgeRouter router{pool, dialogs, [] { return Result<std::filesystem::path>("/home/ann"); }};
    router.set_app(fixture.app);
    MainThread main;
    ReloadPlay play;
    std::vector<PageCall> sent;
    // Each page call goes to the recorded play and to a list the test can count and take tokens
    // from.
    PageChannel channel(router, main.post(), [&](const PageCall& call) {
        play.send(call);
        sent.push_back(call);
    });

    // A game whose saves change between captures: text that compresses,
    // zeros at 8 KiB and random bytes.
    const std::filesystem::path saves = fixture.dir / "Saves";
    std::filesystem::create_directories(saves / "slot1");
    testing::write_file(saves / "slot1" / "world.sav", std::string(8192, '\0'));
    testing::write_file(saves / "options.ini", "[video]\nwidth=1920\nheight=1080\n");
    // Set-up requests go to the router directly and not through the channel, so their answers do
    // not appear among the page calls sent.
    auto added = route(router, R"({"id":1,"command":"dispatch","args":{"request":{"action":"addGame","name":"Hades",)"
                               R"("path":)" + quoted(saves.string()) + R"(,"steamAppId":null}}})");
    ASSERT_TRUE(added) << added.error();
    const std::string game = json::parse(added->text())->as_object().find("id")->as_string();
    int saved = 0;
    auto capture = [&](const std::string& label) {
        // The counter gives each capture a new file with content of its own, so the library really
        // differs from one capture to the next.
        ++saved;
        testing::write_file(saves / "slot1" / ("progress" + std::to_string(saved) + ".sav"),
                            testing::make_content(testing::ContentKind::half_random, 8193,
                                                  static_cast<std::uint32_t>(saved)));
        const Answer answer = route(router, R"({"id":1,"command":"dispatch","args":{"request":{"action":"capture",)"
                                            R"("gameId":)" + quoted(game) + R"(,"kind":"manual","label":)" +
                                                quoted(label) + "}}}");
        // An ASSERT here leaves the helper and not the test, which is also why the helper returns
        // nothing.
        ASSERT_TRUE(answer) << answer.error();
    };
    auto library = [](int id, const std::string& kept) {
        std::string message = R"({"id":)" + std::to_string(id) + R"(,"command":"dispatch","args":{"request":{"action":"library"}})";
        if (!kept.empty()) message += R"(,"kept":)" + quoted(kept);
        return message + "}";
    };
    auto kept_by = [&](const PageCall& call) { return std::get<std::string>(arguments_of(call)["keep"]); };
    // One message serves both sides: the page must post exactly this text's value, and the channel
    // receives the same text, so the two cannot drift apart.
    auto ask = [&](const std::string& name, const std::string& message) {
        play.ask(name, message);
        channel.received(message);
    };

    channel.replaced();
    play.load();
    ask("A1", library(1, ""));
    main.wait_for(1);
    main.run();
    ASSERT_EQ(sent.size(), 1u);
    // The token the first page now holds; its next two calls name it, as the bridge would.
    const std::string first = kept_by(sent.back());
    // Changes the library while the page holds the first reply, so the answer to A2 is one built
    // on a value the reloaded page will not have.
    capture("Before the boss");
    ask("A2", library(2, first));
    ask("A3", R"({"id":3,"command":"dispatch","args":{"request":{"action":"capture","gameId":)" + quoted(game) +
                  R"(,"kind":"manual","label":""}},"kept":)" + quoted(first) + "}");
    // Both answers are ready but not sent, which is the state the reload has to cut across.
    main.wait_for(2);

    // The reload, and the library changes again.
    channel.replaced();
    play.load();
    capture("After the boss");
    ask("B1", library(1, ""));
    main.wait_for(3);
    // Position 2 is the reply to B1, since A2 and A3 took the first two places in whichever order
    // the workers finished. It overtakes both of them.
    main.run({2});
    ASSERT_EQ(sent.size(), 2u);
    const std::string reloaded = kept_by(sent.back());
    EXPECT_NE(reloaded, first);
    ask("B2", library(2, reloaded));
    ask("B3", library(3, reloaded));
    main.wait_for(4);
    // Waiting: A2, A3, B2, B3. The old page's replies come first.
    main.run({1, 0, 3, 2});
    // A1, B1, B2 and B3: the old page's two replies ran first and produced no page call, although
    // their ids 2 and 3 match those of B2 and B3.
    EXPECT_EQ(sent.size(), 4u);

    // Asked for outside the channel, as the measure for the reloaded page. The library has not
    // changed since B1, so all three of its calls must hold this text.
    const Answer now = route(router, R"({"id":9,"command":"dispatch","args":{"request":{"action":"library"}}})");
    ASSERT_TRUE(now) << now.error();
    for (const char* name : {"B1", "B2", "B3"}) play.holds(name, now->text());
    // The first page's calls stay open for good: their replies were dropped, and the reloaded
    // page's replies of the same ids must not settle them either.
    play.waits("A2");
    play.waits("A3");
    testing::TempDir dir;
    EXPECT_EQ(play.run(dir), "reload ok\n");
}

}  // namespace
}  // namespace kestrove::shell
