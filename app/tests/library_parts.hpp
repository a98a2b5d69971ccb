#pragma once

// "library" replies made of parts by hand, the way the request handler
// makes them: the head with the games and the settings, each snapshot's
// object text written by the reply encoders, the tail with the storage
// figures and the warnings.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/reply.hpp"
#include "app/reply_text.hpp"
#include "core/records.hpp"
#include "core/tests/support/contents.hpp"

namespace kestrove::testing {

// 64 lower-case hex digits that differ for every (snapshot, file).
inline std::string fake_hash(std::uint64_t snapshot, std::uint64_t file) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t state = snapshot * 0x9e3779b97f4a7c15ULL + file + 1;
    std::string out;
    for (int word = 0; word < 4; ++word) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (int i = 0; i < 16; ++i) out += kHex[(z >> (4 * i)) & 0xf];
    }
    return out;
}

// Snapshot `n` of game "g1" with `files` save files: sizes at and around
// 8 KiB multiples, in sub-folders, a few names that need escaping or are
// not ASCII.
inline Snapshot library_snapshot(int n, int files) {
    Snapshot snapshot;
    snapshot.id = "s" + std::to_string(n);
    snapshot.game_id = "g1";
    snapshot.created_at = "2026-11-" + std::to_string(10 + n % 18) + "T08:" + std::to_string(10 + n % 50) +
                          ":00.123456789Z";
    snapshot.kind = n % 5 == 0 ? "manual" : "auto";
    snapshot.label = n % 5 == 0 ? "Before the \"last\" boss, Überfall\n" : "";
    snapshot.changed = static_cast<std::uint64_t>(n % 7);
    snapshot.source_path = n % 3 == 0 ? std::optional<std::string>("/home/ann/Saves") : std::nullopt;
    for (int i = 0; i < files; ++i) {
        SaveFile file;
        const std::string number = std::to_string(100000 + i).substr(1);
        file.path = i % 97 == 1 ? "slot \"" + number + "\"/Spielstand ä.sav"
                                : "slot" + std::to_string(i % 4) + "/file" + number + ".sav";
        file.hash = fake_hash(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(i));
        file.size = small_save_size(i);
        file.modified = "2026-11-09T21:14:" + std::to_string(10 + i % 50) + ".000000001Z";
        snapshot.size += file.size;
        snapshot.files.push_back(std::move(file));
    }
    return snapshot;
}

inline ReplyText::Piece snapshot_piece(const Snapshot& snapshot) {
    return std::make_shared<const std::string>(reply_text(serialize_snapshot(snapshot)));
}

// The text before the snapshots: the games named `names` and the settings.
inline ReplyText::Piece library_head(const std::vector<std::string>& names) {
    json::Array games;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Game game;
        game.id = "g" + std::to_string(i + 1);
        game.name = names[i];
        game.path = "/home/ann/Saves/" + names[i];
        games.push_back(serialize_game(game));
    }
    std::string head = "{\"games\":" + reply_text(json::Value(std::move(games)));
    head += R"(,"settings":{"compressionLevel":5,"debounceMs":1000,"defaultRetention":"100","ignoreTemporary":true,)"
            R"("launchAtStartup":false,"minimizeToTray":true,"notifications":false,"panicGameId":null,)"
            R"("panicNotifications":false,"storageLimitGb":10},"snapshots":[)";
    return std::make_shared<const std::string>(std::move(head));
}

// The text after the snapshots.
inline ReplyText::Piece library_tail(std::uint64_t storage_bytes, const std::vector<std::string>& warnings = {}) {
    json::Array texts;
    for (const auto& warning : warnings) texts.push_back(json::Value(warning));
    std::string tail = "],\"storageBytes\":" + std::to_string(storage_bytes) +
                       R"(,"storagePath":"/home/ann/.local/share/kestrove","warnings":)" +
                       reply_text(json::Value(std::move(texts))) + "}";
    return std::make_shared<const std::string>(std::move(tail));
}

// A library of one game whose snapshots `0 .. count - 1` hold `files`
// files each, newest (the highest number) first.
inline ReplyText::LibraryParts library_parts(int count, int files) {
    ReplyText::LibraryParts parts;
    parts.head = library_head({"Elden Ring"});
    for (int n = count - 1; n >= 0; --n) parts.snapshots.push_back(snapshot_piece(library_snapshot(n, files)));
    parts.tail = library_tail(static_cast<std::uint64_t>(count) * 8192 * static_cast<std::uint64_t>(files));
    return parts;
}

}  // namespace kestrove::testing
