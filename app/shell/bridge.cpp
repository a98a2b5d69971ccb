#include "app/shell/bridge.hpp"

#include <blake3.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/utf8.hpp"

namespace kestrove::shell {

namespace {

// Kept free of anything that varies, so its policy hash is fixed.
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.kestroveBridge) return;
  const channel = window.webkit.messageHandlers.kestrove;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  // The last library reply received, frozen, under the token the shell gave
  // its text: a dispatch call names it, and when its reply is that very
  // text the shell says so instead of sending it again; when it differs,
  // the shell sends what changed and the unchanged snapshots are taken
  // from the value the call named.
  let kept = null;
  const text = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  // A frozen value here is one this script froze whole before.
  function freeze(value) {
    if (value === null || typeof value !== 'object' || Object.isFrozen(value)) return value;
    Object.freeze(value);
    if (Array.isArray(value)) {
      for (let i = 0; i < value.length; i += 1) freeze(value[i]);
    } else {
      for (const key in value) freeze(value[key]);
    }
    return value;
  }
  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const name = String(command);
      const held = name === 'dispatch' ? kept : null;
      pending.set(id, { resolve, reject, held });
      try {
        const message = { id, command: name, args: args === undefined ? {} : args };
        if (held !== null) message.kept = held.token;
        channel.postMessage(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(text(e));
      }
    });
  }
  function listen(event, handler) {
    return invoke('listen', { event }).then((id) => {
      handlers.set(id, { event, handler });
      return id;
    });
  }
  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('unlisten', { event, id });
  }
  const bridge = { invoke, listen, unlisten };
  Object.defineProperty(bridge, '__settle', {
    value(id, ok, value, keep) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(text(value));
        return;
      }
      if (keep) kept = { token: keep, value: freeze(value) };
      call.resolve(value);
    },
  });
  Object.defineProperty(bridge, '__repeat', {
    value(id) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (call.held !== null) call.resolve(call.held.value);
      else call.reject('The reply did not arrive; try again');
    },
  });
  // [order, changed]: the library reply the call named, changed. `changed`
  // is the new reply holding only the snapshots the named one lacks; each
  // entry of `order` is the position of a named reply's snapshot, whose
  // frozen object is taken as it is, or -1 for the next of `changed`'s.
  Object.defineProperty(bridge, '__patch', {
    value(id, patch, keep) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (call.held === null) {
        call.reject('The reply did not arrive; try again');
        return;
      }
      const [order, changed] = patch;
      const held = call.held.value.snapshots;
      const sent = changed.snapshots;
      let next = 0;
      changed.snapshots = order.map((at) => (at < 0 ? sent[next++] : held[at]));
      kept = { token: keep, value: freeze(changed) };
      call.resolve(changed);
    },
  });
  Object.defineProperty(bridge, '__deliver', {
    value(event, payload) {
      for (const [id, entry] of Array.from(handlers)) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, 'kestroveBridge', { value: bridge });
  Object.defineProperty(window, 'isDesktopShell', { value: true });
})();
)JS";

Result<std::string> optional_text(const json::Object& args, std::string_view key) {
    const json::Value* value = args.find(key);
    if (value == nullptr || value->is_null()) return std::string();
    if (!value->is_string()) return fail(std::string(key) + " must be a text");
    return value->as_string();
}

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

Result<BridgeCall> parse_call(std::string_view message) {
    auto value = json::parse(message);
    if (!value) return fail(value.error().context("Unreadable call from the page"));
    if (!value->is_object()) return fail("Unreadable call from the page: not an object");
    const json::Object& object = value->as_object();
    const json::Value* id = object.find("id");
    const json::Value* command = object.find("command");
    if (id == nullptr || id->kind() != json::Value::Kind::unsigned_integer)
        return fail("Unreadable call from the page: no call id");
    if (command == nullptr || !command->is_string())
        return fail("Unreadable call from the page: no command name");
    BridgeCall call;
    call.id = id->as_unsigned();
    call.command = command->as_string();
    if (const json::Value* args = object.find("args")) call.args = *args;
    if (const json::Value* kept = object.find("kept"); kept != nullptr && kept->is_string())
        call.kept = kept->as_string();
    return call;
}

