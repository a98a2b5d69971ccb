#pragma once

// Retention: how a game's old automatic snapshots are pruned.

#include <string_view>

#include "core/error.hpp"

namespace kestrove::retention {

// Succeeds for exactly "7d", "30d", "100", "smart" and "unlimited"
// (case-sensitive); anything else fails with "Unknown retention policy".
Status validate(std::string_view policy);

}  // namespace kestrove::retention
