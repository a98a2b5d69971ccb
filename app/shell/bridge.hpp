#pragma once

// How the page and the shell talk. The shell injects `bridge_script()`
// before any script of the page runs; it defines `window.isDesktopShell` and
// `window.kestroveBridge` (invoke / listen / unlisten). A call travels to the
// shell as one JSON text {"id", "command", "args"} through the script message
// handler `kMessageHandler`; the answer comes back as a script that settles
// the call's promise, an event as a script that calls every live handler of
// its name. The router below decides what each command does; it knows no
// GUI toolkit, so it is tested without a display.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kestrove::shell {

inline constexpr std::string_view kMessageHandler = "kestrove";

// The script injected at document start.
std::string_view bridge_script();

// One call from the page.
struct BridgeCall {
    std::uint64_t id = 0;
    std::string command;
    json::Value args;
    // The token of the library reply the page holds parsed (see `Delivery`),
    // empty when it holds none.
    std::string kept;
};
// Reads the message text the bridge posts.
Result<BridgeCall> parse_call(std::string_view message);

// An answer or an event for the page, as a call of one of the bridge's two
// fixed page functions. The function's text is the same for every call, so
// the page compiles it once however many replies and events arrive; the
// values travel as its named arguments (numbers and texts), and JSON travels
// as text that the page parses as data.
struct PageCall {
    using Argument = std::variant<double, std::string>;
    std::string_view body;
    std::vector<std::pair<std::string, Argument>> arguments;
};

// An answer on its way to the page. The page keeps the last "library" reply
// it received, parsed and frozen, under the token of its text (`keep`), and
// each dispatch call names the token it holds. When the reply's text is byte
// for byte the one the call named (`same`), the page resolves the call with
// the value it holds instead of receiving and parsing the text again. When
// it differs but the shell still knows the named reply's parts, only what
// changed travels (`patch`): the text of the reply with only the snapshots
// the named reply lacks, preceded by the order of all snapshots, each a
// position in the named reply's list or -1 for the next one sent
// (`[[0,-1,2],{"games":…,"snapshots":[…],…}]`); the page takes the named
// reply's snapshot objects for the others.
struct Delivery {
    Answer answer;
    std::string keep;
    bool same = false;
    std::string patch;  // empty when the reply travels whole or `same`
};

// The token of a reply text. A library reply made of parts is named by a
// digest over its parts' digests (each part's digest is figured once while
// the shell holds the part, see `BridgeRouter`); any other by the BLAKE3
// digest of its text. Equal tokens mean equal texts. Hex, 64 characters.
std::string reply_token(const ReplyText& text);

// Settles call `id` with the answer: resolves with the reply (empty text
// for null), or rejects with the error text.
PageCall settle_call(std::uint64_t id, const Delivery& delivery);
// Hands an event to the page's handlers of that name.
PageCall deliver_call(std::string_view event, const json::Value& payload);

// Event names: non-empty, only ASCII letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// The page's event subscriptions. Thread-safe.
class Subscriptions {
public:
    std::uint64_t add(std::string event);
    // False when there was no such subscription.
    bool remove(std::uint64_t id);
    bool any(std::string_view event) const;
    // A new page starts without subscriptions.
    void clear();

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::string> by_id_;
};

// The options of the open and save dialogs.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const FileFilter&) const = default;
};
struct DialogOptions {
    bool save = false;
    bool directory = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool operator==(const DialogOptions&) const = default;
};
Result<DialogOptions> read_dialog_options(const json::Value& args, bool save);

// The path a save dialog proposes, made from the page's suggestion. A bare
// file name (or a relative path) goes into `last_folder`, the folder chosen
// last in a save dialog for that kind of file, else into `home`; an
// absolute suggestion stays as it is. Without a suggestion the dialog
// proposes the folder alone ("folder/"). Without either folder the
// suggestion stays as it is, and the dialog opens where the toolkit opens
// it.
std::optional<std::string> save_dialog_path(const std::optional<std::string>& suggested,
                                            const std::optional<std::filesystem::path>& last_folder,
                                            const std::optional<std::filesystem::path>& home);
// The path a save dialog's choice stands for: `chosen`, with the first
// extension of `filters` added when its file name does not already end in
// one of theirs (compared as the toolkit's filter compares, case and all).
// The toolkit's dialog adds none, and a file without it is hidden by the
// same filter when it is opened again: "save" becomes "save.kestrove",
// "save.tar" "save.tar.kestrove". Without filters the choice stands.
std::string save_dialog_choice(std::string chosen, const std::vector<FileFilter>& filters);
// The kind of file a save dialog is for, under which the folder chosen in
// it is kept: the suggested name's extension (".kestrove", ".json").
std::string save_dialog_kind(const std::optional<std::string>& suggested);

// The chosen path, or none when the user cancelled.
using DialogDone = std::function<void(std::optional<std::string>)>;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the dialog without blocking; `done` is called once.
    virtual void choose(const DialogOptions& options, DialogDone done) = 0;
};

// The library replies delivered last (`kKept`, newest first) by token,
// each with its parts' digests: a reply's token costs a pass over its new
// parts only (a part's digest is known while the part lives), and a reply
// to a call that names one of them is delivered as what changed against
// it. The parts themselves are not kept. Thread-safe: the workers deliver.
class LibraryReplies {
public:
    static constexpr std::size_t kKept = 4;

    // What goes to the page for `answer` to a library call that named `held`
    // (empty when the page holds none): a rejection, `same`, a `patch`
    // against `held` when it is kept here and the answer is made of parts,
    // or the whole reply. Every library reply carries its token (`keep`).
    Delivery deliver(Answer answer, const std::string& held);

private:
    struct Delivered;
    std::deque<std::shared_ptr<const Delivered>> delivered() const;
    std::shared_ptr<const Delivered> find(const std::string& token) const;
    void remember(std::shared_ptr<const Delivered> delivered);

    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const Delivered>> delivered_;
};

// Routes the page's calls. `deliver` may be called on another thread (the
// request jobs answer from their worker). A library reply is delivered as
// what changed against the reply the call names, as long as that one is
// among the last few library replies delivered; else whole.
class BridgeRouter {
public:
    BridgeRouter(WorkerPool& pool, Dialogs& dialogs,
                 std::function<Result<std::filesystem::path>()> home_dir);

    // Once setup has opened the library; requests that came earlier are
    // started now, in their order.
    void set_app(AppHandle app);

    void handle(BridgeCall call, std::function<void(Delivery)> deliver);

    Subscriptions& subscriptions() { return subscriptions_; }

private:
    WorkerPool& pool_;
    Dialogs& dialogs_;
    std::function<Result<std::filesystem::path>()> home_dir_;
    Subscriptions subscriptions_;

    // The folder chosen last in a save dialog, by kind of file, for the run.
    std::mutex save_folders_mutex_;
    std::map<std::string, std::filesystem::path> save_folders_;
    // The save dialog's options with the proposed path made whole.
    DialogOptions start_save_dialog(DialogOptions options);
    // Shows the dialog; a save dialog's choice gets its filter's extension
    // (`save_dialog_choice`), and its folder is kept for its kind.
    void choose(DialogOptions options, Respond respond);

    std::mutex mutex_;
    std::optional<AppHandle> app_;
    std::deque<std::pair<json::Value, Respond>> waiting_;
    // The last few library replies delivered, shared with the workers that
    // answer (they may outlive the router).
    std::shared_ptr<LibraryReplies> library_replies_;
};

// The text of a refused command.
std::string refused_command_text(std::string_view command);

}  // namespace kestrove::shell