namespace {

using Digest = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

std::string hex(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * digest.size());
    for (std::uint8_t byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

Digest finish(blake3_hasher& hasher) {
    Digest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

Digest digest_of(const ReplyText::Piece& piece) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    if (piece) blake3_hasher_update(&hasher, piece->data(), piece->size());
    return finish(hasher);
}

// The digests of a library reply's parts, in the parts' order.
struct PartDigests {
    Digest head{};
    std::vector<Digest> snapshots;
    Digest tail{};
};

// A library reply's text is its head, its snapshots joined by commas and
// its tail (null pieces count as empty), so the count of snapshots and the
// fixed-size digests in order name the text; the derived key keeps these
// tokens apart from the digests of whole texts.
std::string library_token(const PartDigests& digests) {
    blake3_hasher hasher;
    blake3_hasher_init_derive_key(&hasher, "kestrove 2026-12 library reply token over part digests");
    std::array<std::uint8_t, 8> count{};
    const std::uint64_t n = digests.snapshots.size();
    for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<std::uint8_t>(n >> (8 * i));
    blake3_hasher_update(&hasher, count.data(), count.size());
    blake3_hasher_update(&hasher, digests.head.data(), digests.head.size());
    for (const Digest& digest : digests.snapshots) blake3_hasher_update(&hasher, digest.data(), digest.size());
    blake3_hasher_update(&hasher, digests.tail.data(), digests.tail.size());
    return hex(finish(hasher));
}

// The digest of each part, taken from `known` (by the part's address) where
// it is there, figured otherwise.
using KnownDigests = std::unordered_map<const std::string*, Digest>;
PartDigests digests_of(const ReplyText::LibraryParts& parts, const KnownDigests& known) {
    auto digest = [&known](const ReplyText::Piece& piece) {
        if (piece) {
            if (auto found = known.find(piece.get()); found != known.end()) return found->second;
        }
        return digest_of(piece);
    };
    PartDigests digests;
    digests.head = digest(parts.head);
    digests.snapshots.reserve(parts.snapshots.size());
    for (const auto& snapshot : parts.snapshots) digests.snapshots.push_back(digest(snapshot));
    digests.tail = digest(parts.tail);
    return digests;
}

std::string_view text_of(const ReplyText::Piece& piece) { return piece ? std::string_view(*piece) : std::string_view(); }

}  // namespace

std::string reply_token(const ReplyText& text) {
    if (const ReplyText::LibraryParts* parts = text.library()) return library_token(digests_of(*parts, {}));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (const auto& piece : text.pieces()) blake3_hasher_update(&hasher, piece->data(), piece->size());
    return hex(finish(hasher));
}

struct LibraryReplies::Delivered {
    std::string token;
    PartDigests digests;
    // The parts, in the order head, snapshots, tail, without keeping them:
    // a part that still lives is at its address, one that died may have
    // left its address to another.
    std::vector<std::weak_ptr<const std::string>> parts;
};

namespace {

// The patch text of `Delivery`: the order of the new reply's snapshots
// against `base`'s, then the new reply with only the snapshots `base` has
// not; empty when it has none of them (the whole text is then smaller).
std::string patch_text(const PartDigests& base, const ReplyText::LibraryParts& parts, const PartDigests& digests) {
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const {
            std::size_t value = 0;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };
    std::unordered_map<Digest, std::size_t, DigestHash> position;
    position.reserve(base.snapshots.size());
    for (std::size_t i = 0; i < base.snapshots.size(); ++i) position.emplace(base.snapshots[i], i);

    std::string order = "[[";
    std::string changed(text_of(parts.head));
    bool first_sent = true;
    bool reused = false;
    for (std::size_t i = 0; i < parts.snapshots.size(); ++i) {
        if (i > 0) order += ',';
        if (auto found = position.find(digests.snapshots[i]); found != position.end()) {
            order += std::to_string(found->second);
            reused = true;
            continue;
        }
        order += "-1";
        if (!first_sent) changed += ',';
        changed += text_of(parts.snapshots[i]);
        first_sent = false;
    }
    if (!reused) return {};
    order += "],";
    changed += text_of(parts.tail);
    std::string out;
    out.reserve(order.size() + changed.size() + 1);
    out += order;
    out += changed;
    out += ']';
    return out;
}

// The digests of the parts of `delivered`'s replies that still live, by
// the parts' addresses.
template <class List>
KnownDigests known_digests(const List& delivered) {
    KnownDigests known;
    for (const auto& reply : delivered) {
        const PartDigests& digests = reply->digests;
        for (std::size_t i = 0; i < reply->parts.size(); ++i) {
            const auto part = reply->parts[i].lock();
            if (!part) continue;
            const Digest& digest = i == 0                       ? digests.head
                                   : i <= digests.snapshots.size() ? digests.snapshots[i - 1]
                                                                 : digests.tail;
            known.emplace(part.get(), digest);
        }
    }
    return known;
}

}  // namespace

std::deque<std::shared_ptr<const LibraryReplies::Delivered>> LibraryReplies::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::shared_ptr<const LibraryReplies::Delivered> LibraryReplies::find(const std::string& token) const {
    std::lock_guard lock(mutex_);
    for (const auto& delivered : delivered_) {
        if (delivered->token == token) return delivered;
    }
    return nullptr;
}

void LibraryReplies::remember(std::shared_ptr<const Delivered> delivered) {
    std::lock_guard lock(mutex_);
    std::erase_if(delivered_, [&](const auto& other) { return other->token == delivered->token; });
    delivered_.push_front(std::move(delivered));
    if (delivered_.size() > kKept) delivered_.pop_back();
}

Delivery LibraryReplies::deliver(Answer answer, const std::string& held) {
    Delivery delivery{std::move(answer), {}, false, {}};
    if (!delivery.answer) return delivery;
    const ReplyText::LibraryParts* parts = delivery.answer->library();
    if (parts == nullptr) {
        delivery.keep = reply_token(*delivery.answer);
        delivery.same = !held.empty() && delivery.keep == held;
        return delivery;
    }
    // The parts of this answer live since before the delivered replies'
    // parts were looked at, and those were alive when looked at: an address
    // of this answer's found among theirs is the same part.
    auto delivered = std::make_shared<Delivered>();
    delivered->digests = digests_of(*parts, known_digests(this->delivered()));
    delivered->token = library_token(delivered->digests);
    delivered->parts.reserve(parts->snapshots.size() + 2);
    delivered->parts.emplace_back(parts->head);
    for (const auto& snapshot : parts->snapshots) delivered->parts.emplace_back(snapshot);
    delivered->parts.emplace_back(parts->tail);
    delivery.keep = delivered->token;
    delivery.same = !held.empty() && delivery.keep == held;
    if (!delivery.same && !held.empty()) {
        if (auto base = find(held)) {
            delivery.patch = patch_text(base->digests, *parts, delivered->digests);
        }
    }
    remember(std::move(delivered));
    return delivery;
}

// ok: 1 resolves with the parsed value (kept under `keep` when not empty),
// 0 rejects with the text, 2 resolves with the reply the call said the page
// holds, -1 resolves with that reply patched (kept under `keep`).
PageCall settle_call(std::uint64_t id, const Delivery& delivery) {
    static constexpr std::string_view kBody =
        "if (ok === 2) window.kestroveBridge.__repeat(id);"
        " else if (ok < 0) window.kestroveBridge.__patch(id, JSON.parse(value), keep);"
        " else window.kestroveBridge.__settle(id, ok === 1, ok === 1 ? JSON.parse(value) : value, keep);";
    const Answer& answer = delivery.answer;
    PageCall call{kBody, {}};
    call.arguments.emplace_back("id", static_cast<double>(id));
    if (answer && delivery.same) {
        call.arguments.emplace_back("ok", 2.0);
        call.arguments.emplace_back("value", std::string());
        call.arguments.emplace_back("keep", std::string());
        return call;
    }
    if (answer && !delivery.patch.empty()) {
        call.arguments.emplace_back("ok", -1.0);
        call.arguments.emplace_back("value", delivery.patch);
        call.arguments.emplace_back("keep", delivery.keep);
        return call;
    }
    call.arguments.emplace_back("ok", answer ? 1.0 : 0.0);
    if (answer) {
        call.arguments.emplace_back("value", answer->empty() ? std::string("null") : answer->text());
    } else {
        call.arguments.emplace_back("value", utf8::lossy(answer.error()));
    }
    call.arguments.emplace_back("keep", answer ? delivery.keep : std::string());
    return call;
}

namespace {

// Whether a dispatch call's arguments ask for the library.
bool library_request(const json::Value& args) {
    if (!args.is_object()) return false;
    const json::Value* request = args.as_object().find("request");
    if (request == nullptr || !request->is_object()) return false;
    const json::Value* action = request->as_object().find("action");
    return action != nullptr && action->is_string() && action->as_string() == "library";
}

}  // namespace

PageCall deliver_call(std::string_view event, const json::Value& payload) {
    static constexpr std::string_view kBody = "window.kestroveBridge.__deliver(event, JSON.parse(payload));";
    PageCall call{kBody, {}};
    call.arguments.emplace_back("event", std::string(event));
    call.arguments.emplace_back("payload", json::write(payload));
    return call;
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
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

bool Subscriptions::any(std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, name] : by_id_) {
        if (name == event) return true;
    }
    return false;
}

