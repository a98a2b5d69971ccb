#include "app/reply.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.hpp"
#include "core/parallel.hpp"
#include "core/records.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove {

namespace {

using Row = LibraryReplyCache::Row;

void append_value(std::string& out, const json::Value& value) {
    out += json::write(value, json::Layout::compact, json::KeyOrder::sorted);
}

// Reads one stored row and writes its reply object. The files go into the
// text as they are read, each record let go at once, rather than first
// into a list of records: with many worker threads sharing few allocator
// arenas, a list of ten thousand records per row kept the threads waiting
// on each other's allocations.
Result<Row> row_reply(std::string_view row) {
    std::string files;
    files.reserve(row.size());
    bool has_files = false;
    auto snapshot = snapshot_from_text_file_by_file(row, [&](SaveFile f) {
        if (has_files) {
            files += ',';
        }
        has_files = true;
        append_json(files, f, json::KeyOrder::sorted);
    });
    if (!snapshot) {
        return fail(snapshot.error());
    }
    std::string out;
    out.reserve(files.size() + 1024);
    append_json(out, *snapshot, json::KeyOrder::sorted, files);
    return Row{std::make_shared<const std::string>(std::move(out)),
               BackupFacts{std::move(snapshot->game_id), has_files, std::move(snapshot->source_path)}};
}

using Batch = std::vector<std::pair<std::int64_t, std::string>>;

// Writes the replies of a batch of rows (row id, text) on the worker
// threads and keeps them, then empties the batch; the first row that
// cannot be read, in batch order, is the error, and none is kept then.
Status keep_batch(Batch& batch, database::KeptSnapshotRows<Row>& kept, std::size_t threads) {
    std::vector<std::optional<Row>> written(batch.size());
    auto failure = parallel::run_in_order(batch.size(), threads, [&](std::size_t i) -> Status {
        auto row = row_reply(batch[i].second);
        if (!row) {
            return fail(row.error());
        }
        written[i] = std::move(*row);
        return {};
    });
    if (failure) {
        return fail(std::move(failure->error));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        kept.keep(batch[i].first, std::move(*written[i]));
    }
    batch.clear();
    return {};
}

// Brings the kept rows up to date: the rows not kept yet are read and
// written a few at a time, so that only a batch of row texts is held
// besides the kept ones; the first row that cannot be read, in list order,
// is the error.
Status update_rows(Engine& engine, database::KeptSnapshotRows<Row>& kept) {
    if (auto refreshed = kept.refresh(engine.db()); !refreshed) {
        return refreshed;
    }
    const std::size_t threads = snapshots::parallelism();
    Batch batch;
    const std::vector<std::int64_t> missing = kept.missing();
    auto read = database::each_snapshot_text_at(engine.db(), missing,
                                                [&](std::int64_t rowid, std::string_view text) -> Result<bool> {
                                                    batch.emplace_back(rowid, text);
                                                    if (batch.size() < threads) {
                                                        return true;
                                                    }
                                                    if (auto kept_all = keep_batch(batch, kept, threads); !kept_all) {
                                                        return fail(kept_all.error());
                                                    }
                                                    return true;
                                                });
    // The last rows, also when the reading stopped on another error after
    // them: an unreadable row among them comes first in list order.
    if (!batch.empty()) {
        if (auto kept_all = keep_batch(batch, kept, threads); !kept_all) {
            return kept_all;
        }
    }
    return read;
}

// `{"games":[…],"settings":{…},"snapshots":[`: the games with the view's
// own errors, as the kept rows back up their folders.
std::string head_text(std::vector<Game>& games, const Settings& settings,
                      const std::vector<const Row*>& rows) {
    std::vector<const BackupFacts*> backups;
    for (const Row* row : rows) {
        if (row->facts.has_files) {
            backups.push_back(&row->facts);
        }
    }
    // Keys of the reply object in sorted order: games, settings, snapshots,
    // storageBytes, storagePath, warnings.
    apply_view_errors(games, backups);
    std::string out = "{\"games\":[";
    for (std::size_t i = 0; i < games.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_value(out, serialize_game(games[i]));
    }
    out += "],\"settings\":";
    append_value(out, to_json(settings));
    out += ",\"snapshots\":[";
    return out;
}

// `],"storageBytes":…,"storagePath":…,"warnings":[…]}`, the store figures
// as the library view figures them: the store can change without a row
// changing (a failed capture's blobs).
std::string tail_text(Engine& engine, std::vector<std::string> warnings) {
    std::string out = "],\"storageBytes\":";
    out += std::to_string(storage::usage(engine.data_dir(), snapshots::parallelism()));
    out += ",\"storagePath\":";
    json::write_string(out, utf8::path_text(engine.data_dir()));
    out += ",\"warnings\":";
    json::Array texts;
    for (auto& w : warnings) {
        texts.emplace_back(std::move(w));
    }
    append_value(out, json::Value(std::move(texts)));
    out += '}';
    return out;
}

}  // namespace

Result<ReplyText> library_reply(Engine& engine, const std::function<Result<std::vector<std::string>>()>& warnings,
                                LibraryReplyCache* cache) {
    LibraryReplyCache fresh;
    LibraryReplyCache& kept = cache != nullptr ? *cache : fresh;
    // The view's reads in its order: games, snapshots, settings.
    auto games = engine.games();
    if (!games) {
        return fail(games.error());
    }
    if (auto updated = update_rows(engine, kept.rows); !updated) {
        return fail(updated.error());
    }
    auto settings = database::settings(engine.db());
    if (!settings) {
        return fail(settings.error());
    }
    ReplyText::LibraryParts parts;
    std::vector<const Row*> rows;
    rows.reserve(kept.rows.order().size());
    parts.snapshots.reserve(kept.rows.order().size());
    for (const std::int64_t rowid : kept.rows.order()) {
        // Every listed row is kept once the update succeeded (a row id
        // without a row is passed over).
        if (const Row* row = kept.rows.find(rowid)) {
            rows.push_back(row);
            parts.snapshots.push_back(row->text);
        }
    }
    parts.head = std::make_shared<const std::string>(head_text(*games, *settings, rows));
    auto list = warnings();
    if (!list) {
        return fail(list.error());
    }
    parts.tail = std::make_shared<const std::string>(tail_text(engine, std::move(*list)));
    return ReplyText(std::move(parts));
}

}  // namespace kestrove
