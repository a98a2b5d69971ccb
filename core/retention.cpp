#include "core/retention.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/system.hpp"
#include "core/storage.hpp"

namespace kestrove::retention {

Status validate(std::string_view policy) {
    for (std::string_view known : kRetentionPolicies) {
        if (policy == known) {
            return {};
        }
    }
    return fail("Unknown retention policy");
}

namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 604800;
constexpr std::int64_t kMonth = 2592000;

// Whole seconds from `from` to `to`, the fraction dropped toward zero.
std::int64_t whole_seconds_between(Timestamp from, Timestamp to) {
    std::int64_t seconds = to.seconds - from.seconds;
    std::int64_t nanos = static_cast<std::int64_t>(to.nanoseconds) - static_cast<std::int64_t>(from.nanoseconds);
    if (seconds > 0 && nanos < 0) {
        return seconds - 1;
    }
    if (seconds < 0 && nanos > 0) {
        return seconds + 1;
    }
    return seconds;
}

}  // namespace

bool is_candidate(const Snapshot& snapshot, std::size_t position) {
    return position != 0 && !snapshot.is_protected && !snapshot.favorite && snapshot.label.empty() &&
           snapshot.kind == "automatic";
}

Result<std::vector<std::size_t>> select(std::string_view policy, const std::vector<Snapshot>& newest_first,
                                        const Clock& now) {
    if (auto valid = validate(policy); !valid) {
        return std::unexpected(valid.error());
    }
    std::vector<std::size_t> dropped;
    if (policy == "unlimited") {
        return dropped;
    }
    // Smart buckets taken so far: (width, index). Walking newest first, the
    // snapshot that keeps a bucket is its newest candidate.
    std::set<std::pair<std::int64_t, std::int64_t>> buckets;
    for (std::size_t position = 0; position < newest_first.size(); ++position) {
        const Snapshot& snapshot = newest_first[position];
        if (!is_candidate(snapshot, position)) {
            continue;
        }
        auto created = parse_time(snapshot.created_at);
        if (!created) {
            return std::unexpected(created.error());
        }
        std::int64_t age = whole_seconds_between(*created, now());
        bool drop = false;
        if (policy == "7d") {
            drop = age >= kWeek;
        } else if (policy == "30d") {
            drop = age >= kMonth;
        } else if (policy == "100") {
            drop = position >= 100;
        } else if (policy == "smart") {
            if (age >= kMonth) {
                drop = true;
            } else if (age >= kDay) {
                std::int64_t width = age < kWeek ? kHour : kDay;
                std::int64_t since_epoch = whole_seconds_between(Timestamp{}, *created);
                drop = !buckets.insert({width, since_epoch / width}).second;
            }
        }
        if (drop) {
            dropped.push_back(position);
        }
    }
    return dropped;
}

}  // namespace kestrove::retention

namespace kestrove {

Result<std::uint64_t> Engine::apply_retention(std::string_view game_id) {
    return apply_retention(game_id, [] { return now(); });
}

Result<std::uint64_t> Engine::apply_retention(std::string_view game_id, const std::function<Timestamp()>& clock) {
    auto game = this->game(game_id);
    if (!game) {
        return std::unexpected(std::move(game.error()));
    }
    if (auto valid = retention::validate(game->retention); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (game->retention == "unlimited") {
        return 0;
    }
    // Every row is read (one that cannot be read fails the call), one at a
    // time. The game's snapshots are kept without their file lists; the
    // hashes those list are gathered once.
    std::vector<Snapshot> mine;
    std::set<std::string> listed;
    auto read = each_snapshot([&](Snapshot& s) -> Status {
        if (s.game_id == game->id) {
            for (auto& f : s.files) {
                listed.insert(std::move(f.hash));
            }
            s.files = {};
            mine.push_back(std::move(s));
        }
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }

    std::uint64_t deleted = 0;
    {
        auto transaction = database::Transaction::begin(db());
        if (!transaction) {
            return std::unexpected(std::move(transaction.error()));
        }
        auto dropped = retention::select(game->retention, mine, clock);
        if (!dropped) {
            return std::unexpected(std::move(dropped.error()));
        }
        for (std::size_t position : *dropped) {
            if (auto removed = database::delete_snapshot(db(), mine[position].id); !removed) {
                return std::unexpected(std::move(removed.error()));
            }
            ++deleted;
        }
        if (auto committed = transaction->commit(); !committed) {
            return std::unexpected(std::move(committed.error()));
        }
    }
    if (deleted == 0) {
        return 0;
    }

    // The deletions are committed; now the blobs only they referred to go.
    // Of the hashes the game's snapshots listed, those some snapshot still
    // refers to, found row by row.
    std::set<std::string_view> referenced;
    auto reread = each_snapshot([&](Snapshot& s) -> Status {
        for (const auto& f : s.files) {
            if (auto it = listed.find(f.hash); it != listed.end()) {
                referenced.insert(*it);
            }
        }
        return {};
    });
    if (!reread) {
        return std::unexpected(std::move(reread.error()));
    }
    for (const auto& hash : listed) {
        if (referenced.contains(hash)) {
            continue;
        }
        auto path = storage::blob_path(data_dir(), hash);
        if (!path) {
            return std::unexpected(std::move(path.error()));
        }
        if (!os::sys().status(*path, false)) {
            continue;
        }
        if (auto removed = os::sys().unlink(*path); !removed && removed.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(os::to_error(removed.error(), *path));
        }
    }
    return deleted;
}

}  // namespace kestrove