void Subscriptions::clear() {
    std::lock_guard lock(mutex_);
    by_id_.clear();
}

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

std::string save_dialog_choice(std::string chosen, const std::vector<FileFilter>& filters) {
    const std::string name = std::filesystem::path(chosen).filename().string();
    const std::string* first = nullptr;
    for (const FileFilter& filter : filters) {
        for (const std::string& extension : filter.extensions) {
            if (extension.empty()) continue;
            if (first == nullptr) first = &extension;
            const std::string ending = "." + extension;
            if (name.size() > ending.size() && name.ends_with(ending)) return chosen;
        }
    }
    if (first == nullptr || name.empty()) return chosen;
    // "save." is not made "save..kestrove".
    return chosen + (name.ends_with('.') ? "" : ".") + *first;
}

std::string save_dialog_kind(const std::optional<std::string>& suggested) {
    return std::filesystem::path(suggested.value_or("")).extension().string();
}

DialogOptions BridgeRouter::start_save_dialog(DialogOptions options) {
    std::optional<std::filesystem::path> last;
    {
        std::lock_guard lock(save_folders_mutex_);
        if (auto found = save_folders_.find(save_dialog_kind(options.default_path)); found != save_folders_.end())
            last = found->second;
    }
    // A folder removed since it was chosen is passed over.
    std::error_code ec;
    if (last && !std::filesystem::is_directory(*last, ec)) last.reset();
    std::optional<std::filesystem::path> home;
    if (auto found = home_dir_()) home = std::move(*found);
    options.default_path = save_dialog_path(options.default_path, last, home);
    return options;
}

