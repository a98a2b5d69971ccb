#pragma once

// The metadata database "library.sqlite3": games, snapshots and settings as
// one JSON text per row beside their key columns, and the restore journal.
// One connection per process, opened without SQLite's own mutex: it is used
// only by whoever holds the engine's mutex. Every statement is prepared
// when issued, with its parameters bound as text, and finalised after.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

struct sqlite3;

namespace kestrove::database {

// The rows a connection inserted, updated or deleted, table by table, as
// SQLite reports them: a count per table and the latest row ids. SQLite
// does not report the row that an "INSERT OR REPLACE" removes to make room
// for the new one (which gets a new row id, and that insert is reported);
// a removed row id comes back only with a later insert, which is reported
// too. A change that is rolled back stays counted, so a count never comes
// back to an earlier value while the rows differ. Nor does SQLite report
// the rows of a "DELETE" without a condition: such changes, found when a
// statement ends with SQLite's count of changed rows grown by more than
// the rows reported during it, are a gap, after which every reader reads
// everything again. The count is settled statement by statement because a
// statement that fails is not counted though its rows were reported: over
// a longer interval, its rows would make up for as many unreported ones.
// Readers that keep rows between calls take a table's mark and ask later
// what changed since.
class ChangeLog {
public:
    struct Mark {
        std::uint64_t count = 0;  // the table's reported changes
        std::uint64_t gaps = 0;   // unreported changes found in any table
    };

    ChangeLog();
    // Tells connections apart: no two logs of a process share it.
    std::uint64_t connection() const { return connection_; }
    // How many row changes of `table` were reported so far.
    std::uint64_t count(std::string_view table) const;
    Mark mark(std::string_view table) const { return Mark{count(table), gaps_}; }
    // The row ids of `table` changed since `since`, in the order reported
    // (repeats possible); none when they are not all known: the log no
    // longer reaches back that far, or a change went unreported since.
    std::optional<std::vector<std::int64_t>> changed_since(std::string_view table, Mark since) const;

    // SQLite's change hook.
    void note(std::string_view table, std::int64_t rowid);
    // At the end of each statement: compares how much SQLite's count of
    // changed rows (now `total`) grew since the last statement ended with
    // the rows reported meanwhile.
    void settle(std::int64_t total);

private:
    // The row ids kept per table; a reader further behind reads everything.
    static constexpr std::size_t kKept = 4096;
    struct Table {
        std::string name;
        std::uint64_t count = 0;
        std::deque<std::int64_t> recent;  // the last changes, the newest last
    };
    std::vector<Table> tables_;
    std::uint64_t connection_;
    std::uint64_t noted_ = 0;          // every report of every table
    std::uint64_t settled_noted_ = 0;  // `noted_` when last settled
    std::int64_t settled_total_ = 0;   // SQLite's count when last settled
    std::uint64_t gaps_ = 0;
};

// An open connection; closed when its holder lets it go.
class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* handle);
    ~Connection();
    Connection(Connection&& other) noexcept : handle_(other.handle_), changes_(std::move(other.changes_)) {
        other.handle_ = nullptr;
    }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }

    // The rows this connection changed (see `ChangeLog`).
    const ChangeLog& changes() const { return *changes_; }
    // Whether a transaction is open ("BEGIN" without its end yet).
    bool in_transaction() const;
    // SQLite's count of commits by other connections to the same file
    // ("PRAGMA data_version"): unchanged while only this one writes.
    Result<std::int64_t> data_version();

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
    // Where SQLite's change hook and the end of each statement write; its
    // address stays when the connection moves.
    std::unique_ptr<ChangeLog> changes_ = std::make_unique<ChangeLog>();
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
// created_at DESC": rows of the same time in row order), one row at a
// time: the order is taken from the key columns alone (`snapshot_order`),
// then each row's text is read by itself (`each_snapshot_text_at`), so
// that no sort ever holds the records. `row` answers whether to go on.
Status each_snapshot_text(Connection& connection, const std::function<Result<bool>(std::string_view data)>& row);
// The snapshot rows' row ids in the order of `each_snapshot_text`.
Result<std::vector<std::int64_t>> snapshot_order(Connection& connection);
// The `data` text of each snapshot row of `rowids`, in that order, with its
// row id; a row id without a row is passed over. `row` answers whether to
// go on.
Status each_snapshot_text_at(Connection& connection, std::span<const std::int64_t> rowids,
                             const std::function<Result<bool>(std::int64_t rowid, std::string_view data)>& row);

