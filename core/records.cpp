#include "core/records.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <tuple>
#include <utility>

#include "core/os/system.hpp"

namespace kestrove {

bool is_snapshot_kind(std::string_view kind) {
    return std::ranges::find(kSnapshotKinds, kind) != kSnapshotKinds.end();
}

// ---------------------------------------------------------------------------
// Times

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
};

// The proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);               // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                                   // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The day count since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<std::uint64_t>(y - era * 400);                 // [0, 399]
    const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    const std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

}  // namespace

Timestamp to_timestamp(std::chrono::system_clock::time_point time) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t seconds = floor_div(ns, 1'000'000'000);
    return {seconds, static_cast<std::uint32_t>(ns - seconds * 1'000'000'000)};
}

Timestamp now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::string format_time(Timestamp time) {
    const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
    // From the remainder, not from days * 86400, which leaves the 64-bit
    // range for the earliest instants.
    std::int64_t second_of_day = time.seconds % kSecondsPerDay;
    if (second_of_day < 0) second_of_day += kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    std::string out;
    if (date.year >= 0 && date.year <= 9999) {
        append_padded(out, static_cast<std::uint64_t>(date.year), 4);
    } else {
        out += date.year < 0 ? '-' : '+';
        const std::uint64_t magnitude = date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                                      : static_cast<std::uint64_t>(date.year);
        append_padded(out, magnitude, 4);
    }
    out += '-';
    append_padded(out, date.month, 2);
    out += '-';
    append_padded(out, date.day, 2);
    out += 'T';
    append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out += ':';
    append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out += ':';
    append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
    const std::uint32_t ns = time.nanoseconds;
    if (ns != 0) {
        out += '.';
        if (ns % 1'000'000 == 0) {
            append_padded(out, ns / 1'000'000, 3);
        } else if (ns % 1'000 == 0) {
            append_padded(out, ns / 1'000, 6);
        } else {
            append_padded(out, ns, 9);
        }
    }
    out += "+00:00";
    return out;
}

std::string format_time(std::chrono::system_clock::time_point time) {
    return format_time(to_timestamp(time));
}

namespace {

// Reads a time text from the left; each read fails with the text of the
// first fault it meets.
class TimeReader {
public:
    explicit TimeReader(std::string_view text) : text_(text) {}

    bool at_end() const { return i_ >= text_.size(); }

    // Reads exactly `width` digits.
    Status digits(std::size_t width, unsigned& value) {
        value = 0;
        for (std::size_t k = 0; k < width; ++k, ++i_) {
            if (at_end()) return premature();
            const char c = text_[i_];
            if (c < '0' || c > '9') return invalid();
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return {};
    }

    // Reads one of the `allowed` characters.
    Status expect(std::string_view allowed) {
        if (at_end()) return premature();
        if (allowed.find(text_[i_]) == std::string_view::npos) return invalid();
        ++i_;
        return {};
    }

    // The year: four digits, or, as format_time writes years outside 0 to
    // 9999, a sign and at least four digits (more only without a leading
    // zero). Twelve digits cover every year of a 64-bit seconds count.
    Result<std::int64_t> year() {
        if (at_end() || (text_[i_] != '+' && text_[i_] != '-')) {
            unsigned four = 0;
            if (Status s = digits(4, four); !s) return fail(s.error());
            return four;
        }
        const bool negative = text_[i_] == '-';
        ++i_;
        const std::size_t start = i_;
        std::int64_t year = 0;
        while (at_digit()) {
            if (i_ - start == 12) return fail("input is out of range");
            year = year * 10 + (text_[i_] - '0');
            ++i_;
        }
        const std::size_t count = i_ - start;
        if (count < 4) return at_end() ? premature() : invalid();
        if (count > 4 && text_[start] == '0') return invalid();
        if (negative) year = -year;
        if (year >= 0 && year <= 9999) return fail("input is out of range");
        return year;
    }

    // The fraction of a second, if any, in nanoseconds.
    Result<std::uint32_t> fraction() {
        std::uint32_t nanoseconds = 0;
        if (at_end() || text_[i_] != '.') return nanoseconds;
        ++i_;
        std::size_t count = 0;
        while (at_digit()) {
            // Digits past the ninth are below a nanosecond and dropped.
            if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text_[i_] - '0');
            ++count;
            ++i_;
        }
        if (count == 0) return at_end() ? premature() : invalid();
        for (std::size_t k = count; k < 9; ++k) nanoseconds *= 10;
        return nanoseconds;
    }

    // The offset from UTC, in seconds: "Z", or a sign, hours and minutes.
    Result<std::int64_t> offset() {
        if (at_end()) return premature();
        if (text_[i_] == 'Z' || text_[i_] == 'z') {
            ++i_;
            return 0;
        }
        if (text_[i_] != '+' && text_[i_] != '-') return invalid();
        const bool negative = text_[i_] == '-';
        ++i_;
        unsigned oh = 0, om = 0;
        if (Status s = digits(2, oh); !s) return fail(s.error());
        if (Status s = expect(":"); !s) return fail(s.error());
        if (Status s = digits(2, om); !s) return fail(s.error());
        if (oh > 23 || om > 59) return fail("input is out of range");
        return (static_cast<std::int64_t>(oh) * 60 + om) * 60 * (negative ? -1 : 1);
    }

private:
    static std::unexpected<Error> premature() { return fail("premature end of input"); }
    static std::unexpected<Error> invalid() { return fail("input contains invalid characters"); }
    bool at_digit() const { return !at_end() && text_[i_] >= '0' && text_[i_] <= '9'; }

    std::string_view text_;
    std::size_t i_ = 0;
};

// A time text's fields as written, not yet checked against the calendar.
struct TimeFields {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanoseconds = 0;
    std::int64_t offset_seconds = 0;
};

Result<TimeFields> read_time_fields(std::string_view text) {
    TimeReader in(text);
    TimeFields f;
    auto year = in.year();
    if (!year) return fail(year.error());
    f.year = *year;
    // Each field after the year: its separator, then two digits.
    const std::pair<std::string_view, unsigned*> fields[] = {
        {"-", &f.month}, {"-", &f.day}, {"Tt ", &f.hour}, {":", &f.minute}, {":", &f.second}};
    for (const auto& [separator, value] : fields) {
        if (Status s = in.expect(separator); !s) return fail(s.error());
        if (Status s = in.digits(2, *value); !s) return fail(s.error());
    }
    auto nanoseconds = in.fraction();
    if (!nanoseconds) return fail(nanoseconds.error());
    f.nanoseconds = *nanoseconds;
    auto offset = in.offset();
    if (!offset) return fail(offset.error());
    f.offset_seconds = *offset;
    if (!in.at_end()) return fail("trailing input");
    return f;
}

// The instant the fields name, once they are checked against the calendar.
Result<Timestamp> instant_of(TimeFields f) {
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60) {
        return fail("input is out of range");
    }
    if (f.day > days_in_month(f.year, f.month)) return fail("input is out of range");
    // A leap second counts as the last moment of the second before it.
    if (f.second == 60) {
        f.second = 59;
        f.nanoseconds = 999'999'999;
    }
    // Computed wide: the first and last days of the 64-bit seconds count
    // start or end outside it, and an offset can carry an instant out.
    __extension__ using Wide = __int128;
    const Wide utc = static_cast<Wide>(days_from_civil(f.year, f.month, f.day)) * kSecondsPerDay +
                     static_cast<std::int64_t>(f.hour) * 3600 + f.minute * 60 + f.second - f.offset_seconds;
    if (utc < std::numeric_limits<std::int64_t>::min() || utc > std::numeric_limits<std::int64_t>::max()) {
        return fail("input is out of range");
    }
    return Timestamp{static_cast<std::int64_t>(utc), f.nanoseconds};
}

}  // namespace

Result<Timestamp> parse_time(std::string_view text) {
    auto fields = read_time_fields(text);
    if (!fields) return fail(fields.error());
    return instant_of(*fields);
}

// ---------------------------------------------------------------------------
// Identifiers

Status random_bytes(std::span<std::uint8_t> out) {
    // Through the operating-system door, so tests can make it fail.
    if (auto r = os::random_bytes(std::as_writable_bytes(out)); !r) return fail(os::to_error(r.error()));
    return {};
}

Result<std::string> new_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (Status s = random_bytes(bytes); !s) return std::unexpected(s.error());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1 0
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) id += '-';
        id += kHex[bytes[k] >> 4];
        id += kHex[bytes[k] & 0xF];
    }
    return id;
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

