#include "app/reply.hpp"

#include <string>
#include <string_view>

#include "core/database.hpp"
#include "core/parallel.hpp"
#include "core/records.hpp"
#include "core/os/system.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove {

namespace {

void append_value(std::string& out, const json::Value& value) {
    out += json::write(value, json::Layout::compact, json::KeyOrder::sorted);
}

// What the library text is likely to take: about the bytes the records
// take in the database. Asking for it at once keeps the text from being
// copied as it grows; pages asked for but never written are never touched.
std::size_t expected_reply_bytes(Engine& engine) {
    auto rows = engine.db().query(
        "SELECT CAST(page_count - freelist_count AS TEXT), CAST(page_size AS TEXT) "
        "FROM pragma_page_count, pragma_freelist_count, pragma_page_size");
    if (!rows || rows->empty()) {
        return 0;
    }
    try {
        return static_cast<std::size_t>(std::stoull(rows->front()[0]) * std::stoull(rows->front()[1]));
    } catch (...) {
        return 0;
    }
}

// Reads one stored row and writes its reply. The files go into the text
// as they are read, each record let go at once, rather than first into a
// list of records: with many worker threads sharing few allocator arenas,
// a list of ten thousand records per row kept the threads waiting on
// each other's allocations.
Status append_row_reply(std::string& out, std::string_view row) {
    std::string files;
    files.reserve(row.size());
    bool first = true;
    auto snapshot = snapshot_from_text_file_by_file(row, [&](SaveFile f) {
        if (!first) {
            files += ',';
        }
        first = false;
        append_json(files, f, json::KeyOrder::sorted);
    });
    if (!snapshot) {
        return fail(snapshot.error());
    }
    out.reserve(files.size() + 1024);
    append_json(out, *snapshot, json::KeyOrder::sorted, files);
    return {};
}

}  // namespace

namespace {

// Whether every game's save folder is still what the cached text shows.
bool same_folders(const LibraryReplyCache& cache) {
    return std::all_of(cache.folders.begin(), cache.folders.end(), [](const auto& folder) {
        auto status = os::sys().status(folder.first, /*follow_links=*/true);
        return (status && status->type == os::EntryType::directory) == folder.second;
    });
}

// The reply text up to and including the snapshots' list and its comma,
// with each game's folder as the text shows it; the view's store figures go
// to `store`.
Result<std::string> library_head_text(Engine& engine, std::vector<std::pair<std::string, bool>>& folders,
                                      LibraryView& store) {
    std::string out;
    out.reserve(expected_reply_bytes(engine) + 4096);
    // The rows are read and written a few at a time on the worker threads,
    // and their texts appended in order: only a batch is held besides the
    // reply text, and the first row that cannot be read, in list order, is
    // the error.
    const std::size_t threads = snapshots::parallelism();
    std::vector<std::string> rows;
    bool first = true;
    auto write_rows = [&]() -> Status {
        std::vector<std::string> written(rows.size());
        auto failure = parallel::run_in_order(rows.size(), threads, [&](std::size_t i) -> Status {
            return append_row_reply(written[i], rows[i]);
        });
        if (failure) {
            return fail(std::move(failure->error));
        }
        for (const auto& text : written) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += text;
        }
        rows.clear();
        return {};
    };
    // Keys of the reply object in sorted order: games, settings, snapshots,
    // storageBytes, storagePath, warnings.
    auto view = engine.library_rows(
        [&](const LibraryView& head) -> Status {
            out += "{\"games\":[";
            folders.clear();
            for (std::size_t i = 0; i < head.games.size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                append_value(out, serialize_game(head.games[i]));
                // A stored error of that very text reads the same either way.
                folders.emplace_back(head.games[i].path, head.games[i].error != kMissingFolderText);
            }
            out += "],\"settings\":";
            append_value(out, to_json(head.settings));
            out += ",\"snapshots\":[";
            return {};
        },
        [&](std::string_view row) -> Status {
            rows.emplace_back(row);
            return rows.size() < threads ? Status{} : write_rows();
        });
    // The last rows, also when the reading stopped on another error after
    // them: an unreadable row among them comes first in list order.
    if (!rows.empty()) {
        if (auto written = write_rows(); !written) {
            return fail(written.error());
        }
    }
    if (!view) {
        return fail(view.error());
    }
    store = std::move(*view);
    out += "],";
    return out;
}

}  // namespace

Result<ReplyText> library_reply(Engine& engine, const std::function<Result<std::vector<std::string>>()>& warnings,
                                LibraryReplyCache* cache) {
    ReplyText::Piece head;
    LibraryView store;
    if (cache != nullptr && cache->filled && cache->revision == engine.revision() && same_folders(*cache)) {
        head = cache->head;
        // As the library view figures them, read every time: the store can
        // change without a row changing (a failed capture's blobs).
        store.storage_bytes = storage::usage(engine.data_dir(), snapshots::parallelism());
        store.storage_path = utf8::path_text(engine.data_dir());
    } else {
        if (cache != nullptr) {
            // A reply still on its way keeps its own share of the old text.
            cache->filled = false;
            cache->head.reset();
        }
        std::vector<std::pair<std::string, bool>> folders;
        auto written = library_head_text(engine, folders, store);
        if (!written) {
            return fail(written.error());
        }
        head = std::make_shared<const std::string>(std::move(*written));
        if (cache != nullptr) {
            // Nothing above writes a row, so the revision read now is the
            // one the text was read under.
            cache->revision = engine.revision();
            cache->folders = std::move(folders);
            cache->head = head;
            cache->filled = true;
        }
    }
    std::string out = "\"storageBytes\":";
    out += std::to_string(store.storage_bytes);
    out += ",\"storagePath\":";
    json::write_string(out, store.storage_path);
    auto list = warnings();
    if (!list) {
        return fail(list.error());
    }
    out += ",\"warnings\":";
    json::Array texts;
    for (auto& w : *list) {
        texts.emplace_back(std::move(w));
    }
    append_value(out, json::Value(std::move(texts)));
    out += '}';
    ReplyText reply;
    reply.append(std::move(head));
    reply.append(std::move(out));
    return reply;
}

Result<std::string> library_reply_text(Engine& engine,
                                       const std::function<Result<std::vector<std::string>>()>& warnings,
                                       LibraryReplyCache* cache) {
    auto reply = library_reply(engine, warnings, cache);
    if (!reply) {
        return fail(reply.error());
    }
    return reply->text();
}

}  // namespace kestrove
