#include <sqlite3.h>

#include <unordered_map>

#include "core/engine.hpp"

namespace kestrove {

// Every snapshot row read so far, by row id, with its creation time as its
// text holds it, and the count of other connections' commits they were
// read under. SQLite reports each row this connection inserts, updates or
// deletes, which forgets it; a row that a "replace" removed is never asked
// for again (its row id comes back only with a new insert, which is
// reported). This library never vacuums, so a row keeps its row id.
struct Engine::ReadRows {
    std::unordered_map<sqlite3_int64, std::string> created_at;
    std::int64_t others = -1;

    static void forget(void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
        if (std::string_view(table) == "snapshots") {
            static_cast<ReadRows*>(self)->created_at.erase(rowid);
        }
    }
};

namespace {

// SQLite's count of commits by other connections; -1 when it cannot be read.
std::int64_t data_version(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr) != SQLITE_OK) {
        return -1;
    }
    std::int64_t version = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
}

}  // namespace

Engine::Revision Engine::revision() {
    return Revision{sqlite3_total_changes64(db_.handle()), data_version(db_.handle())};
}

Result<std::optional<std::string>> Engine::newest_snapshot_time() {
    if (!read_rows_) {
        read_rows_ = std::make_shared<ReadRows>();
        sqlite3_update_hook(db_.handle(), &ReadRows::forget, read_rows_.get());
    }
    ReadRows& read = *read_rows_;
    const std::int64_t others = data_version(db_.handle());
    if (others < 0 || others != read.others) {
        read.created_at.clear();
        read.others = others;
    }
    // The order from the key columns, as `snapshots()` takes it.
    std::vector<sqlite3_int64> order;
    auto listed = db_.each_row("SELECT CAST(rowid AS TEXT) FROM snapshots ORDER BY created_at DESC", {},
                               [&](std::span<const std::string_view> columns) -> Result<bool> {
                                   order.push_back(std::stoll(std::string(columns.front())));
                                   return true;
                               });
    if (!listed) {
        return fail(listed.error());
    }
    for (const sqlite3_int64 rowid : order) {
        if (read.created_at.contains(rowid)) {
            continue;
        }
        const std::string id = std::to_string(rowid);
        std::optional<std::string> created_at;
        auto row = db_.each_row("SELECT data FROM snapshots WHERE rowid=CAST(?1 AS INTEGER)", {id},
                                [&](std::span<const std::string_view> columns) -> Result<bool> {
                                    // The file list is passed over, not kept.
                                    auto snapshot = snapshot_from_text_file_by_file(columns.front(), [](SaveFile) {});
                                    if (!snapshot) {
                                        return fail(snapshot.error());
                                    }
                                    created_at = std::move(snapshot->created_at);
                                    return false;
                                });
        if (!row) {
            return fail(row.error());
        }
        if (created_at) {
            read.created_at.emplace(rowid, std::move(*created_at));
        }
    }
    // Rows gone since (removed by a "replace") are let go.
    if (read.created_at.size() > order.size()) {
        std::unordered_map<sqlite3_int64, std::string> kept;
        for (const sqlite3_int64 rowid : order) {
            if (auto found = read.created_at.find(rowid); found != read.created_at.end()) {
                kept.emplace(rowid, std::move(found->second));
            }
        }
        read.created_at = std::move(kept);
    }
    if (order.empty() || !read.created_at.contains(order.front())) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(read.created_at.at(order.front()));
}

}  // namespace kestrove
