#include "app/reply_text.hpp"

#include <utility>

namespace kestrove {

ReplyText::ReplyText(std::string text) { append(std::move(text)); }

ReplyText::ReplyText(LibraryParts parts) {
    static const Piece comma = std::make_shared<const std::string>(",");
    pieces_.reserve(parts.snapshots.size() * 2 + 1);
    append(parts.head);
    for (std::size_t i = 0; i < parts.snapshots.size(); ++i) {
        if (i > 0) {
            append(comma);
        }
        append(parts.snapshots[i]);
    }
    append(parts.tail);
    library_ = std::make_shared<const LibraryParts>(std::move(parts));
}

void ReplyText::append(Piece piece) {
    if (!piece || piece->empty()) {
        return;
    }
    size_ += piece->size();
    pieces_.push_back(std::move(piece));
}

void ReplyText::append(std::string text) {
    if (!text.empty()) {
        append(std::make_shared<const std::string>(std::move(text)));
    }
}

std::string ReplyText::text() const {
    std::string out;
    out.reserve(size_);
    for (const auto& piece : pieces_) {
        out += *piece;
    }
    return out;
}

namespace {

// Whether the pieces joined give `b`.
bool joins_to(const ReplyText& a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& piece : a.pieces()) {
        if (b.substr(0, piece->size()) != std::string_view(*piece)) {
            return false;
        }
        b.remove_prefix(piece->size());
    }
    return true;
}

}  // namespace

bool operator==(const ReplyText& a, const ReplyText& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Pieces seldom line up across two answers: compare as texts.
    return b.pieces().size() == 1 ? joins_to(a, *b.pieces().front()) : joins_to(a, b.text());
}

std::ostream& operator<<(std::ostream& out, const ReplyText& text) {
    for (const auto& piece : text.pieces()) {
        out << *piece;
    }
    return out;
}

}  // namespace kestrove