json::Value strings_value(const std::vector<std::string>& list) {
    json::Array a;
    a.reserve(list.size());
    for (const std::string& s : list) a.emplace_back(s);
    return a;
}

template <class T>
json::Value list_value(std::span<const T> list) {
    json::Array a;
    a.reserve(list.size());
    for (const T& item : list) a.push_back(to_json(item));
    return a;
}

json::Value optional_file(const std::optional<SaveFile>& file) {
    return file ? to_json(*file) : json::Value();
}

// The JSON form of a snapshot and of its files, written from one table of
// each record's keys. Three writers use it: the value tree (`to_json`, for
// replies built as trees), the stored text of exactly its size (`to_text`)
// and the text appended in either key order (`append_json`, for the
// library reply, which writes each file as it is read).

// One key of a record and the member that holds its value.
template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member};
}

// A record's fields in the record's fixed order, and the order of their
// keys sorted by their bytes (the reply form).
template <class... F>
struct Fields {
    std::tuple<F...> fields;
    std::array<std::size_t, sizeof...(F)> fixed;
    std::array<std::size_t, sizeof...(F)> sorted;

    constexpr explicit Fields(F... f) : fields(f...), fixed{}, sorted{} {
        const std::array<std::string_view, sizeof...(F)> keys = {f.key...};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            fixed[i] = i;
            sorted[i] = i;
        }
        std::ranges::sort(sorted, [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    }

    // Hands `take` the field at `index` of the fixed order.
    template <class Take>
    void visit(std::size_t index, Take&& take) const {
        std::apply(
            [&](const auto&... field) {
                std::size_t k = 0;
                ((k++ == index ? take(field) : void()), ...);
            },
            fields);
    }
};

constexpr Fields kSaveFileFields{
    field("path", &SaveFile::path),
    field("hash", &SaveFile::hash),
    field("size", &SaveFile::size),
    field("modified", &SaveFile::modified),
};

constexpr Fields kSnapshotFields{
    field("id", &Snapshot::id),
    field("gameId", &Snapshot::game_id),
    field("createdAt", &Snapshot::created_at),
    field("kind", &Snapshot::kind),
    field("label", &Snapshot::label),
    field("notes", &Snapshot::notes),
    field("favorite", &Snapshot::favorite),
    field("protected", &Snapshot::is_protected),
    field("files", &Snapshot::files),
    field("size", &Snapshot::size),
    field("changed", &Snapshot::changed),
    field("sourcePath", &Snapshot::source_path),
};

// The value tree: an object with the keys in the record's fixed order.
json::Value tree_value(const std::string& text) { return text; }
json::Value tree_value(const std::optional<std::string>& text) { return json::Value::optional(text); }
json::Value tree_value(bool flag) { return flag; }
json::Value tree_value(std::uint64_t count) { return count; }
json::Value tree_value(const std::vector<SaveFile>& files);

template <class Record, class... F>
json::Value record_value(const Record& record, const Fields<F...>& fields) {
    json::Object o;
    std::apply([&](const auto&... field) { (o.set(std::string(field.key), tree_value(record.*field.member)), ...); },
               fields.fields);
    return o;
}

json::Value tree_value(const std::vector<SaveFile>& files) {
    json::Array a;
    a.reserve(files.size());
    for (const SaveFile& file : files) a.push_back(record_value(file, kSaveFileFields));
    return a;
}

// The text, written as json::write writes the tree, into a counter of its
// bytes or into the text itself.
struct TextSize {
    std::size_t bytes = 0;
    void raw(std::string_view s) { bytes += s.size(); }
    void string(std::string_view s) { bytes += json::string_size(s); }
    void number(std::uint64_t n) {
        char digits[24];
        bytes += static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    }
};

struct TextAppend {
    std::string& text;
    void raw(std::string_view s) { text += s; }
    // A text that needs no escape (nearly every hash, time and path) is
    // copied in one piece.
    void string(std::string_view s) {
        const bool plain = std::none_of(s.begin(), s.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c < 0x20 || c == '"' || c == '\\';
        });
        if (!plain) {
            json::write_string(text, s);
            return;
        }
        text += '"';
        text += s;
        text += '"';
    }
    void number(std::uint64_t n) {
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    }
};

