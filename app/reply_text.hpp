#pragma once

// A reply text on its way out: the compact JSON text of one answer, held
// as immutable pieces in order. A large part that does not change between
// requests (the kept part of the "library" reply) is shared by the pieces
// of every answer that shows it instead of being copied into each; the
// readers of an answer go over the pieces in order, and join them only
// where one whole text is needed.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

class ReplyText {
public:
    using Piece = std::shared_ptr<const std::string>;

    // The parts of a "library" reply, kept apart so that a reader that
    // already holds an earlier reply can take only what differs: the text
    // before the snapshots (the games and the settings), each snapshot's
    // own object text in list order, and the text after them.
    struct LibraryParts {
        Piece head;                   // {"games":[…],"settings":{…},"snapshots":[
        std::vector<Piece> snapshots;  // one snapshot object each, newest first
        Piece tail;                   // ],"storageBytes":…,"storagePath":…,"warnings":[…]}
    };

    ReplyText() = default;
    // One whole text as the only piece.
    ReplyText(std::string text);  // NOLINT: every text is a reply text
    // A "library" reply from its parts: the head, the snapshots joined by
    // commas, the tail. The parts stay readable through `library()`.
    explicit ReplyText(LibraryParts parts);

    // Adds a piece after the others; empty pieces are left out.
    void append(Piece piece);
    void append(std::string text);

    const std::vector<Piece>& pieces() const { return pieces_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The pieces joined into one text.
    std::string text() const;
    // The parts it was made from, for a "library" reply; null otherwise.
    const LibraryParts* library() const { return library_.get(); }

    // Equal texts, however they are cut into pieces.
    friend bool operator==(const ReplyText& a, const ReplyText& b);
    friend std::ostream& operator<<(std::ostream& out, const ReplyText& text);

private:
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
    std::shared_ptr<const LibraryParts> library_;
};

}  // namespace kestrove
