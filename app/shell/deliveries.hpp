#pragma once

// What goes from the shell to the page: the answer to a call, or an event,
// as a call of one of the bridge script's fixed page functions; and the
// library replies the shell delivered last, against which a new library
// reply travels as what changed.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch.hpp"
#include "core/json.hpp"

namespace kestrove::shell {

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
// reply's snapshot objects for the others. Both name the token they stand on
// (`base`), and the page takes them only from a call that holds that reply.
struct Delivery {
    Answer answer;
    std::string keep{};
    bool same = false;
    std::string patch{};  // empty when the reply travels whole or `same`
    std::string base{};   // the token `same` or `patch` stands on, else empty
};

// The token of a reply text. A library reply made of parts is named by a
// digest over its parts' digests (each part's digest is figured once while
// the shell holds the part, see `LibraryReplies`); any other by the BLAKE3
// digest of its text. Equal tokens mean equal texts. Hex, 64 characters.
std::string reply_token(const ReplyText& text);

// Settles call `id` with the answer: resolves with the reply (empty text
// for null), or rejects with the error text.
PageCall settle_call(std::uint64_t id, const Delivery& delivery);
// Hands an event to the page's handlers of that name.
PageCall deliver_call(std::string_view event, const json::Value& payload);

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

}  // namespace kestrove::shell