// Writes records with their keys in `order`. A snapshot's "files" holds
// `written_files` when it is given (entries already written, separated by
// commas), else the record's own list.
template <class Out>
struct TextWriter {
    Out& out;
    json::KeyOrder order;
    std::optional<std::string_view> written_files;

    template <class Record, class... F>
    void write(const Record& record, const Fields<F...>& fields) {
        const auto& keys = order == json::KeyOrder::sorted ? fields.sorted : fields.fixed;
        out.raw("{");
        bool first = true;
        for (std::size_t index : keys) {
            if (!first) out.raw(",");
            first = false;
            fields.visit(index, [&](const auto& field) {
                out.raw("\"");
                out.raw(field.key);  // plain ASCII, nothing to escape
                out.raw("\":");
                value(record.*field.member);
            });
        }
        out.raw("}");
    }

    void value(const std::string& text) { out.string(text); }
    void value(const std::optional<std::string>& text) {
        if (text) {
            out.string(*text);
        } else {
            out.raw("null");
        }
    }
    void value(bool flag) { out.raw(flag ? "true" : "false"); }
    void value(std::uint64_t count) { out.number(count); }
    void value(const std::vector<SaveFile>& files) {
        out.raw("[");
        if (written_files) {
            out.raw(*written_files);
        } else {
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (i > 0) out.raw(",");
                write(files[i], kSaveFileFields);
            }
        }
        out.raw("]");
    }
};

