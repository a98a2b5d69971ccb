#include "core/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/os/system.hpp"
#include "core/retention.hpp"

namespace kestrove::database {

namespace fs = std::filesystem;

namespace {

// The engine's lock keeps every other process away from the library, so
// the connection holds SQLite's own locks for its whole life (exclusive
// locking mode, set before the database is first read). SQLite then keeps
// the write-ahead log's index in the heap instead of a shared file mapped
// into memory: a page of that file that a full disk cannot back would
// kill the process with SIGBUS on its first write, and a full disk could
// not even open the library for lack of room for it.
constexpr std::string_view kSchema =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS games (id TEXT PRIMARY KEY, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS snapshots (id TEXT PRIMARY KEY, game_id TEXT NOT NULL, "
    "created_at TEXT NOT NULL, data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS snapshots_game ON snapshots(game_id,created_at);"
    "CREATE TABLE IF NOT EXISTS settings (id TEXT PRIMARY KEY, data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS restores (game_id TEXT PRIMARY KEY, backup TEXT NOT NULL);";

// SQLite's error text, except for a full disk: that is said as the system
// says it, naming the database file, so that the player knows which disk
// is full ("database or disk is full" does not tell).
Error sqlite_error(sqlite3* db) {
    if (db == nullptr) {
        return Error("out of memory");
    }
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if (code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC)) {
        const char* file = sqlite3_db_filename(db, "main");
        if (file != nullptr && *file != '\0') {
            return os::to_error(std::make_error_code(std::errc::no_space_on_device), file);
        }
    }
    return Error(sqlite3_errmsg(db));
}

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// The parameters are bound without a copy: every statement is stepped and
// finalised within the call that was given them, while they still live.
// (A snapshot's row text can be many megabytes.)
Result<Statement> prepare(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return fail(sqlite_error(db));
    }
    Statement statement(raw);
    int index = 1;
    for (std::string_view p : params) {
        if (sqlite3_bind_text64(raw, index, p.data(), p.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
            return fail(sqlite_error(db));
        }
        ++index;
    }
    return statement;
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_BLOB: return "Blob";
        case SQLITE_NULL: return "Null";
        default: return "Text";
    }
}

// A column's value as text; any other type fails with "Invalid column type
// {type} at index: {i}, name: {name}". The text lives until the statement
// steps again.
Result<std::string_view> column_text(sqlite3_stmt* statement, int i) {
    const int type = sqlite3_column_type(statement, i);
    if (type != SQLITE_TEXT) {
        return fail("Invalid column type " + std::string(type_name(type)) + " at index: " + std::to_string(i) +
                    ", name: " + sqlite3_column_name(statement, i));
    }
    const auto* text = sqlite3_column_text(statement, i);
    const int length = sqlite3_column_bytes(statement, i);
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

}  // namespace

ChangeLog::ChangeLog() {
    static std::atomic<std::uint64_t> next{1};
    connection_ = next.fetch_add(1);
}

std::uint64_t ChangeLog::count(std::string_view table) const {
    for (const Table& t : tables_) {
        if (t.name == table) {
            return t.count;
        }
    }
    return 0;
}

std::optional<std::vector<std::int64_t>> ChangeLog::changed_since(std::string_view table, Mark since) const {
    if (since.gaps != gaps_) {
        return std::nullopt;
    }
    const std::uint64_t now = count(table);
    if (since.count > now || now - since.count > kKept) {
        return std::nullopt;
    }
    for (const Table& t : tables_) {
        if (t.name == table) {
            return std::vector<std::int64_t>(t.recent.end() - static_cast<std::ptrdiff_t>(now - since.count),
                                             t.recent.end());
        }
    }
    return std::vector<std::int64_t>();
}

void ChangeLog::note(std::string_view table, std::int64_t rowid) {
    auto found = std::find_if(tables_.begin(), tables_.end(), [&](const Table& t) { return t.name == table; });
    if (found == tables_.end()) {
        found = tables_.insert(tables_.end(), Table{std::string(table), 0, {}});
    }
    ++noted_;
    ++found->count;
    found->recent.push_back(rowid);
    if (found->recent.size() > kKept) {
        found->recent.pop_front();
    }
}

void ChangeLog::settle(std::int64_t total) {
    // A statement that failed and was undone is not counted, though its
    // rows were reported: fewer counted than reported hides nothing, its
    // rows are read again like those of any change.
    const std::int64_t counted = total - settled_total_;
    const std::uint64_t reported = noted_ - settled_noted_;
    if (counted > 0 && static_cast<std::uint64_t>(counted) > reported) {
        ++gaps_;
    }
    settled_total_ = total;
    settled_noted_ = noted_;
}

namespace {

void note_change(void* log, int, const char*, const char* table, sqlite3_int64 rowid) {
    static_cast<ChangeLog*>(log)->note(table, rowid);
}

// SQLite's trace of a statement's end (whether it succeeded, failed or was
// reset before its end), with the connection's count of changed rows.
int statement_ended(unsigned, void* log, void* statement, void*) {
    sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement));
    static_cast<ChangeLog*>(log)->settle(sqlite3_total_changes64(db));
    return 0;
}

}  // namespace