void BridgeRouter::choose(DialogOptions options, Respond respond) {
    auto answer = [respond = std::move(respond)](std::optional<std::string> chosen) {
        respond(json::write(chosen ? json::Value(*chosen) : json::Value()));
    };
    if (!options.save) {
        dialogs_.choose(options, std::move(answer));
        return;
    }
    const std::string kind = save_dialog_kind(options.default_path);
    std::vector<FileFilter> filters = options.filters;
    dialogs_.choose(start_save_dialog(std::move(options)),
                    [this, kind, filters = std::move(filters),
                     answer = std::move(answer)](std::optional<std::string> chosen) {
                        if (chosen) {
                            chosen = save_dialog_choice(std::move(*chosen), filters);
                            std::lock_guard lock(save_folders_mutex_);
                            save_folders_[kind] = std::filesystem::path(*chosen).parent_path();
                        }
                        answer(std::move(chosen));
                    });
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
        app_ = app;
        waiting.swap(waiting_);
    }
    for (auto& [args, respond] : waiting) invoke_handler("dispatch", args, app, pool_, std::move(respond));
}

void BridgeRouter::handle(BridgeCall call, std::function<void(Delivery)> deliver) {
    const json::Value& args = call.args;
    const json::Object empty;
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
        } else {
            respond = [deliver = std::move(deliver)](Answer answer) { deliver(Delivery{std::move(answer), {}, false, {}}); };
        }
        std::optional<AppHandle> app;
        {
            std::lock_guard lock(mutex_);
            if (!app_) {
                waiting_.emplace_back(std::move(call.args), std::move(respond));
                return;
            }
            app = app_;
        }
        invoke_handler(call.command, call.args, *app, pool_, std::move(respond));
        return;
    }
    auto respond = [deliver = std::move(deliver)](Answer answer) { deliver(Delivery{std::move(answer), {}, false, {}}); };
    if (call.command == "listen") {
        const json::Value* event = object.find("event");
        if (event == nullptr || !event->is_string() || !valid_event_name(event->as_string())) {
            respond(std::unexpected(std::string("Event names may only hold letters, digits, -, /, : and _")));
            return;
        }
        respond(std::to_string(subscriptions_.add(event->as_string())));
        return;
    }
    if (call.command == "unlisten") {
        const json::Value* id = object.find("id");
        if (id == nullptr || id->kind() != json::Value::Kind::unsigned_integer) {
            respond(std::unexpected(std::string("unlisten needs the subscription id")));
            return;
        }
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
            joined /= part.as_string();
        }
        respond(json::write(json::Value(utf8::path_text(joined))));
        return;
    }
    if (call.command == "open_dialog" || call.command == "save_dialog") {
        auto options = read_dialog_options(args, call.command == "save_dialog");
        if (!options) {
            respond(std::unexpected(options.error().user_text()));
            return;
        }
        choose(std::move(*options), std::move(respond));
        return;
    }
    respond(std::unexpected(refused_command_text(call.command)));
}

}  // namespace kestrove::shell
