#pragma once

// How the page and the shell talk. The shell injects `bridge_script()`
// (bridge.js, embedded at build time) before any script of the page runs;
// it defines `window.isDesktopShell` and `window.kestroveBridge` (invoke /
// listen / unlisten). A call travels to the shell as one JSON text {"id",
// "command", "args"} through the script message handler `kMessageHandler`;
// the answer comes back as a script that settles the call's promise, an
// event as a script that calls every live handler of its name
// (deliveries.hpp). The router below decides what each command does, and
// the page channel sees that an answer reaches only the page that asked;
// neither knows a GUI toolkit, so both are tested without a display.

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
#include <vector>

#include "app/dispatch.hpp"
#include "app/services.hpp"
#include "app/shell/deliveries.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kestrove::shell {

inline constexpr std::string_view kMessageHandler = "kestrove";

// The script injected at document start: bridge.js, byte for byte.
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

// A save dialog's choice whose name got the filter's extension: the
// toolkit's dialog puts the name chosen in it on the recent-files list as
// it closes, while the page writes the file at `written`.
struct RenamedSave {
    std::string chosen;
    std::string written;
};
// What the recent-files list changes once the page's request to write a
// renamed save has been answered, made from what is on disk then: the
// chosen name's entry goes when nothing of that name exists (a file the
// user chose stays listed), and the written file is added when it exists,
// which it does not after a failed request.
struct RecentChange {
    std::optional<std::string> drop;
    std::optional<std::string> add;
    bool operator==(const RecentChange&) const = default;
};
RecentChange recent_change(const RenamedSave& save);

// The chosen path, or none when the user cancelled.
using DialogDone = std::function<void(std::optional<std::string>)>;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the dialog without blocking; `done` is called once.
    virtual void choose(const DialogOptions& options, DialogDone done) = 0;
    // Applies `change` to the toolkit's recent-files list. Any thread.
    virtual void change_recent(const RecentChange& change) = 0;
};

// Routes the page's calls. `deliver` may be called on another thread (the
// request jobs answer from their worker). A library reply is delivered as
// what changed against the reply the call names, as long as that one is
// among the last few library replies delivered; else whole. Once the
// request that writes a renamed save has been answered, the recent-files
// list names what it wrote (`recent_change`).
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

    // The renamed saves the page has yet to write, by the path written.
    std::mutex renamed_saves_mutex_;
    std::map<std::string, std::string> renamed_saves_;
    // The renamed save a dispatch call's request writes, taken off the
    // list: an export or a diagnostics report to a path a save dialog
    // renamed.
    std::optional<RenamedSave> take_renamed_save(const json::Value& args);

    std::mutex mutex_;
    std::optional<AppHandle> app_;
    std::deque<std::pair<json::Value, Respond>> waiting_;
    // The last few library replies delivered, shared with the workers that
    // answer (they may outlive the router).
    std::shared_ptr<LibraryReplies> library_replies_;
};

// The page in the web view as the shell talks to it. Every call belongs to
// the load of the page it came from: the number of documents the view had
// committed when the call arrived. Its answer reaches the page only while
// that load is still the current one, so a reloaded page, whose call ids
// start at 1 again, never receives what was owed to the page before it.
// The check is made on the main thread right before the page call goes to
// the view, which tells of a new document on that same thread; a page call
// sent just before it told reaches the new document before any script but
// the bridge has run there, and finds no call to settle. Main thread only;
// the answers may be made on any thread and reach it through `post`.
class PageChannel {
public:
    // Runs work on the main thread, later.
    using Post = std::function<void(std::function<void()>)>;
    // Hands a page call to the web view.
    using Send = std::function<void(const PageCall&)>;

    PageChannel(BridgeRouter& router, Post post, Send send);

    // A message the page posted through `kMessageHandler`.
    void received(std::string_view message);
    // The view committed a new document: what is still owed to the page
    // before it is dropped, and that page's subscriptions end.
    void replaced();

private:
    struct Page {
        std::uint64_t load = 0;
        Send send;
    };
    BridgeRouter& router_;
    Post post_;
    // Shared with the answers on their way, which may outlive the channel.
    std::shared_ptr<Page> page_;
};

// The text of a refused command.
std::string refused_command_text(std::string_view command);

}  // namespace kestrove::shell