Connection::Connection(sqlite3* handle) : handle_(handle) {
    if (handle_ != nullptr) {
        // The only change hook and trace of the connection: every reader
        // of changes goes through the log.
        sqlite3_update_hook(handle_, &note_change, changes_.get());
        sqlite3_trace_v2(handle_, SQLITE_TRACE_PROFILE, &statement_ended, changes_.get());
    }
}

Connection::~Connection() {
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
    }
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            sqlite3_close_v2(handle_);
        }
        handle_ = other.handle_;
        other.handle_ = nullptr;
        changes_ = std::move(other.changes_);
    }
    return *this;
}

bool Connection::in_transaction() const {
    return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

Result<std::int64_t> Connection::data_version() {
    auto statement = prepare(handle_, "PRAGMA data_version", {});
    if (!statement) {
        return fail(statement.error());
    }
    if (sqlite3_step(statement->get()) != SQLITE_ROW) {
        return fail(sqlite_error(handle_));
    }
    return sqlite3_column_int64(statement->get(), 0);
}

Status Connection::execute(std::string_view sql, std::initializer_list<std::string_view> params) {
    auto statement = prepare(handle_, sql, params);
    if (!statement) {
        return fail(statement.error());
    }
    for (;;) {
        int rc = sqlite3_step(statement->get());
        if (rc == SQLITE_DONE) {
            return {};
        }
        if (rc != SQLITE_ROW) {
            return fail(sqlite_error(handle_));
        }
    }
}

Status Connection::execute_script(std::string_view sql) {
    const std::string script(sql);
    if (sqlite3_exec(handle_, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(sqlite_error(handle_));
    }
    return {};
}

Result<std::vector<std::vector<std::string>>> Connection::query(std::string_view sql,
                                                                std::initializer_list<std::string_view> params) {
    std::vector<std::vector<std::string>> rows;
    auto done = each_row(sql, params, [&](std::span<const std::string_view> columns) -> Result<bool> {
        rows.emplace_back(columns.begin(), columns.end());
        return true;
    });
    if (!done) {
        return fail(done.error());
    }
    return rows;
}

Status Connection::each_row(std::string_view sql, std::initializer_list<std::string_view> params,
                            const RowVisitor& row) {
    auto statement = prepare(handle_, sql, params);
    if (!statement) {
        return fail(statement.error());
    }
    std::vector<std::string_view> columns;
    for (;;) {
        int rc = sqlite3_step(statement->get());
        if (rc == SQLITE_DONE) {
            return {};
        }
        if (rc != SQLITE_ROW) {
            return fail(sqlite_error(handle_));
        }
        const int count = sqlite3_column_count(statement->get());
        columns.clear();
        for (int i = 0; i < count; ++i) {
            auto text = column_text(statement->get(), i);
            if (!text) {
                return fail(text.error());
            }
            columns.push_back(*text);
        }
        auto go_on = row(columns);
        if (!go_on) {
            return fail(go_on.error());
        }
        if (!*go_on) {
            return {};
        }
    }
}

Result<Transaction> Transaction::begin(Connection& connection) {
    if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) {
        return fail(begun.error());
    }
    return Transaction(connection);
}

Transaction::~Transaction() {
    if (connection_ != nullptr) {
        (void)connection_->execute("ROLLBACK");
    }
}

Status Transaction::commit() {
    Connection* connection = connection_;
    auto committed = connection->execute("COMMIT");
    if (committed) {
        connection_ = nullptr;
    } else if (sqlite3_get_autocommit(connection->handle()) != 0) {
        // SQLite already ended the transaction itself.
        connection_ = nullptr;
    }
    return committed;
}

Result<Connection> open(const fs::path& path) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) {
        return fail("path contains a NUL character: " + name.substr(0, name.find('\0')));
    }
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // The connection is closed again on every failure below.
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        return fail(sqlite_error(raw));
    }
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) {
        return fail(sqlite_error(raw));
    }
    if (auto schema = connection.execute_script(kSchema); !schema) {
        return fail(schema.error());
    }
    auto check = prepare(raw, "PRAGMA quick_check", {});
    if (!check) {
        return fail(check.error());
    }
    const int step = sqlite3_step(check->get());
    if (step != SQLITE_ROW) {
        return fail(step == SQLITE_DONE ? Error("PRAGMA quick_check returned no rows") : sqlite_error(raw));
    }
    const auto* text = sqlite3_column_text(check->get(), 0);
    const std::string row = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    check->reset();
    if (row != "ok") {
        return fail("Metadata database failed its integrity check: " + row + ". Original data has been preserved.");
    }
    return connection;
}

Status game(Connection& connection, const Game& game) {
    return connection.execute("INSERT OR REPLACE INTO games VALUES (?1,?2)", {game.id, to_text(game)});
}

