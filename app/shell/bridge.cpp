/*
 * Takes JSON calls from the page and brings each answer back to the page load that asked.
 * PageChannel parses a message and hands it to BridgeRouter::handle, which answers the small
 * commands itself, opens dialogs, and passes "dispatch" on through invoke_handler with the worker
 * pool. Dispatch calls that come before set_app wait in a queue. A save dialog leaves two records
 * behind, the folder last used for that kind of file and any path that was given an extension; a
 * later export or diagnostics request uses up the second. Shared state is guarded by separate
 * mutexes, released before handlers and dialogs are called.
 */
#include "app/shell/bridge.hpp"

#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "app/request.hpp"
#include "core/utf8.hpp"

namespace kestrove::shell {

namespace {

// Missing, null and empty all read as an empty text, so callers cannot tell them apart; another
// type is an error.
Result<std::string> optional_text(const json::Object& args, std::string_view key) {
    const json::Value* value = args.find(key);
    if (value == nullptr || value->is_null()) return std::string();
    if (!value->is_string()) return fail(std::string(key) + " must be a text");
    return value->as_string();
}

}  // namespace

Result<BridgeCall> parse_call(std::string_view message) {
    auto value = json::parse(message);
    if (!value) return fail(value.error().context("Unreadable call from the page"));
    if (!value->is_object()) return fail("Unreadable call from the page: not an object");
    const json::Object& object = value->as_object();
    const json::Value* id = object.find("id");
    const json::Value* command = object.find("command");
    // The kind must be an unsigned integer, so a negative number, a fraction or the text "7" is
    // refused.
    if (id == nullptr || id->kind() != json::Value::Kind::unsigned_integer)
        return fail("Unreadable call from the page: no call id");
    if (command == nullptr || !command->is_string())
        return fail("Unreadable call from the page: no command name");
    BridgeCall call;
    call.id = id->as_unsigned();
    call.command = command->as_string();
    // Both fields are optional. The arguments are taken in whatever shape they have, for the
    // command to check, while a kept value that is not a text is ignored without an error.
    if (const json::Value* args = object.find("args")) call.args = *args;
    if (const json::Value* kept = object.find("kept"); kept != nullptr && kept->is_string())
        call.kept = kept->as_string();
    return call;
}

namespace {

// Whether a dispatch call's arguments ask for the library.
bool library_request(const json::Value& args) {
    // A shape that does not fit is not an error here: the call then goes to the handler as an
    // ordinary dispatch, which can report it.
    if (!args.is_object()) return false;
    const json::Value* request = args.as_object().find("request");
    if (request == nullptr || !request->is_object()) return false;
    const json::Value* action = request->as_object().find("action");
    return action != nullptr && action->is_string() && action->as_string() == "library";
}

}  // namespace

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Explicit ASCII ranges keep the result independent of the locale and refuse every byte of
        // a non-ASCII letter.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::uint64_t Subscriptions::add(std::string event) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    by_id_.emplace(id, std::move(event));
    return id;
}

bool Subscriptions::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return by_id_.erase(id) > 0;
}

// The same event can be held under several ids, so it counts as listened to until the last of them
// is removed.
bool Subscriptions::any(std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, name] : by_id_) {
        if (name == event) return true;
    }
    return false;
}

void Subscriptions::clear() {
    std::lock_guard lock(mutex_);
    // The id counter is left alone, so an old id sent late cannot remove a subscription made after
    // the clearing.
    by_id_.clear();
}

