#pragma once

// Retention: how a game's old automatic snapshots are pruned.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace kestrove::retention {

// Succeeds for exactly "7d", "30d", "100", "smart" and "unlimited"
// (case-sensitive); anything else fails with "Unknown retention policy".
Status validate(std::string_view policy);

// The current time, read each time a snapshot's age is needed. Tests pass
// a fixed clock.
using Clock = std::function<Timestamp()>;

// A snapshot that retention may prune: not the game's newest (position 0),
// not protected, not a favourite, unlabelled and automatic.
bool is_candidate(const Snapshot& snapshot, std::size_t position);

// The positions, in `newest_first` (one game's snapshots, newest first),
// of the snapshots that `policy` drops, in ascending order. Fails with
// "Unknown retention policy" for an unknown policy, and with the time
// parser's error when a candidate's creation time is not RFC 3339.
Result<std::vector<std::size_t>> select(std::string_view policy, const std::vector<Snapshot>& newest_first,
                                        const Clock& now);

}  // namespace kestrove::retention
