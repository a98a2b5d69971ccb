#pragma once

// The metadata database "library.sqlite3": games, snapshots and settings as
// one JSON text per row beside their key columns, and the restore journal.
// One connection per process, opened without SQLite's own mutex: it is used
// only by whoever holds the engine's mutex. Every statement is prepared
// when issued, with its parameters bound as text, and finalised after.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

struct sqlite3;

namespace kestrove::database {

// An open connection; closed when its holder lets it go.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    ~Connection();
    Connection(Connection&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }

    // Runs a statement that returns no rows we need (rows are ignored).
    // Errors carry SQLite's error text.
    Status execute(std::string_view sql, std::initializer_list<std::string_view> params = {});
    // Runs a whole script of statements without parameters.
    Status execute_script(std::string_view sql);
    // Every row of a query, each column as text. A column that does not
    // hold text fails with "Invalid column type {type} at index: {i}".
    Result<std::vector<std::vector<std::string>>> query(std::string_view sql,
                                                        std::initializer_list<std::string_view> params = {});
    // Runs a query and hands its rows to `row` one at a time, each column
    // as text (valid until `row` returns), so that no more than one row is
    // held. `row` answers whether to go on; its error ends the query and is
    // returned. Column types are checked as in `query`.
    using RowVisitor = std::function<Result<bool>(std::span<const std::string_view> columns)>;
    Status each_row(std::string_view sql, std::initializer_list<std::string_view> params, const RowVisitor& row);

private:
    sqlite3* handle_ = nullptr;
};

// A unit of several writes: "BEGIN DEFERRED" now, "COMMIT" on `commit`,
// "ROLLBACK" when abandoned (the holder lets it go before committing, or
// the commit fails).
class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Status commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// Opens or creates the database at `path`: busy timeout 5000 ms, WAL
// journal, full synchronous writes, the schema (created when missing), then
// "PRAGMA quick_check"; anything but "ok" fails with "Metadata database
// failed its integrity check: {row}. Original data has been preserved."
Result<Connection> open(const std::filesystem::path& path);

// Writes the game's row (INSERT OR REPLACE: the row moves to the end of the
// games list).
Status game(Connection& connection, const Game& game);
// Writes the snapshot's row.
Status snapshot(Connection& connection, const Snapshot& snapshot);
// Hands the `data` text of every snapshot row to `row`, newest first by
// creation time text (the order of "SELECT data FROM snapshots ORDER BY
// created_at DESC": rows of the same time in row order), one row at a time: the order is taken from the key
// columns alone, then each row's text is read by itself, so that no sort
// ever holds the records. `row` answers whether to go on.
Status each_snapshot_text(Connection& connection, const std::function<Result<bool>(std::string_view data)>& row);
// The `data` text of the snapshot row whose id is `id` (byte for byte), or
// none.
Result<std::optional<std::string>> snapshot_text(Connection& connection, std::string_view id);
// The `data` texts of one game's snapshot rows, newest first by creation
// time text and rows of the same time in row order (the game's rows in the
// order of `each_snapshot_text`), one at a time; `row` answers whether to go on.
Status each_game_snapshot_text(Connection& connection, std::string_view game_id,
                               const std::function<Result<bool>(std::string_view data)>& row);
// Deletes one snapshot row.
Status delete_snapshot(Connection& connection, std::string_view snapshot_id);

// The global settings, defaults filled in for a missing row or key. The
// values are returned as stored, without range checks.
Result<Settings> settings(Connection& connection);
// The checks saving applies, in order: "Invalid compression level or
// debounce interval" (level 1-19, debounce 500-30000 ms), then "Unknown
// retention policy" for the default policy.
Status check_settings(const Settings& settings);
// Writes the "global" settings row as it is (no checks; see
// `Engine::save_settings`).
Status write_settings(Connection& connection, const Settings& settings);

// The restore journal: at most one row per game, naming the recovery
// folder while the game's save folder may be in an intermediate state.
struct JournalRow {
    std::string game_id;
    std::string backup;
};
// "INSERT INTO restores": fails when the game has a row already.
Status add_journal_row(Connection& connection, std::string_view game_id, std::string_view backup);
Status delete_journal_row(Connection& connection, std::string_view game_id);
// Every row; a column that is not text fails the call.
Result<std::vector<JournalRow>> journal(Connection& connection);

}  // namespace kestrove::database
