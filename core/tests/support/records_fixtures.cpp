#include "core/tests/support/records_fixtures.hpp"

namespace kestrove::testing {

Game make_game(std::string id, std::string path, std::string name) {
    Game game;
    game.id = std::move(id);
    game.name = std::move(name);
    game.path = std::move(path);
    game.watching = true;
    game.retention = "100";
    return game;
}

Snapshot make_snapshot(std::string id, std::string game_id, std::string created_at, std::vector<std::string> files,
                       std::optional<std::string> source_path, std::string kind) {
    Snapshot snapshot;
    snapshot.id = std::move(id);
    snapshot.game_id = std::move(game_id);
    snapshot.created_at = std::move(created_at);
    snapshot.kind = std::move(kind);
    snapshot.is_protected = snapshot.kind == "panic" || snapshot.kind == "safety";
    for (auto& path : files) {
        SaveFile file;
        file.path = std::move(path);
        file.hash = std::string(64, 'a');
        file.size = 1;
        file.modified = "2026-01-01T00:00:00+00:00";
        snapshot.files.push_back(std::move(file));
    }
    snapshot.size = snapshot.files.size();
    snapshot.changed = snapshot.files.size();
    snapshot.source_path = std::move(source_path);
    return snapshot;
}

}  // namespace kestrove::testing
