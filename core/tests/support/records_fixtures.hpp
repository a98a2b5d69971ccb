#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace kestrove::testing {

// A game with a fixed id and the given save folder; everything else at the
// values a newly added game has.
Game make_game(std::string id, std::string path, std::string name = "Test Game");

// A snapshot of `game_id` taken at `created_at` holding `files` (size and
// path only matter; hashes are made up), from `source_path`.
Snapshot make_snapshot(std::string id, std::string game_id, std::string created_at,
                       std::vector<std::string> files = {},
                       std::optional<std::string> source_path = std::nullopt,
                       std::string kind = "automatic");

}  // namespace kestrove::testing