template <class Out, class Record, class... F>
void write_text(Out& out, const Record& record, const Fields<F...>& fields, json::KeyOrder order,
                std::optional<std::string_view> written_files = std::nullopt) {
    TextWriter<Out>{out, order, written_files}.write(record, fields);
}

}  // namespace

json::Value to_json(const SaveFile& file) { return record_value(file, kSaveFileFields); }

json::Value to_json(const Game& game) {
    json::Object o;
    o.set("id", game.id);
    o.set("name", game.name);
    o.set("path", game.path);
    o.set("steamAppId", json::Value::optional(game.steam_app_id));
    o.set("watching", game.watching);
    o.set("retention", game.retention);
    o.set("lastActivity", json::Value::optional(game.last_activity));
    o.set("error", json::Value::optional(game.error));
    o.set("running", game.running);
    o.set("executables", strings_value(game.executables));
    return o;
}

json::Value to_json(const Snapshot& snapshot) { return record_value(snapshot, kSnapshotFields); }

json::Value to_json(const Settings& settings) {
    json::Object o;
    o.set("launchAtStartup", settings.launch_at_startup);
    o.set("minimizeToTray", settings.minimize_to_tray);
    o.set("notifications", settings.notifications);
    o.set("panicNotifications", settings.panic_notifications);
    o.set("compressionLevel", settings.compression_level);
    o.set("debounceMs", settings.debounce_ms);
    o.set("ignoreTemporary", settings.ignore_temporary);
    o.set("defaultRetention", settings.default_retention);
    o.set("storageLimitGb", settings.storage_limit_gb);
    o.set("panicGameId", json::Value::optional(settings.panic_game_id));
    return o;
}

json::Value to_json(const FileChange& change) {
    json::Object o;
    o.set("path", change.path);
    o.set("status", change.status);
    o.set("before", optional_file(change.before));
    o.set("after", optional_file(change.after));
    return o;
}