// Null arguments mean the defaults. The directory and title fields are read for open dialogs only;
// in a save call they are ignored, whatever their type.
Result<DialogOptions> read_dialog_options(const json::Value& args, bool save) {
    DialogOptions options;
    options.save = save;
    if (args.is_null()) return options;
    if (!args.is_object()) return fail("Dialog options must be an object");
    const json::Object& object = args.as_object();
    if (!save) {
        if (const json::Value* directory = object.find("directory"); directory && !directory->is_null()) {
            if (!directory->is_bool()) return fail("directory must be true or false");
            options.directory = directory->as_bool();
        }
        auto title = optional_text(object, "title");
        if (!title) return fail(title.error());
        if (!title->empty()) options.title = *title;
    }
    auto default_path = optional_text(object, "defaultPath");
    if (!default_path) return fail(default_path.error());
    if (!default_path->empty()) options.default_path = *default_path;
    if (const json::Value* filters = object.find("filters"); filters && !filters->is_null()) {
        if (!filters->is_array()) return fail("filters must be a list");
        for (const json::Value& item : filters->as_array()) {
            if (!item.is_object()) return fail("each filter must be an object");
            FileFilter filter;
            auto name = optional_text(item.as_object(), "name");
            if (!name) return fail(name.error());
            filter.name = *name;
            // A filter may lack a name but not its extension list; an empty list is accepted.
            const json::Value* extensions = item.as_object().find("extensions");
            if (extensions == nullptr || !extensions->is_array())
                return fail("a filter's extensions must be a list of texts");
            for (const json::Value& extension : extensions->as_array()) {
                if (!extension.is_string()) return fail("a filter's extensions must be a list of texts");
                filter.extensions.push_back(extension.as_string());
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

// With "a.zip" suggested and /x as the last folder the result is /x/a.zip. The last folder goes
// before home, and an absolute suggestion, or one with neither folder known, is returned
// unchanged.
std::optional<std::string> save_dialog_path(const std::optional<std::string>& suggested,
                                            const std::optional<std::filesystem::path>& last_folder,
                                            const std::optional<std::filesystem::path>& home) {
    const std::filesystem::path name = suggested.value_or("");
    if (name.is_absolute()) return suggested;
    const std::optional<std::filesystem::path>& folder = last_folder ? last_folder : home;
    if (!folder) return suggested;
    // "folder/" when there is no name: the dialog then opens in the folder.
    return (*folder / name).native();
}

// With the extensions "kestrove" and "zip", "save" becomes "save.kestrove" while "save.zip" stays,
// since any listed extension will do and the first non-empty one is what gets added.
std::string save_dialog_choice(std::string chosen, const std::vector<FileFilter>& filters) {
    const std::string name = std::filesystem::path(chosen).filename().string();
    const std::string* first = nullptr;
    for (const FileFilter& filter : filters) {
        for (const std::string& extension : filter.extensions) {
            if (extension.empty()) continue;
            if (first == nullptr) first = &extension;
            const std::string ending = "." + extension;
            // The name must be longer than the ending, so a file called just ".zip" does not count
            // as having the extension. Case matters: "save.ZIP" does not match "zip".
            if (name.size() > ending.size() && name.ends_with(ending)) return chosen;
        }
    }
    // Without a file name, as in "folder/", adding an extension would produce a hidden file name
    // inside the folder.
    if (first == nullptr || name.empty()) return chosen;
    // "save." is not made "save..kestrove".
    return chosen + (name.ends_with('.') ? "" : ".") + *first;
}

RecentChange recent_change(const RenamedSave& save) {
    RecentChange change;
    // Anything at the chosen path, a broken link as well, is the user's.
    std::error_code ec;
    // A failed check reports another type than not_found, so a path that cannot be examined is
    // kept in the list.
    if (std::filesystem::symlink_status(save.chosen, ec).type() == std::filesystem::file_type::not_found)
        change.drop = save.chosen;
    // A save that failed leaves no regular file, and then nothing is added.
    if (std::filesystem::is_regular_file(save.written, ec)) change.add = save.written;
    return change;
}

// The kind is the extension with its dot, ".zip" for "backup.zip". Suggestions without an
// extension, and no suggestion at all, share the empty kind and therefore one remembered folder.
std::string save_dialog_kind(const std::optional<std::string>& suggested) {
    return std::filesystem::path(suggested.value_or("")).extension().string();
}

DialogOptions BridgeRouter::start_save_dialog(DialogOptions options) {
    std::optional<std::filesystem::path> last;
    {
        // The folder is copied out under the lock, which is released before the disk is touched or
        // home_dir_ is called.
        std::lock_guard lock(save_folders_mutex_);
        if (auto found = save_folders_.find(save_dialog_kind(options.default_path)); found != save_folders_.end())
            last = found->second;
    }
    // A folder removed since it was chosen is passed over.
    std::error_code ec;
    if (last && !std::filesystem::is_directory(*last, ec)) last.reset();
    std::optional<std::filesystem::path> home;
    // An unknown home is no error here; the dialog just gets the suggestion without a folder.
    if (auto found = home_dir_()) home = std::move(*found);
    options.default_path = save_dialog_path(options.default_path, last, home);
    return options;
}

void BridgeRouter::choose(DialogOptions options, Respond respond) {
    // The page receives the chosen path as a JSON text, or null when nothing was chosen.
    auto answer = [respond = std::move(respond)](std::optional<std::string> chosen) {
        respond(json::write(chosen ? json::Value(*chosen) : json::Value()));
    };
    if (!options.save) {
        dialogs_.choose(options, std::move(answer));
        return;
    }
    // Kind and filters are taken now because options is moved into start_save_dialog below.
    const std::string kind = save_dialog_kind(options.default_path);
    std::vector<FileFilter> filters = options.filters;
    // The callback holds a plain pointer to this router, so the router has to outlive an open
    // dialog.
    dialogs_.choose(start_save_dialog(std::move(options)),
                    [this, kind, filters = std::move(filters),
                     answer = std::move(answer)](std::optional<std::string> chosen) {
                        if (chosen) {
                            std::string written = save_dialog_choice(*chosen, filters);
                            if (written != *chosen) {
                                // The record is stored before the answer goes out, since the
                                // page's next request may already look for it. A repeated choice
                                // of the same written path replaces the older record.
                                std::lock_guard lock(renamed_saves_mutex_);
                                renamed_saves_[written] = *chosen;
                            }
                            chosen = std::move(written);
                            std::lock_guard lock(save_folders_mutex_);
                            save_folders_[kind] = std::filesystem::path(*chosen).parent_path();
                        }
                        answer(std::move(chosen));
                    });
}

// Finds the record whose written path an export or diagnostics request names and removes it, so
// each record is used once. Other requests, and those that cannot be read, leave the records
// untouched.
std::optional<RenamedSave> BridgeRouter::take_renamed_save(const json::Value& args) {
    std::lock_guard lock(renamed_saves_mutex_);
    // Testing for an empty map first spares the usual dispatch call a second reading of its
    // request.
    if (renamed_saves_.empty() || !args.is_object()) return std::nullopt;
    const json::Value* value = args.as_object().find("request");
    if (value == nullptr) return std::nullopt;
    auto request = deserialize_request(*value);
    if (!request) return std::nullopt;
    const std::string* path = nullptr;
    if (const auto* r = std::get_if<request::Export>(&*request)) path = &r->path;
    if (const auto* r = std::get_if<request::Diagnostics>(&*request)) path = &r->path;
    if (path == nullptr) return std::nullopt;
    auto found = renamed_saves_.find(*path);
    if (found == renamed_saves_.end()) return std::nullopt;
    RenamedSave save{.chosen = std::move(found->second), .written = found->first};
    renamed_saves_.erase(found);
    return save;
}

std::string refused_command_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed";
}

BridgeRouter::BridgeRouter(WorkerPool& pool, Dialogs& dialogs,
                           std::function<Result<std::filesystem::path>()> home_dir)
    : pool_(pool),
      dialogs_(dialogs),
      home_dir_(std::move(home_dir)),
      library_replies_(std::make_shared<LibraryReplies>()) {}

void BridgeRouter::set_app(AppHandle app) {
    std::deque<std::pair<json::Value, Respond>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Setting the app and emptying the queue under one lock means that a call in handle either
        // sees the app or is in the batch taken here. The handlers start after the lock is
        // released.
        app_ = app;
        waiting.swap(waiting_);
    }
    for (auto& [args, respond] : waiting) invoke_handler("dispatch", args, app, pool_, std::move(respond));
}

void BridgeRouter::handle(BridgeCall call, std::function<void(Delivery)> deliver) {
    const json::Value& args = call.args;
    const json::Object empty;
    // Arguments that are not an object read as an empty one, so a command reports its missing
    // field. The reference points into call.args or to empty, and both must outlive its use.
    const json::Object& object = args.is_object() ? args.as_object() : empty;

    if (call.command == "dispatch") {
        Respond respond;
        if (library_request(args)) {
            // The token and the changes are figured on the worker that
            // answers, off the main thread.
            respond = [replies = library_replies_, held = std::move(call.kept),
                       deliver = std::move(deliver)](Answer answer) {
                deliver(replies->deliver(std::move(answer), held));
            };
        } else if (auto renamed = take_renamed_save(args)) {
            // The recent-files list is changed before the page learns the
            // file is written.
            respond = [&dialogs = dialogs_, renamed = std::move(*renamed),
                       deliver = std::move(deliver)](Answer answer) {
                // This runs for a failed answer too; recent_change goes by what is on the disk,
                // not by the answer.
                dialogs.change_recent(recent_change(renamed));
                deliver(Delivery{.answer = std::move(answer)});
            };
        } else {
            respond = [deliver = std::move(deliver)](Answer answer) { deliver(Delivery{.answer = std::move(answer)}); };
        }
        std::optional<AppHandle> app;
        {
            std::lock_guard lock(mutex_);
            // The test and the queuing share one lock with set_app, otherwise a call could join
            // the queue just after it was emptied and never run.
            if (!app_) {
                waiting_.emplace_back(std::move(call.args), std::move(respond));
                return;
            }
            // The handle is copied so that invoke_handler runs without the lock.
            app = app_;
        }
        invoke_handler(call.command, call.args, *app, pool_, std::move(respond));
        return;
    }
    // The dispatch branch has returned by now, so deliver has not been moved from.
    auto respond = [deliver = std::move(deliver)](Answer answer) { deliver(Delivery{.answer = std::move(answer)}); };
    if (call.command == "listen") {
        const json::Value* event = object.find("event");
        if (event == nullptr || !event->is_string() || !valid_event_name(event->as_string())) {
            respond(std::unexpected(std::string("Event names may only hold letters, digits, -, /, : and _")));
            return;
        }
        // The answer is the id in decimal digits, which is a JSON number the page can hand back to
        // unlisten.
        respond(std::to_string(subscriptions_.add(event->as_string())));
        return;
    }
    if (call.command == "unlisten") {
        const json::Value* id = object.find("id");
        if (id == nullptr || id->kind() != json::Value::Kind::unsigned_integer) {
            respond(std::unexpected(std::string("unlisten needs the subscription id")));
            return;
        }
        // Whether the id existed is not reported: an unknown or repeated one is answered with null
        // too.
        subscriptions_.remove(id->as_unsigned());
        respond(std::string("null"));
        return;
    }
    if (call.command == "home_dir") {
        auto home = home_dir_();
        if (!home) {
            respond(std::unexpected(home.error().user_text()));
            return;
        }
        respond(json::write(json::Value(utf8::path_text(*home))));
        return;
    }
    if (call.command == "join_path") {
        const json::Value* parts = object.find("parts");
        if (parts == nullptr || !parts->is_array()) {
            respond(std::unexpected(std::string("join_path needs parts: a list of texts")));
            return;
        }
        std::filesystem::path joined;
        for (const json::Value& part : parts->as_array()) {
            if (!part.is_string()) {
                respond(std::unexpected(std::string("join_path needs parts: a list of texts")));
                return;
            }
            // An absolute part replaces what came before it: "/a" and "b" give "/a/b", but "/a"
            // and "/b" give "/b".
            joined /= part.as_string();
        }
        respond(json::write(json::Value(utf8::path_text(joined))));
        return;
    }
    if (call.command == "open_dialog" || call.command == "save_dialog") {
        // The raw arguments are passed rather than object, so that null gives the defaults while a
        // wrong type is refused.
        auto options = read_dialog_options(args, call.command == "save_dialog");
        if (!options) {
            respond(std::unexpected(options.error().user_text()));
            return;
        }
        choose(std::move(*options), std::move(respond));
        return;
    }
    // An unknown name is answered as well, so the page's call does not stay open.
    respond(std::unexpected(refused_command_text(call.command)));
}

PageChannel::PageChannel(BridgeRouter& router, Post post, Send send)
    : router_(router), post_(std::move(post)), page_(std::make_shared<Page>(Page{0, std::move(send)})) {}

void PageChannel::received(std::string_view message) {
    auto call = parse_call(message);
    if (!call) return;  // nothing to answer without a call id
    const std::uint64_t id = call->id;
    // The load number is copied when the call arrives, and the page is held weakly so that a late
    // answer does not keep it alive after the channel.
    router_.handle(std::move(*call), [post = post_, page = std::weak_ptr<Page>(page_), load = page_->load,
                                      id](Delivery delivery) {
        // The page call is built before posting; the posted work only compares and sends. No lock
        // guards the load number here, so received, replaced and the posted work belong on one
        // thread.
        post([page, load, call = settle_call(id, delivery)] {
            const auto current = page.lock();
            // A call received in load 3 and answered after replaced has made it 4 is dropped,
            // since its id means nothing to the new page.
            if (current && current->load == load) current->send(call);
        });
    });
}

void PageChannel::replaced() {
    // Must run before the new page's first message: a later run would clear that page's
    // subscriptions and drop the answers it is waiting for.
    ++page_->load;
    router_.subscriptions().clear();
}

}  // namespace kestrove::shell