// What a reader makes of each snapshot row (a `T`), kept by row id between
// calls and brought up to date with the table on each: a row this
// connection changed since, or any row after another connection committed,
// is dropped to be read again, and so is a row no longer listed. While no
// snapshot row changed at all the list is not even listed again. Only
// committed rows are kept: a row read inside a transaction could be rolled
// back afterwards without a change being reported, so no refresh is made
// inside one. Used only by holders of the engine lock, always on the same
// connection.
template <class T>
class KeptSnapshotRows {
public:
    // Brings the list up to date: afterwards `order()` lists every row id
    // newest first (as `each_snapshot_text`) and `missing()` those whose
    // `T` must be made anew (then `keep`). Fails inside a transaction,
    // keeping what it kept, and when the listing fails.
    Status refresh(Connection& connection) {
        if (connection.in_transaction()) {
            return fail("Kept snapshot rows are not brought up to date inside a transaction");
        }
        // A commit by another connection drops every kept row. None can
        // come while the library is open: `open` takes the file in
        // exclusive locking mode for the connection's whole life, so no
        // other connection reads or writes it meanwhile, and for the
        // engine's connection this branch never runs. It stays for
        // connections opened without that lock.
        auto others = connection.data_version();
        if (!others) {
            return std::unexpected(std::move(others.error()));
        }
        const ChangeLog& log = connection.changes();
        const ChangeLog::Mark mark = log.mark("snapshots");
        auto changed = listed_ && *others == others_ && log.connection() == connection_
                           ? log.changed_since("snapshots", mark_)
                           : std::nullopt;
        if (!changed) {
            rows_.clear();
            listed_ = false;
        } else {
            for (const std::int64_t rowid : *changed) {
                rows_.erase(rowid);
            }
            listed_ = listed_ && changed->empty();
        }
        others_ = *others;
        mark_ = mark;
        connection_ = log.connection();
        if (listed_) {
            return {};
        }
        auto order = snapshot_order(connection);
        if (!order) {
            return std::unexpected(std::move(order.error()));
        }
        order_ = std::move(*order);
        if (rows_.size() > 0) {
            std::unordered_map<std::int64_t, T> listed;
            for (const std::int64_t rowid : order_) {
                if (auto found = rows_.find(rowid); found != rows_.end()) {
                    listed.emplace(rowid, std::move(found->second));
                }
            }
            rows_ = std::move(listed);
        }
        listed_ = true;
        return {};
    }
    const std::vector<std::int64_t>& order() const { return order_; }
    // The listed row ids not kept, in list order.
    std::vector<std::int64_t> missing() const {
        std::vector<std::int64_t> out;
        for (const std::int64_t rowid : order_) {
            if (!rows_.contains(rowid)) {
                out.push_back(rowid);
            }
        }
        return out;
    }
    void keep(std::int64_t rowid, T value) { rows_.insert_or_assign(rowid, std::move(value)); }
    // The kept `T` of a listed row, or null.
    const T* find(std::int64_t rowid) const {
        auto found = rows_.find(rowid);
        return found == rows_.end() ? nullptr : &found->second;
    }

private:
    std::unordered_map<std::int64_t, T> rows_;
    std::vector<std::int64_t> order_;
    bool listed_ = false;
    std::uint64_t connection_ = 0;
    ChangeLog::Mark mark_;
    std::int64_t others_ = 0;
};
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