json::Value to_json(std::span<const FileChange> changes) { return list_value<FileChange>(changes); }

json::Value to_json(const HealthReport& report) {
    json::Object o;
    o.set("healthySnapshots", report.healthy_snapshots);
    o.set("missingBlobs", strings_value(report.missing_blobs));
    o.set("corruptBlobs", strings_value(report.corrupt_blobs));
    o.set("orphanedBlobs", strings_value(report.orphaned_blobs));
    return o;
}

json::Value to_json(const LibraryView& view) {
    json::Object o;
    o.set("games", list_value<Game>(view.games));
    o.set("snapshots", list_value<Snapshot>(view.snapshots));
    o.set("settings", to_json(view.settings));
    o.set("storageBytes", view.storage_bytes);
    o.set("storagePath", view.storage_path);
    return o;
}

json::Value to_json(const InspectedFile& file) {
    json::Object o;
    o.set("path", file.path);
    o.set("size", file.size);
    return o;
}

json::Value to_json(const FolderInspection& inspection) {
    json::Object o;
    o.set("path", inspection.path);
    o.set("fileCount", inspection.file_count);
    o.set("totalBytes", inspection.total_bytes);
    o.set("files", list_value<InspectedFile>(inspection.files));
    return o;
}

json::Value to_json(const RestorePreview& preview) {
    json::Object o;
    o.set("snapshotId", preview.snapshot_id);
    o.set("savePath", preview.save_path);
    o.set("fileCount", preview.file_count);
    o.set("currentFileCount", preview.current_file_count);
    o.set("changes", to_json(std::span<const FileChange>(preview.changes)));
    o.set("identical", preview.identical);
    o.set("gameRunning", preview.game_running);
    return o;
}

json::Value to_json(const RestoreReport& report) {
    json::Object o;
    o.set("status", report.status);
    o.set("snapshotId", report.snapshot_id);
    o.set("savePath", report.save_path);
    o.set("fileCount", report.file_count);
    o.set("changedFiles", report.changed_files);
    o.set("safetySnapshotId", json::Value::optional(report.safety_snapshot_id));
    o.set("recoveryPath", json::Value::optional(report.recovery_path));
    o.set("restoredAt", report.restored_at);
    return o;
}

json::Value to_json(const DiscoveryCandidate& candidate) {
    json::Object o;
    o.set("name", candidate.name);
    o.set("steamAppId", json::Value::optional(candidate.steam_app_id));
    o.set("path", json::Value::optional(candidate.path));
    o.set("installPath", json::Value::optional(candidate.install_path));
    o.set("source", candidate.source);
    return o;
}

std::string to_text(const Game& game) { return json::write(to_json(game)); }

// Written straight from the record, into a text of exactly its size: the
// value tree of a snapshot of many files would take several times the
// text's own size, and a growing text up to twice it.
std::string to_text(const Snapshot& snapshot) {
    TextSize size;
    write_text(size, snapshot, kSnapshotFields, json::KeyOrder::insertion);
    std::string text;
    text.reserve(size.bytes);
    TextAppend append{text};
    write_text(append, snapshot, kSnapshotFields, json::KeyOrder::insertion);
    return text;
}

void append_json(std::string& out, const SaveFile& file, json::KeyOrder order) {
    TextAppend append{out};
    write_text(append, file, kSaveFileFields, order);
}

void append_json(std::string& out, const Snapshot& snapshot, json::KeyOrder order, std::string_view written_files) {
    TextAppend append{out};
    write_text(append, snapshot, kSnapshotFields, order, written_files);
}

std::string to_text(const Settings& settings) { return json::write(to_json(settings)); }

// ---------------------------------------------------------------------------
// Readers

Result<SaveFile> read_save_file(json::Source& source) {
    SaveFile file;
    const json::Field fields[] = {
        json::text_field("path", file.path),
        json::text_field("hash", file.hash),
        json::u64_field("size", file.size),
        json::text_field("modified", file.modified),
    };
    if (Status s = source.record({"struct SaveFile", fields}); !s) return std::unexpected(s.error());
    return file;
}

