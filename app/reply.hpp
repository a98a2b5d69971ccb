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

// What the "library" replies keep between requests: each snapshot row's
// object text as the reply shows it, with what the view's own game errors
// need of it, by stored row. A reply shares the texts it shows (the same
// piece for a row that did not change), and a reply still on its way
// keeps its own share when a later request lets a row go. Used only by
// holders of the engine lock.
struct LibraryReplyCache {
    struct Row {
        ReplyText::Piece text;
        BackupFacts facts;
    };
    database::KeptSnapshotRows<Row> rows;
};

// The whole "library" reply: the library view of `Engine::library` with
// the list that `warnings` gives (taken after the view, as "warnings"),
// written as text in its parts (`ReplyText::LibraryParts`). The games and
// the settings are read and written anew every time, with the view's own
// game errors and the save folders' state; of the snapshot rows only those
// not kept in `cache` are read and written (in parallel, a few at a time),
// and kept there. Fails as `Engine::library` and `warnings` do.
Result<ReplyText> library_reply(Engine& engine, const std::function<Result<std::vector<std::string>>()>& warnings,
                                LibraryReplyCache* cache = nullptr);

// The diagnostics file's text: two-space indentation, keys sorted, no
// newline at the end.
inline std::string pretty_text(const json::Value& value) {
    return json::write(value, json::Layout::pretty, json::KeyOrder::sorted);
}

}  // namespace kestrove
