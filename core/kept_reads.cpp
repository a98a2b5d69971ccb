#include "core/engine.hpp"

namespace kestrove {

Result<std::optional<std::string>> Engine::newest_snapshot_time() {
    if (auto refreshed = newest_rows_.refresh(db_); !refreshed) {
        return fail(refreshed.error());
    }
    // Each row's text is read once until it changes; the file list is
    // passed over, not kept.
    const std::vector<std::int64_t> missing = newest_rows_.missing();
    auto read = database::each_snapshot_text_at(db_, missing, [&](std::int64_t rowid, std::string_view text) -> Result<bool> {
        auto snapshot = snapshot_from_text_file_by_file(text, [](SaveFile) {});
        if (!snapshot) {
            return fail(snapshot.error());
        }
        newest_rows_.keep(rowid, std::move(snapshot->created_at));
        return true;
    });
    if (!read) {
        return fail(read.error());
    }
    const auto& order = newest_rows_.order();
    if (order.empty()) {
        return std::optional<std::string>();
    }
    const std::string* newest = newest_rows_.find(order.front());
    return newest != nullptr ? std::optional<std::string>(*newest) : std::nullopt;
}

}  // namespace kestrove