Status snapshot(Connection& connection, const Snapshot& snapshot) {
    return connection.execute("INSERT OR REPLACE INTO snapshots VALUES (?1,?2,?3,?4)",
                              {snapshot.id, snapshot.game_id, snapshot.created_at, to_text(snapshot)});
}

Result<std::vector<std::int64_t>> snapshot_order(Connection& connection) {
    sqlite3* db = connection.handle();
    // A sort of small keys; rows of the same time come in row order, as a
    // plain sort of the table by time gives them.
    auto ordered = prepare(db, "SELECT rowid FROM snapshots ORDER BY created_at DESC, rowid", {});
    if (!ordered) {
        return fail(ordered.error());
    }
    std::vector<std::int64_t> order;
    for (;;) {
        const int rc = sqlite3_step(ordered->get());
        if (rc == SQLITE_DONE) {
            return order;
        }
        if (rc != SQLITE_ROW) {
            return fail(sqlite_error(db));
        }
        order.push_back(sqlite3_column_int64(ordered->get(), 0));
    }
}

Status each_snapshot_text_at(Connection& connection, std::span<const std::int64_t> rowids,
                             const std::function<Result<bool>(std::int64_t rowid, std::string_view data)>& row) {
    sqlite3* db = connection.handle();
    auto by_rowid = prepare(db, "SELECT data FROM snapshots WHERE rowid=?1", {});
    if (!by_rowid) {
        return fail(by_rowid.error());
    }
    for (const std::int64_t rowid : rowids) {
        sqlite3_stmt* statement = by_rowid->get();
        sqlite3_reset(statement);
        if (sqlite3_bind_int64(statement, 1, rowid) != SQLITE_OK) {
            return fail(sqlite_error(db));
        }
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) {
            continue;
        }
        if (rc != SQLITE_ROW) {
            return fail(sqlite_error(db));
        }
        auto text = column_text(statement, 0);
        if (!text) {
            return fail(text.error());
        }
        auto go_on = row(rowid, *text);
        if (!go_on) {
            return fail(go_on.error());
        }
        if (!*go_on) {
            return {};
        }
    }
    return {};
}

Status each_snapshot_text(Connection& connection, const std::function<Result<bool>(std::string_view data)>& row) {
    auto order = snapshot_order(connection);
    if (!order) {
        return fail(order.error());
    }
    return each_snapshot_text_at(connection, *order,
                                 [&](std::int64_t, std::string_view data) { return row(data); });
}

Result<std::optional<std::string>> snapshot_text(Connection& connection, std::string_view id) {
    std::optional<std::string> found;
    auto done = connection.each_row("SELECT data FROM snapshots WHERE id=?1", {id},
                                    [&](std::span<const std::string_view> columns) -> Result<bool> {
                                        found.emplace(columns.front());
                                        return false;
                                    });
    if (!done) {
        return fail(done.error());
    }
    return found;
}

Status each_game_snapshot_text(Connection& connection, std::string_view game_id,
                               const std::function<Result<bool>(std::string_view data)>& row) {
    // Walks the game's index backwards by time; only the rows of one time
    // are sorted, into row order, so the game's first row here is its first
    // in the whole list.
    return connection.each_row("SELECT data FROM snapshots WHERE game_id=?1 ORDER BY created_at DESC, rowid",
                               {game_id},
                               [&](std::span<const std::string_view> columns) { return row(columns.front()); });
}

Status delete_snapshot(Connection& connection, std::string_view snapshot_id) {
    return connection.execute("DELETE FROM snapshots WHERE id=?1", {snapshot_id});
}

Result<Settings> settings(Connection& connection) {
    auto rows = connection.query("SELECT data FROM settings WHERE id='global'");
    if (!rows) {
        return fail(rows.error());
    }
    if (rows->empty()) {
        return Settings{};
    }
    return settings_from_text(rows->front().front());
}

Status check_settings(const Settings& settings) {
    if (settings.compression_level < 1 || settings.compression_level > 19 || settings.debounce_ms < 500 ||
        settings.debounce_ms > 30000) {
        return fail("Invalid compression level or debounce interval");
    }
    return retention::validate(settings.default_retention);
}

Status write_settings(Connection& connection, const Settings& settings) {
    return connection.execute("INSERT OR REPLACE INTO settings VALUES ('global',?1)", {to_text(settings)});
}

Status add_journal_row(Connection& connection, std::string_view game_id, std::string_view backup) {
    return connection.execute("INSERT INTO restores (game_id,backup) VALUES (?1,?2)", {game_id, backup});
}

Status delete_journal_row(Connection& connection, std::string_view game_id) {
    return connection.execute("DELETE FROM restores WHERE game_id=?1", {game_id});
}

Result<std::vector<JournalRow>> journal(Connection& connection) {
    auto rows = connection.query("SELECT game_id,backup FROM restores");
    if (!rows) {
        return fail(rows.error());
    }
    std::vector<JournalRow> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        out.push_back(JournalRow{std::move(row[0]), std::move(row[1])});
    }
    return out;
}

}  // namespace kestrove::database
