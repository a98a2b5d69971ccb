#pragma once

// How records travel in replies: JSON value trees whose objects are written
// with their keys sorted by their UTF-8 bytes, compact for "dispatch"
// replies and pretty for the diagnostics file.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/reply_text.hpp"
#include "core/engine.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace kestrove {

// One reply: a value tree, or a text already written in the compact reply
// form. The "library" reply is the one written as text, straight from the
// stored records, so that no tree of every snapshot and file is built.
class Reply {
public:
    Reply(json::Value value) : value_(std::move(value)) {}  // NOLINT: every value is a reply
    static Reply written(std::string text) { return written(ReplyText(std::move(text))); }
    static Reply written(ReplyText text) {
        Reply reply{json::Value()};
        reply.text_ = std::move(text);
        return reply;
    }

    // The tree, or null for a written text.
    const json::Value* value() const { return text_ ? nullptr : &value_; }
    // The compact reply text as one text.
    std::string text() const;
    // The compact reply text; a written text's pieces are handed over, not
    // copied.
    ReplyText into_reply_text() &&;

private:
    json::Value value_;
    std::optional<ReplyText> text_;
};

inline json::Value serialize_game(const Game& game) { return to_json(game); }
inline json::Value serialize_save_file(const SaveFile& file) { return to_json(file); }
inline json::Value serialize_snapshot(const Snapshot& snapshot) { return to_json(snapshot); }
inline json::Value serialize_optional_snapshot(const std::optional<Snapshot>& snapshot) {
    return snapshot ? to_json(*snapshot) : json::Value();
}
inline json::Value serialize_file_changes(std::span<const FileChange> changes) {
    return to_json(changes);
}
inline json::Value serialize_health_report(const HealthReport& report) { return to_json(report); }

// The reply text of a "dispatch" call: no white space, keys sorted.
inline std::string reply_text(const json::Value& value) {
    return json::write(value, json::Layout::compact, json::KeyOrder::sorted);
}

// The reply text of `reply` (compact, keys sorted).
inline std::string reply_text(const Reply& reply) { return reply.text(); }

inline std::string Reply::text() const { return text_ ? text_->text() : reply_text(value_); }
inline ReplyText Reply::into_reply_text() && { return text_ ? std::move(*text_) : ReplyText(reply_text(value_)); }

// The last "library" reply's text up to its store figures (games,
// settings and snapshots), with what it was read from: the library's
// revision and, for each game, whether its save folder was a folder. While
// both are unchanged the same request gives the same text there, so it is
// not read and written again, and every reply made from it shares it
// rather than holding a copy (a reply may still be on its way out when the
// next request replaces the kept text). Used only by holders of the engine
// lock.
struct LibraryReplyCache {
    bool filled = false;
    Engine::Revision revision;
    std::vector<std::pair<std::string, bool>> folders;  // each game's path, and whether it was a folder
    ReplyText::Piece head;
};

// The whole "library" reply, written as the records are read: the library
// view of `Engine::library` with the list that `warnings` gives (taken
// after the view, as "warnings"). Holds one snapshot at a time beside the
// text. Fails as `Engine::library` and `warnings` do. With a cache, the
// part it holds is taken from it when still valid and kept in it when
// written anew; the store figures and the warnings are always read. The
// reply's first piece is that part, the second the rest.
Result<ReplyText> library_reply(Engine& engine, const std::function<Result<std::vector<std::string>>()>& warnings,
                                LibraryReplyCache* cache = nullptr);
// The same reply as one text.
Result<std::string> library_reply_text(Engine& engine,
                                       const std::function<Result<std::vector<std::string>>()>& warnings,
                                       LibraryReplyCache* cache = nullptr);

// The diagnostics file's text: two-space indentation, keys sorted, no
// newline at the end.
inline std::string pretty_text(const json::Value& value) {
    return json::write(value, json::Layout::pretty, json::KeyOrder::sorted);
}

}  // namespace kestrove
