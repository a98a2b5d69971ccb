#include "app/shell/deliveries.hpp"

#include <blake3.h>

#include <array>
#include <cstring>
#include <unordered_map>

#include "core/utf8.hpp"

namespace kestrove::shell {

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
    Delivery delivery{.answer = std::move(answer)};
    if (!delivery.answer) return delivery;
    const ReplyText::LibraryParts* parts = delivery.answer->library();
    if (parts == nullptr) {
        delivery.keep = reply_token(*delivery.answer);
        delivery.same = !held.empty() && delivery.keep == held;
        if (delivery.same) delivery.base = held;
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
    if (delivery.same || !delivery.patch.empty()) delivery.base = held;
    remember(std::move(delivered));
    return delivery;
}

// ok: 1 resolves with the parsed value (kept under `keep` when not empty),
// 0 rejects with the text, 2 resolves with the reply the page holds under
// `base`, -1 resolves with that reply patched (kept under `keep`).
PageCall settle_call(std::uint64_t id, const Delivery& delivery) {
    static constexpr std::string_view kBody =
        "if (ok === 2) window.kestroveBridge.__repeat(id, base);"
        " else if (ok < 0) window.kestroveBridge.__patch(id, base, JSON.parse(value), keep);"
        " else window.kestroveBridge.__settle(id, ok === 1, ok === 1 ? JSON.parse(value) : value, keep);";
    const Answer& answer = delivery.answer;
    PageCall call{kBody, {}};
    call.arguments.emplace_back("id", static_cast<double>(id));
    if (answer && delivery.same) {
        call.arguments.emplace_back("ok", 2.0);
        call.arguments.emplace_back("value", std::string());
        call.arguments.emplace_back("keep", std::string());
        call.arguments.emplace_back("base", delivery.base);
        return call;
    }
    if (answer && !delivery.patch.empty()) {
        call.arguments.emplace_back("ok", -1.0);
        call.arguments.emplace_back("value", delivery.patch);
        call.arguments.emplace_back("keep", delivery.keep);
        call.arguments.emplace_back("base", delivery.base);
        return call;
    }
    call.arguments.emplace_back("ok", answer ? 1.0 : 0.0);
    if (answer) {
        call.arguments.emplace_back("value", answer->empty() ? std::string("null") : answer->text());
    } else {
        call.arguments.emplace_back("value", utf8::lossy(answer.error()));
    }
    call.arguments.emplace_back("keep", answer ? delivery.keep : std::string());
    call.arguments.emplace_back("base", std::string());
    return call;
}

PageCall deliver_call(std::string_view event, const json::Value& payload) {
    static constexpr std::string_view kBody = "window.kestroveBridge.__deliver(event, JSON.parse(payload));";
    PageCall call{kBody, {}};
    call.arguments.emplace_back("event", std::string(event));
    call.arguments.emplace_back("payload", json::write(payload));
    return call;
}

}  // namespace kestrove::shell