Result<Game> read_game(json::Source& source) {
    Game game;
    const json::Field fields[] = {
        json::text_field("id", game.id),
        json::text_field("name", game.name),
        json::text_field("path", game.path),
        json::optional_text_field("steamAppId", game.steam_app_id),
        json::bool_field("watching", game.watching),
        json::text_field("retention", game.retention),
        json::optional_text_field("lastActivity", game.last_activity),
        json::optional_text_field("error", game.error),
        json::bool_field("running", game.running),
        json::texts_field("executables", game.executables),
    };
    if (Status s = source.record({"struct Game", fields}); !s) return std::unexpected(s.error());
    return game;
}

namespace {

// A snapshot whose files go to `take`, in list order, as they are read.
Result<Snapshot> read_snapshot_files(json::Source& source, const std::function<void(SaveFile)>& take) {
    Snapshot snapshot;
    auto read_files = [&take](json::Source& list) -> Status {
        return list.sequence([&take](json::Source& element) -> Status {
            Result<SaveFile> file = read_save_file(element);
            if (!file) return std::unexpected(file.error());
            take(std::move(*file));
            return {};
        });
    };
    const json::Field fields[] = {
        json::text_field("id", snapshot.id),
        json::text_field("gameId", snapshot.game_id),
        json::text_field("createdAt", snapshot.created_at),
        json::text_field("kind", snapshot.kind),
        json::text_field("label", snapshot.label),
        json::text_field("notes", snapshot.notes),
        json::bool_field("favorite", snapshot.favorite),
        json::bool_field("protected", snapshot.is_protected),
        json::custom_field("files", read_files),
        json::u64_field("size", snapshot.size, "u64"),
        json::u64_field("changed", snapshot.changed, "usize"),
        json::optional_text_field("sourcePath", snapshot.source_path, json::Presence::defaulted),
    };
    if (Status s = source.record({"struct Snapshot", fields}); !s) return std::unexpected(s.error());
    return snapshot;
}

}  // namespace

Result<Snapshot> read_snapshot(json::Source& source) {
    std::vector<SaveFile> files;
    Result<Snapshot> snapshot =
        read_snapshot_files(source, [&files](SaveFile file) { files.push_back(std::move(file)); });
    if (snapshot) snapshot->files = std::move(files);
    return snapshot;
}

Result<Settings> read_settings(json::Source& source) {
    Settings settings;
    constexpr auto d = json::Presence::defaulted;
    const json::Field fields[] = {
        json::bool_field("launchAtStartup", settings.launch_at_startup, d),
        json::bool_field("minimizeToTray", settings.minimize_to_tray, d),
        json::bool_field("notifications", settings.notifications, d),
        json::bool_field("panicNotifications", settings.panic_notifications, d),
        json::i32_field("compressionLevel", settings.compression_level, d),
        json::u64_field("debounceMs", settings.debounce_ms, "u64", d),
        json::bool_field("ignoreTemporary", settings.ignore_temporary, d),
        json::text_field("defaultRetention", settings.default_retention, d),
        json::u64_field("storageLimitGb", settings.storage_limit_gb, "u64", d),
        json::optional_text_field("panicGameId", settings.panic_game_id, d),
    };
    if (Status s = source.record({"struct Settings", fields}); !s) return std::unexpected(s.error());
    return settings;
}

Result<Game> game_from_text(std::string_view text) {
    return json::read_text_as<Game>(text, json::Input::text, read_game);
}

Result<Snapshot> snapshot_from_text(std::string_view text) {
    return json::read_text_as<Snapshot>(text, json::Input::text, read_snapshot);
}

Result<Snapshot> snapshot_from_text_file_by_file(std::string_view text, const std::function<void(SaveFile)>& file) {
    return json::read_text_as<Snapshot>(text, json::Input::text,
                                        [&file](json::Source& source) { return read_snapshot_files(source, file); });
}

Result<Settings> settings_from_text(std::string_view text) {
    return json::read_text_as<Settings>(text, json::Input::text, read_settings);
}

}  // namespace kestrove
