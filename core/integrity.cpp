#include "core/integrity.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/engine.hpp"
#include "core/parallel.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove {

namespace fs = std::filesystem;

std::string_view integrity::file_stem(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return name;
    }
    return name.substr(0, dot);
}

namespace {

enum class Verdict { good, missing, corrupt };

Verdict judge(const fs::path& data_dir, const std::string& hash, std::uint64_t size) {
    auto path = storage::blob_path(data_dir, hash);
    if (!path) {
        return Verdict::corrupt;
    }
    if (!os::sys().status(*path, true)) {
        return Verdict::missing;
    }
    if (!storage::verify_path(*path, hash, size)) {
        return Verdict::corrupt;
    }
    return Verdict::good;
}

}  // namespace

Result<HealthReport> Engine::verify_library() {
    // One pass over the records, one snapshot held at a time: each distinct
    // (hash, recorded size) gets a number, and each snapshot keeps only the
    // numbers of its files.
    using Key = std::pair<std::string, std::uint64_t>;
    std::map<Key, std::uint32_t> index;
    std::vector<const Key*> keys;
    std::vector<std::vector<std::uint32_t>> listed;
    auto read = each_snapshot([&](Snapshot& snapshot) -> Status {
        std::vector<std::uint32_t> numbers;
        numbers.reserve(snapshot.files.size());
        for (auto& f : snapshot.files) {
            auto [it, added] = index.try_emplace(Key{std::move(f.hash), f.size}, static_cast<std::uint32_t>(keys.size()));
            if (added) {
                keys.push_back(&it->first);
            }
            numbers.push_back(it->second);
        }
        // The healthy count needs each distinct number only once.
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        listed.push_back(std::move(numbers));
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }

    // Each verdict is judged once, in parallel, since no verdict depends on
    // another.
    std::vector<Verdict> verdicts(keys.size(), Verdict::good);
    parallel::run_in_order(keys.size(), snapshots::parallelism(), [&](std::size_t i) -> Status {
        verdicts[i] = judge(data_dir(), keys[i]->first, keys[i]->second);
        return {};
    });

    HealthReport report;
    std::set<std::string> missing;
    std::set<std::string> corrupt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (verdicts[i] == Verdict::missing) {
            missing.insert(keys[i]->first);
        } else if (verdicts[i] == Verdict::corrupt) {
            corrupt.insert(keys[i]->first);
        }
    }
    for (const auto& numbers : listed) {
        bool healthy = std::all_of(numbers.begin(), numbers.end(),
                                   [&](std::uint32_t n) { return verdicts[n] == Verdict::good; });
        if (healthy) {
            ++report.healthy_snapshots;
        }
    }
    report.missing_blobs.assign(missing.begin(), missing.end());
    report.corrupt_blobs.assign(corrupt.begin(), corrupt.end());

    std::set<std::string_view> referenced;
    for (const auto& [key, position] : index) {
        referenced.insert(key.first);
    }
    // Unreadable entries are passed over; a missing store yields nothing.
    // Orphans are listed in the order the walk meets them, as each folder
    // lists its entries.
    (void)os::walk(
        data_dir() / "blobs",
        [&](const os::WalkEntry& entry) {
            if (entry.type == os::EntryType::file) {
                std::string name = utf8::path_text(entry.path.filename());
                std::string stem(integrity::file_stem(name));
                if (!referenced.contains(stem)) {
                    report.orphaned_blobs.push_back(std::move(stem));
                }
            }
            return true;
        },
        [](const fs::path&, const std::error_code&) { return true; }, os::WalkOrder::as_listed);
    return report;
}

}  // namespace kestrove
