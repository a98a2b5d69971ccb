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
    auto all = snapshots();
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }

    // One verdict per distinct (hash, recorded size); judged in parallel,
    // since no verdict depends on another.
    using Key = std::pair<std::string, std::uint64_t>;
    std::map<Key, std::size_t> index;
    std::vector<const Key*> keys;
    for (const auto& snapshot : *all) {
        for (const auto& f : snapshot.files) {
            auto [it, added] = index.try_emplace(Key{f.hash, f.size}, keys.size());
            if (added) {
                keys.push_back(&it->first);
            }
        }
    }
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
    for (const auto& snapshot : *all) {
        bool healthy = std::all_of(snapshot.files.begin(), snapshot.files.end(), [&](const SaveFile& f) {
            return verdicts[index.at(Key{f.hash, f.size})] == Verdict::good;
        });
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
