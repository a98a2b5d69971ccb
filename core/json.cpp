#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <utility>

#include "core/utf8.hpp"

namespace kestrove::json {

// ---------------------------------------------------------------------------
// Object and Value

const Value* Object::find(std::string_view key) const {
    for (const Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

void Object::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members_.push_back(Member{std::move(key), std::move(value)});
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(std::string s) : kind_(Kind::string), string_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::string), string_(s) {}
Value::Value(const char* s) : kind_(Kind::string), string_(s) {}
Value::Value(Array a) : kind_(Kind::array), array_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::object), object_(std::move(o)) {}

Value Value::optional(const std::optional<std::string>& s) {
    if (!s) return Value();
    return Value(*s);
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const std::string& Value::as_string() const { return string_; }
const Array& Value::as_array() const { return array_; }
Array& Value::as_array() { return array_; }
const Object& Value::as_object() const { return object_; }
Object& Value::as_object() { return object_; }

bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Value::Kind::null: return true;
        case Value::Kind::boolean: return a.bool_ == b.bool_;
        case Value::Kind::unsigned_integer: return a.unsigned_ == b.unsigned_;
        case Value::Kind::negative_integer: return a.signed_ == b.signed_;
        case Value::Kind::floating: return a.double_ == b.double_;
        case Value::Kind::string: return a.string_ == b.string_;
        case Value::Kind::array: return a.array_ == b.array_;
        case Value::Kind::object: return a.object_ == b.object_;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_number(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::unsigned_integer: out += std::to_string(v.as_unsigned()); break;
        case Value::Kind::negative_integer: out += std::to_string(v.as_negative()); break;
        case Value::Kind::floating:
            // JSON has no spelling for NaN or infinity.
            if (std::isfinite(v.as_double())) {
                out += float_text(v.as_double());
            } else {
                out += "null";
            }
            break;
        default: break;
    }
}

// The members of an object in the given order.
std::vector<const Member*> member_list(const Object& o, KeyOrder order) {
    std::vector<const Member*> members;
    members.reserve(o.size());
    for (const Member& m : o) members.push_back(&m);
    if (order == KeyOrder::sorted) {
        // std::string compares as unsigned bytes: the UTF-8 byte order.
        std::ranges::stable_sort(members, {}, [](const Member* m) -> const std::string& { return m->key; });
    }
    return members;
}

void newline(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
}

void write_value(std::string& out, const Value& v, Layout layout, KeyOrder order,
                 std::size_t depth) {
    const bool pretty = layout == Layout::pretty;
    switch (v.kind()) {
        case Value::Kind::null: out += "null"; return;
        case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
        case Value::Kind::unsigned_integer:
        case Value::Kind::negative_integer:
        case Value::Kind::floating: append_number(out, v); return;
        case Value::Kind::string: write_string(out, v.as_string()); return;
        case Value::Kind::array: {
            const Array& a = v.as_array();
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i > 0) out += ',';
                if (pretty) newline(out, depth + 1);
                write_value(out, a[i], layout, order, depth + 1);
            }
            if (pretty && !a.empty()) newline(out, depth);
            out += ']';
            return;
        }
        case Value::Kind::object: {
            const std::vector<const Member*> members = member_list(v.as_object(), order);
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += ',';
                if (pretty) newline(out, depth + 1);
                write_string(out, members[i]->key);
                out += pretty ? ": " : ":";
                write_value(out, members[i]->value, layout, order, depth + 1);
            }
            if (pretty && !members.empty()) newline(out, depth);
            out += '}';
            return;
        }
    }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::size_t string_size(std::string_view text) {
    std::size_t size = 2;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t': size += 2; break;
            default: size += c < 0x20 ? 6 : 1;
        }
    }
    return size;
}

std::string write(const Value& value, Layout layout, KeyOrder order) {
    std::string out;
    write_value(out, value, layout, order, 0);
    return out;
}

// ---------------------------------------------------------------------------
// Describing values in messages

std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    // The value is 0.digits * 10^(exponent + 1).
    const int point = exponent + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

namespace {

// The string as "string \"...\"", escaping quotation marks, reverse solidi
// and control characters.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_signed(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string describe_float(double x) { return "floating point `" + float_text(x) + "`"; }

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found;
    m += ", expected ";
    m += expected;
    return m;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += found;
    m += ", expected ";
    m += expected;
    return m;
}

std::string quoted_key_text(std::string_view what, std::string_view key) {
    std::string m(what);
    m += " `";
    m += key;
    m += '`';
    return m;
}

std::string missing_field_text(std::string_view key) { return quoted_key_text("missing field", key); }
std::string duplicate_field_text(std::string_view key) {
    return quoted_key_text("duplicate field", key);
}

std::string record_length_text(std::size_t count, const Record& record) {
    const std::size_t n = record.fields.size();
    std::string m = "invalid length " + std::to_string(count) + ", expected ";
    m += record.name;
    m += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    return m;
}

}  // namespace

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::unsigned_integer: return describe_unsigned(value.as_unsigned());
        case Value::Kind::negative_integer: return describe_signed(value.as_negative());
        case Value::Kind::floating: return describe_float(value.as_double());
        case Value::Kind::string: return describe_string(value.as_string());
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return "null";
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error(invalid_type_text(describe(value), expected));
}

// ---------------------------------------------------------------------------
// Reading a text

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// A failure with the byte offset it is reported at.
struct Fail {
    std::string message;
    std::size_t at = 0;
};

template <class T>
using Parsed = std::expected<T, Fail>;

// A number as the text spells it: a non-negative integer, a negative
// integer, or anything else (a fraction, an exponent, beyond 64 bits, -0).
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (kind) {
            case Kind::unsigned_integer: return describe_unsigned(u);
            case Kind::negative_integer: return describe_signed(i);
            case Kind::floating: return describe_float(f);
        }
        return {};
    }
    Value value() const {
        switch (kind) {
            case Kind::unsigned_integer: return Value(u);
            case Kind::negative_integer: return Value(i);
            case Kind::floating: return Value(f);
        }
        return Value();
    }
};

// The number a parsed value holds; none for a value of another kind.
std::optional<Number> number_in(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::unsigned_integer:
            return Number{.kind = Number::Kind::unsigned_integer, .u = v.as_unsigned()};
        case Value::Kind::negative_integer:
            return Number{.kind = Number::Kind::negative_integer, .i = v.as_negative()};
        case Value::Kind::floating:
            return Number{.kind = Number::Kind::floating, .f = v.as_double()};
        default: return std::nullopt;
    }
}

// An integer from 0 to `max`, or the failure text naming `expected`.
std::expected<std::uint64_t, std::string> unsigned_in_range(const Number& n, std::string_view expected,
                                                            std::uint64_t max) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.u <= max) return n.u;
            return std::unexpected(invalid_value_text(n.describe(), expected));
        case Number::Kind::negative_integer: return std::unexpected(invalid_value_text(n.describe(), expected));
        case Number::Kind::floating: break;
    }
    return std::unexpected(invalid_type_text(n.describe(), expected));
}

// An integer from `min` to `max`, or the failure text naming `expected`.
std::expected<std::int64_t, std::string> signed_in_range(const Number& n, std::string_view expected,
                                                         std::int64_t min, std::int64_t max) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (max >= 0 && n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
            return std::unexpected(invalid_value_text(n.describe(), expected));
        case Number::Kind::negative_integer:
            if (n.i >= min && n.i <= max) return n.i;
            return std::unexpected(invalid_value_text(n.describe(), expected));
        case Number::Kind::floating: break;
    }
    return std::unexpected(invalid_type_text(n.describe(), expected));
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one JSON text from its first byte. Every syntax failure is placed
// where the reader met it; failures about a value's type or a record's
// shape are placed after the last byte the reader took in, once the
// enclosing value has been closed (see `record`).
class TextReader final : public Source {
public:
    TextReader(std::string_view text, Input input) : s_(text), input_(input) {}

    // Where the last failure handed out by a Source call lies; unset for a
    // failure that did not come from this reader.
    std::optional<std::size_t> failed_at;
    std::size_t index() const { return i_; }

    // Only white space may follow the value.
    Parsed<void> end() {
        if (parse_whitespace()) return std::unexpected(peek_error(kTrailingCharacters));
        return {};
    }

    Parsed<Value> parse_value();
    Parsed<Value> parse_array();
    Parsed<Value> parse_object();

    Result<std::string> string() override {
        Parsed<std::string> r = parse_string_value("a string");
        if (!r) return handed_out(std::move(r.error()));
        return std::move(*r);
    }

    Result<std::optional<std::string>> optional_string() override {
        if (parse_whitespace() == 'n') {
            eat();
            if (auto r = parse_ident("ull"); !r) return handed_out(std::move(r.error()));
            return std::optional<std::string>();
        }
        Parsed<std::string> r = parse_string_value("a string");
        if (!r) return handed_out(std::move(r.error()));
        return std::optional<std::string>(std::move(*r));
    }

    Result<bool> boolean() override {
        const auto peek = parse_whitespace();
        if (!peek) return handed_out(peek_error(kEofValue));
        if (*peek == 't' || *peek == 'f') {
            eat();
            if (auto r = parse_ident(*peek == 't' ? "rue" : "alse"); !r) {
                return handed_out(std::move(r.error()));
            }
            return *peek == 't';
        }
        return handed_out(peek_invalid_type("a boolean"));
    }

    Result<std::uint64_t> unsigned_integer(std::string_view expected, std::uint64_t max) override {
        Parsed<Number> n = parse_number_value(expected);
        if (!n) return handed_out(std::move(n.error()));
        auto r = unsigned_in_range(*n, expected, max);
        if (!r) return handed_out(here(std::move(r.error())));
        return *r;
    }

    Result<std::int64_t> signed_integer(std::string_view expected, std::int64_t min,
                                        std::int64_t max) override {
        Parsed<Number> n = parse_number_value(expected);
        if (!n) return handed_out(std::move(n.error()));
        auto r = signed_in_range(*n, expected, min, max);
        if (!r) return handed_out(here(std::move(r.error())));
        return *r;
    }

    // Takes in the opening brace or bracket, one of `opens`, of the object or
    // array that must start here, one nesting level deeper; gives that byte.
    Result<char> open_nested(std::string_view opens, std::string_view expected) {
        const auto peek = parse_whitespace();
        if (!peek) return handed_out(peek_error(kEofValue));
        if (opens.find(*peek) == std::string_view::npos) return handed_out(peek_invalid_type(expected));
        if (!enter()) return handed_out(peek_error(kRecursionLimit));
        eat();
        return *peek;
    }

    Status sequence(const std::function<Status(Source&)>& element) override {
        if (Result<char> open = open_nested("[", "a sequence"); !open) return std::unexpected(std::move(open.error()));
        std::optional<Error> error;
        bool first = true;
        while (!error) {
            Parsed<bool> more = next_element(first);
            if (!more) {
                error = take(std::move(more.error()));
                break;
            }
            if (!*more) break;
            if (Status st = call(element); !st) error = std::move(st.error());
        }
        leave();
        return close(std::move(error), end_seq());
    }

    Status map(const std::function<Status(std::string key, Source& value)>& entry) override {
        if (Result<char> open = open_nested("{", "a map"); !open) return std::unexpected(std::move(open.error()));
        std::optional<Error> error;
        bool first = true;
        while (!error) {
            Parsed<std::optional<std::string>> key = next_key(first);
            if (!key) {
                error = take(std::move(key.error()));
                break;
            }
            if (!*key) break;
            if (Parsed<void> colon = parse_object_colon(); !colon) {
                error = take(std::move(colon.error()));
                break;
            }
            std::string k = std::move(**key);
            if (Status st = call([&](Source& s) { return entry(std::move(k), s); }); !st) {
                error = std::move(st.error());
            }
        }
        leave();
        return close(std::move(error), end_map());
    }

    Status record(const Record& record) override {
        Result<char> open = open_nested("{[", record.name);
        if (!open) return std::unexpected(std::move(open.error()));
        std::optional<Error> error;
        if (*open == '{') {
            error = record_object(record);
        } else {
            error = record_array(record);
        }
        leave();
        return close(std::move(error), *open == '{' ? end_map() : end_seq());
    }

    Status skip() override {
        if (Parsed<void> r = ignore_value(); !r) return handed_out(std::move(r.error()));
        return {};
    }

private:
    // --- failures

    Fail fail_at(std::string_view message, std::size_t at) const {
        return Fail{std::string(message), at};
    }
    // After the last byte taken in.
    Fail here(std::string message) const { return Fail{std::move(message), i_}; }
    Fail error(std::string_view message) const { return fail_at(message, i_); }
    // After the byte looked at but not yet taken in.
    Fail peek_error(std::string_view message) const {
        return fail_at(message, std::min(s_.size(), i_ + 1));
    }

    // Turns a placed failure into the error a Source call returns.
    std::unexpected<Error> handed_out(Fail f) {
        failed_at = f.at;
        return std::unexpected(Error(std::move(f.message)));
    }
    Error take(Fail f) {
        failed_at = f.at;
        return Error(std::move(f.message));
    }

    // Runs a nested reader; a failure it returns without a place (one that
    // did not come from this reader) stays unplaced until `close`.
    Status call(const std::function<Status(Source&)>& fn) {
        failed_at.reset();
        Status st = fn(*this);
        if (!st) unplaced_ = !failed_at.has_value();
        return st;
    }

    // The end of an object or array: the closing failure `closing` counts
    // only when the contents read without failure. A failure without a
    // place is placed after the bytes taken in so far, closing included.
    Status close(std::optional<Error> error, Parsed<void> closing) {
        if (error) {
            if (unplaced_ || !failed_at) {
                failed_at = i_;
                unplaced_ = false;
            }
            return std::unexpected(std::move(*error));
        }
        if (!closing) return handed_out(std::move(closing.error()));
        return {};
    }

    // An error created here about a record's shape; placed by `close`.
    Error shape_error(std::string message) {
        unplaced_ = true;
        failed_at.reset();
        return Error(std::move(message));
    }

    // --- bytes

    std::optional<unsigned char> peek() const {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    std::optional<unsigned char> next() {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
        return std::nullopt;
    }
    void eat() { ++i_; }

    std::optional<unsigned char> parse_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
        return peek();
    }

    bool enter() { return --remaining_depth_ > 0; }
    void leave() { ++remaining_depth_; }

    Parsed<void> parse_ident(std::string_view rest) {
        for (char expected : rest) {
            const auto c = next();
            if (!c) return std::unexpected(error(kEofValue));
            if (*c != static_cast<unsigned char>(expected)) {
                return std::unexpected(error(kExpectedIdent));
            }
        }
        return {};
    }

    // --- numbers

    // The number whose first byte (after an eaten minus sign) is next. A
    // skipped number (`skipping`) is only checked against the grammar: its
    // size does not matter, and an end of text inside it is a bad number.
    Parsed<Number> parse_number(bool positive, std::size_t start, bool skipping = false) {
        const std::string_view eof = skipping ? kInvalidNumber : kEofValue;
        Parsed<NumberToken> token = scan_number(eof);
        if (!token) return std::unexpected(std::move(token.error()));
        Number n;
        if (skipping) return n;
        return number_value(*token, positive, start);
    }

    // What the grammar check of a number found out on the way.
    struct NumberToken {
        std::uint64_t significand = 0;
        bool is_float = false;
    };

    // Reads past a number's digits, fraction and exponent, checking them
    // against the grammar; `eof` is the failure for an end of text.
    Parsed<NumberToken> scan_number(std::string_view eof) {
        const auto first = next();
        if (!first) return std::unexpected(error(eof));
        NumberToken token;
        bool overflow = false;
        if (*first == '0') {
            const auto p = peek();
            if (p && *p >= '0' && *p <= '9') return std::unexpected(peek_error(kInvalidNumber));
        } else if (*first >= '1' && *first <= '9') {
            token.significand = *first - '0';
            while (true) {
                const auto p = peek();
                if (!p || *p < '0' || *p > '9') break;
                const std::uint64_t digit = *p - '0';
                if (!overflow && token.significand > (UINT64_MAX - digit) / 10) overflow = true;
                if (!overflow) token.significand = token.significand * 10 + digit;
                eat();
            }
        } else {
            return std::unexpected(error(kInvalidNumber));
        }
        token.is_float = overflow;
        if (peek() == '.') {
            eat();
            if (!skip_digits()) {
                if (peek()) return std::unexpected(peek_error(kInvalidNumber));
                return std::unexpected(peek_error(eof));
            }
            token.is_float = true;
        }
        if (peek() == 'e' || peek() == 'E') {
            eat();
            if (peek() == '+' || peek() == '-') eat();
            const auto c = next();
            if (!c) return std::unexpected(error(eof));
            if (*c < '0' || *c > '9') return std::unexpected(error(kInvalidNumber));
            skip_digits();
            token.is_float = true;
        }
        return token;
    }

    // Eats decimal digits; true if there was at least one.
    bool skip_digits() {
        bool digits = false;
        while (true) {
            const auto p = peek();
            if (!p || *p < '0' || *p > '9') break;
            digits = true;
            eat();
        }
        return digits;
    }

    // The value of the number token that began at `start` and ends here.
    Parsed<Number> number_value(const NumberToken& token, bool positive, std::size_t start) {
        Number n;
        if (!token.is_float) {
            if (positive) {
                n.kind = Number::Kind::unsigned_integer;
                n.u = token.significand;
                return n;
            }
            // -0 and magnitudes beyond the signed range are floating point.
            const std::uint64_t significand = token.significand;
            if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n.kind = Number::Kind::negative_integer;
                n.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
                          ? INT64_MIN
                          : -static_cast<std::int64_t>(significand);
                return n;
            }
        }
        n.kind = Number::Kind::floating;
        const std::string_view text = s_.substr(start, i_ - start);
        double value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            if (magnitude_exponent(text) > 0) return std::unexpected(error(kNumberOutOfRange));
            value = positive ? 0.0 : -0.0;
        } else if (ec != std::errc() || ptr != text.data() + text.size()) {
            return std::unexpected(error(kInvalidNumber));
        }
        if (std::isinf(value)) return std::unexpected(error(kNumberOutOfRange));
        n.f = value;
        return n;
    }

    // Roughly the decimal exponent of a number token's magnitude, enough to
    // tell an overflow from an underflow.
    static long long magnitude_exponent(std::string_view token) {
        if (!token.empty() && token.front() == '-') token.remove_prefix(1);
        long long exponent = 0;
        const std::size_t e = token.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view exp = token.substr(e + 1);
            bool negative = false;
            if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
                negative = exp.front() == '-';
                exp.remove_prefix(1);
            }
            for (char c : exp) {
                exponent = std::min(exponent * 10 + (c - '0'), 1000000000000LL);
            }
            if (negative) exponent = -exponent;
            token = token.substr(0, e);
        }
        const std::size_t dot = token.find('.');
        std::string_view int_part = token.substr(0, dot);
        std::string_view frac = dot == std::string_view::npos ? std::string_view{} : token.substr(dot + 1);
        const std::size_t lead = int_part.find_first_not_of('0');
        if (lead != std::string_view::npos) {
            return exponent + static_cast<long long>(int_part.size() - lead);
        }
        const std::size_t first = frac.find_first_not_of('0');
        if (first == std::string_view::npos) return exponent;  // zero
        return exponent - static_cast<long long>(first);
    }

    // A number where one is expected; anything else is described.
    Parsed<Number> parse_number_value(std::string_view expected) {
        const auto peek = parse_whitespace();
        if (!peek) return std::unexpected(peek_error(kEofValue));
        const std::size_t start = i_;
        if (*peek == '-') {
            eat();
            return parse_number(false, start);
        }
        if (*peek >= '0' && *peek <= '9') return parse_number(true, start);
        return std::unexpected(peek_invalid_type(expected));
    }

    // --- strings

    // The string whose opening quotation mark was just taken in. With
    // `out` null the content is only checked.
    Parsed<void> parse_string(std::string* out) {
        std::size_t start = i_;
        std::string scratch;
        while (true) {
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (i_ == s_.size()) return std::unexpected(error(kEofString));
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                scratch.append(s_.substr(start, i_ - start));
                ++i_;
                if (input_ == Input::bytes && !utf8::valid(scratch)) {
                    return std::unexpected(error(kInvalidUnicode));
                }
                if (out) *out = std::move(scratch);
                return {};
            }
            if (c == '\\') {
                scratch.append(s_.substr(start, i_ - start));
                ++i_;
                if (Parsed<void> r = parse_escape(scratch, out != nullptr); !r) return r;
                start = i_;
                continue;
            }
            ++i_;
            return std::unexpected(error(kControlCharacter));
        }
    }

    Parsed<std::uint16_t> decode_hex_escape() {
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return std::unexpected(error(kEofString));
        }
        std::uint16_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hex_value(static_cast<unsigned char>(s_[i_]));
            ++i_;
            if (v < 0) return std::unexpected(error(kInvalidEscape));
            n = static_cast<std::uint16_t>((n << 4) + v);
        }
        return n;
    }

    // The escape after a reverse solidus. A skipped string (`decode`
    // false) only needs its \u escapes to hold four hex digits.
    Parsed<void> parse_escape(std::string& out, bool decode) {
        const auto ch = next();
        if (!ch) return std::unexpected(error(kEofString));
        switch (*ch) {
            case '"': out += '"'; return {};
            case '\\': out += '\\'; return {};
            case '/': out += '/'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'u': break;
            default: return std::unexpected(error(kInvalidEscape));
        }
        Parsed<std::uint16_t> n1 = decode_hex_escape();
        if (!n1) return std::unexpected(std::move(n1.error()));
        if (!decode) return {};
        if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
        if (*n1 < 0xD800 || *n1 > 0xDBFF) {
            append_utf8(out, *n1);
            return {};
        }
        // A leading surrogate must be followed by \u and a trailing one.
        for (char expected : {'\\', 'u'}) {
            const auto p = peek();
            if (!p) return std::unexpected(error(kEofString));
            eat();
            if (*p != static_cast<unsigned char>(expected)) {
                return std::unexpected(error(kUnexpectedEndOfHexEscape));
            }
        }
        Parsed<std::uint16_t> n2 = decode_hex_escape();
        if (!n2) return std::unexpected(std::move(n2.error()));
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
        append_utf8(out, ((static_cast<std::uint32_t>(*n1) - 0xD800) << 10 |
                          (static_cast<std::uint32_t>(*n2) - 0xDC00)) +
                             0x10000);
        return {};
    }

    // A string where one is expected; anything else is described.
    Parsed<std::string> parse_string_value(std::string_view expected) {
        const auto peek = parse_whitespace();
        if (!peek) return std::unexpected(peek_error(kEofValue));
        if (*peek != '"') return std::unexpected(peek_invalid_type(expected));
        eat();
        std::string out;
        if (Parsed<void> r = parse_string(&out); !r) return std::unexpected(std::move(r.error()));
        return out;
    }

    // The failure for a value of the wrong kind: scalars are read whole
    // and named; an array or object is named without being entered.
    Fail peek_invalid_type(std::string_view expected) {
        const auto peek = parse_whitespace();
        if (!peek) return peek_error(kEofValue);
        std::string found;
        switch (*peek) {
            case 'n':
                eat();
                if (Parsed<void> r = parse_ident("ull"); !r) return r.error();
                found = "null";
                break;
            case 't':
                eat();
                if (Parsed<void> r = parse_ident("rue"); !r) return r.error();
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                if (Parsed<void> r = parse_ident("alse"); !r) return r.error();
                found = "boolean `false`";
                break;
            case '"': {
                eat();
                std::string s;
                if (Parsed<void> r = parse_string(&s); !r) return r.error();
                found = describe_string(s);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (*peek == '-' || (*peek >= '0' && *peek <= '9')) {
                    const std::size_t start = i_;
                    if (*peek == '-') eat();
                    Parsed<Number> n = parse_number(*peek != '-', start);
                    if (!n) return n.error();
                    found = n->describe();
                    break;
                }
                return peek_error(kExpectedValue);
        }
        return here(invalid_type_text(found, expected));
    }

    // --- objects and arrays

    Parsed<void> parse_object_colon() {
        const auto p = parse_whitespace();
        if (p == ':') {
            eat();
            return {};
        }
        if (p) return std::unexpected(peek_error(kExpectedColon));
        return std::unexpected(peek_error(kEofObject));
    }

    // Steps to the next entry of an object or array that ends with `close`,
    // over the comma that stands before every entry but the first. Gives the
    // byte that starts the entry, or none at the closing byte; `eof` and
    // `missing_comma` are the messages for an early end and a missing comma.
    Parsed<std::optional<char>> next_entry(bool& first, char close, std::string_view eof,
                                           std::string_view missing_comma) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error(eof));
        if (*p == close) return std::optional<char>();
        if (*p == ',' && !first) {
            eat();
            p = parse_whitespace();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error(missing_comma));
        }
        if (!p) return std::unexpected(peek_error(kEofValue));
        if (*p == close) return std::unexpected(peek_error(kTrailingComma));
        return std::optional<char>(*p);
    }

    // The next key of an object, or none at its closing brace.
    Parsed<std::optional<std::string>> next_key(bool& first) {
        Parsed<std::optional<char>> p = next_entry(first, '}', kEofObject, kExpectedObjectCommaOrEnd);
        if (!p) return std::unexpected(std::move(p.error()));
        if (!*p) return std::optional<std::string>();
        if (**p != '"') return std::unexpected(peek_error(kKeyMustBeString));
        eat();
        std::string key;
        if (Parsed<void> r = parse_string(&key); !r) return std::unexpected(std::move(r.error()));
        return std::optional<std::string>(std::move(key));
    }

    // Whether another element follows in an array; none at its closing
    // bracket.
    Parsed<bool> next_element(bool& first) {
        Parsed<std::optional<char>> p = next_entry(first, ']', kEofList, kExpectedListCommaOrEnd);
        if (!p) return std::unexpected(std::move(p.error()));
        return p->has_value();
    }

    Parsed<void> end_map() {
        const auto p = parse_whitespace();
        if (p == '}') {
            eat();
            return {};
        }
        if (p == ',') return std::unexpected(peek_error(kTrailingComma));
        if (p) return std::unexpected(peek_error(kTrailingCharacters));
        return std::unexpected(peek_error(kEofObject));
    }

    Parsed<void> end_seq() {
        const auto p = parse_whitespace();
        if (p == ']') {
            eat();
            return {};
        }
        if (p == ',') {
            eat();
            if (parse_whitespace() == ']') return std::unexpected(peek_error(kTrailingComma));
            return std::unexpected(peek_error(kTrailingCharacters));
        }
        if (p) return std::unexpected(peek_error(kTrailingCharacters));
        return std::unexpected(peek_error(kEofList));
    }

    std::optional<Error> record_object(const Record& record) {
        std::vector<bool> seen(record.fields.size(), false);
        bool first = true;
        while (true) {
            Parsed<std::optional<std::string>> key = next_key(first);
            if (!key) return take(std::move(key.error()));
            if (!*key) break;
            std::size_t index = record.fields.size();
            for (std::size_t f = 0; f < record.fields.size(); ++f) {
                if (record.fields[f].key == **key) {
                    index = f;
                    break;
                }
            }
            if (index < record.fields.size() && seen[index]) {
                return shape_error(duplicate_field_text(**key));
            }
            if (Parsed<void> colon = parse_object_colon(); !colon) {
                return take(std::move(colon.error()));
            }
            if (index == record.fields.size()) {
                if (Parsed<void> r = ignore_value(); !r) return take(std::move(r.error()));
                continue;
            }
            seen[index] = true;
            if (Status st = call(record.fields[index].read); !st) return std::move(st.error());
        }
        for (std::size_t f = 0; f < record.fields.size(); ++f) {
            if (!seen[f] && record.fields[f].presence == Presence::required) {
                return shape_error(missing_field_text(record.fields[f].key));
            }
        }
        return std::nullopt;
    }

    std::optional<Error> record_array(const Record& record) {
        bool first = true;
        for (std::size_t f = 0; f < record.fields.size(); ++f) {
            Parsed<bool> more = next_element(first);
            if (!more) return take(std::move(more.error()));
            if (!*more) {
                if (record.fields[f].presence == Presence::defaulted) continue;
                return shape_error(record_length_text(f, record));
            }
            if (Status st = call(record.fields[f].read); !st) return std::move(st.error());
        }
        return std::nullopt;
    }

    // Reads past one whole value of any kind.
    Parsed<void> ignore_value() {
        // The open arrays and objects around the current point; on a
        // failure, the depth they took is given back.
        std::vector<char> frames;
        Parsed<void> r = ignore_values(frames);
        if (!r) remaining_depth_ += static_cast<int>(frames.size());
        return r;
    }

    Parsed<void> ignore_values(std::vector<char>& frames) {
        while (true) {
            Parsed<bool> opened = ignore_one(frames);
            if (!opened) return std::unexpected(std::move(opened.error()));
            Parsed<bool> more = close_ignored(frames, !*opened);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (frames.back() == '{') {
                if (Parsed<void> r = ignore_key(); !r) return r;
            }
        }
    }

    // Reads past one scalar, or opens an array or object (true).
    Parsed<bool> ignore_one(std::vector<char>& frames) {
        const auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error(kEofValue));
        switch (*p) {
            case 'n':
            case 't':
            case 'f': {
                eat();
                const char* rest = *p == 'n' ? "ull" : *p == 't' ? "rue" : "alse";
                if (Parsed<void> r = parse_ident(rest); !r) return std::unexpected(std::move(r.error()));
                return false;
            }
            case '"': {
                eat();
                if (Parsed<void> r = parse_string(nullptr); !r) return std::unexpected(std::move(r.error()));
                return false;
            }
            case '[':
            case '{':
                if (!enter()) {
                    ++remaining_depth_;
                    return std::unexpected(peek_error(kRecursionLimit));
                }
                eat();
                frames.push_back(static_cast<char>(*p));
                return true;
            default:
                if (*p == '-' || (*p >= '0' && *p <= '9')) {
                    const std::size_t start = i_;
                    if (*p == '-') eat();
                    if (Parsed<Number> n = parse_number(*p != '-', start, true); !n) {
                        return std::unexpected(std::move(n.error()));
                    }
                    return false;
                }
                return std::unexpected(peek_error(kExpectedValue));
        }
    }

    // After a value (or an opening bracket): closes what ends here, then
    // moves on to the next element or member. False once nothing is open.
    Parsed<bool> close_ignored(std::vector<char>& frames, bool accept_comma) {
        while (true) {
            if (frames.empty()) return false;
            const char frame = frames.back();
            const auto q = parse_whitespace();
            if (!q) return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
            if (*q == ',' && accept_comma) {
                eat();
                return true;
            }
            if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
                eat();
                frames.pop_back();
                leave();
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(
                    peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
            }
            return true;
        }
    }

    // Reads past an object member's key and its colon.
    Parsed<void> ignore_key() {
        const auto k = parse_whitespace();
        if (!k) return std::unexpected(peek_error(kEofObject));
        if (*k != '"') return std::unexpected(peek_error(kKeyMustBeString));
        eat();
        if (Parsed<void> r = parse_string(nullptr); !r) return r;
        return parse_object_colon();
    }

    std::string_view s_;
    Input input_;
    std::size_t i_ = 0;
    // Arrays and objects may nest 127 levels deep.
    int remaining_depth_ = 128;
    // The failure being returned has no place yet.
    bool unplaced_ = false;
};

Parsed<Value> TextReader::parse_value() {
    const auto p = parse_whitespace();
    if (!p) return std::unexpected(peek_error(kEofValue));
    switch (*p) {
        case 'n':
            eat();
            if (Parsed<void> r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
            return Value();
        case 't':
            eat();
            if (Parsed<void> r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
            return Value(true);
        case 'f':
            eat();
            if (Parsed<void> r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
            return Value(false);
        case '"': {
            eat();
            std::string s;
            if (Parsed<void> r = parse_string(&s); !r) return std::unexpected(std::move(r.error()));
            return Value(std::move(s));
        }
        case '[':
            return parse_array();
        case '{':
            return parse_object();
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                const std::size_t start = i_;
                if (*p == '-') eat();
                Parsed<Number> n = parse_number(*p != '-', start);
                if (!n) return std::unexpected(std::move(n.error()));
                return n->value();
            }
            return std::unexpected(peek_error(kExpectedValue));
    }
}

Parsed<Value> TextReader::parse_array() {
    if (!enter()) return std::unexpected(peek_error(kRecursionLimit));
    eat();
    Array a;
    bool first = true;
    std::optional<Fail> error;
    while (true) {
        Parsed<bool> more = next_element(first);
        if (!more) {
            error = std::move(more.error());
            break;
        }
        if (!*more) break;
        Parsed<Value> v = parse_value();
        if (!v) {
            error = std::move(v.error());
            break;
        }
        a.push_back(std::move(*v));
    }
    leave();
    Parsed<void> closing = end_seq();
    if (error) return std::unexpected(std::move(*error));
    if (!closing) return std::unexpected(std::move(closing.error()));
    return Value(std::move(a));
}

Parsed<Value> TextReader::parse_object() {
    if (!enter()) return std::unexpected(peek_error(kRecursionLimit));
    eat();
    Object o;
    bool first = true;
    std::optional<Fail> error;
    while (true) {
        Parsed<std::optional<std::string>> key = next_key(first);
        if (!key) {
            error = std::move(key.error());
            break;
        }
        if (!*key) break;
        if (Parsed<void> colon = parse_object_colon(); !colon) {
            error = std::move(colon.error());
            break;
        }
        Parsed<Value> v = parse_value();
        if (!v) {
            error = std::move(v.error());
            break;
        }
        o.set(std::move(**key), std::move(*v));
    }
    leave();
    Parsed<void> closing = end_map();
    if (error) return std::unexpected(std::move(*error));
    if (!closing) return std::unexpected(std::move(closing.error()));
    return Value(std::move(o));
}

// The message with " at line L column C" for byte offset `at`.
std::string placed(std::string_view text, std::string message, std::size_t at) {
    at = std::min(at, text.size());
    const std::size_t last_newline = text.substr(0, at).rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    message += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
    return message;
}

Error placed_error(std::string_view text, const Error& e, std::size_t at) {
    std::string message = placed(text, e.message(), at);
    if (e.cause()) return Error(std::move(message), *e.cause());
    return Error(std::move(message));
}

}  // namespace

Result<Value> parse(std::string_view text, Input input) {
    TextReader reader(text, input);
    Parsed<Value> v = reader.parse_value();
    if (!v) return fail(placed(text, std::move(v.error().message), v.error().at));
    if (Parsed<void> e = reader.end(); !e) {
        return fail(placed(text, std::move(e.error().message), e.error().at));
    }
    return std::move(*v);
}

Status read_text(std::string_view text, Input input, const std::function<Status(Source&)>& body) {
    TextReader reader(text, input);
    reader.failed_at.reset();
    Status st = body(reader);
    if (!st) {
        return std::unexpected(placed_error(text, st.error(), reader.failed_at.value_or(reader.index())));
    }
    if (Parsed<void> e = reader.end(); !e) {
        return fail(placed(text, std::move(e.error().message), e.error().at));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Source shorthands

Result<std::uint64_t> Source::u64(std::string_view expected) {
    return unsigned_integer(expected, UINT64_MAX);
}

Result<std::uint32_t> Source::u32() {
    Result<std::uint64_t> r = unsigned_integer("u32", UINT32_MAX);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::uint32_t>(*r);
}

Result<std::int32_t> Source::i32() {
    Result<std::int64_t> r = signed_integer("i32", INT32_MIN, INT32_MAX);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<std::int32_t>(*r);
}

Result<std::vector<std::string>> Source::strings() {
    std::vector<std::string> out;
    Status st = sequence([&](Source& element) -> Status {
        Result<std::string> s = element.string();
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

// ---------------------------------------------------------------------------
// Reading a parsed value

Result<std::string> ValueSource::string() {
    if (!value_.is_string()) return std::unexpected(invalid_type(value_, "a string"));
    return value_.as_string();
}

Result<std::optional<std::string>> ValueSource::optional_string() {
    if (value_.is_null()) return std::optional<std::string>();
    if (!value_.is_string()) return std::unexpected(invalid_type(value_, "a string"));
    return std::optional<std::string>(value_.as_string());
}

Result<bool> ValueSource::boolean() {
    if (!value_.is_bool()) return std::unexpected(invalid_type(value_, "a boolean"));
    return value_.as_bool();
}

Result<std::uint64_t> ValueSource::unsigned_integer(std::string_view expected, std::uint64_t max) {
    const std::optional<Number> n = number_in(value_);
    if (!n) return std::unexpected(invalid_type(value_, expected));
    auto r = unsigned_in_range(*n, expected, max);
    if (!r) return fail(std::move(r.error()));
    return *r;
}

Result<std::int64_t> ValueSource::signed_integer(std::string_view expected, std::int64_t min,
                                                 std::int64_t max) {
    const std::optional<Number> n = number_in(value_);
    if (!n) return std::unexpected(invalid_type(value_, expected));
    auto r = signed_in_range(*n, expected, min, max);
    if (!r) return fail(std::move(r.error()));
    return *r;
}

Status ValueSource::sequence(const std::function<Status(Source&)>& element) {
    if (!value_.is_array()) return std::unexpected(invalid_type(value_, "a sequence"));
    for (const Value& v : value_.as_array()) {
        ValueSource source(v);
        if (Status st = element(source); !st) return st;
    }
    return {};
}

Status ValueSource::map(const std::function<Status(std::string key, Source& value)>& entry) {
    if (!value_.is_object()) return std::unexpected(invalid_type(value_, "a map"));
    for (const Member* m : member_list(value_.as_object(), KeyOrder::sorted)) {
        ValueSource source(m->value);
        if (Status st = entry(m->key, source); !st) return st;
    }
    return {};
}

Status ValueSource::record(const Record& record) {
    if (value_.is_object()) {
        std::vector<bool> seen(record.fields.size(), false);
        for (const Member* m : member_list(value_.as_object(), KeyOrder::sorted)) {
            for (std::size_t f = 0; f < record.fields.size(); ++f) {
                if (record.fields[f].key != m->key) continue;
                if (seen[f]) return fail(duplicate_field_text(m->key));
                seen[f] = true;
                ValueSource source(m->value);
                if (Status st = record.fields[f].read(source); !st) return st;
                break;
            }
        }
        for (std::size_t f = 0; f < record.fields.size(); ++f) {
            if (!seen[f] && record.fields[f].presence == Presence::required) {
                return fail(missing_field_text(record.fields[f].key));
            }
        }
        return {};
    }
    if (value_.is_array()) {
        const Array& a = value_.as_array();
        for (std::size_t f = 0; f < record.fields.size(); ++f) {
            if (f >= a.size()) {
                if (record.fields[f].presence == Presence::defaulted) continue;
                return fail(record_length_text(f, record));
            }
            ValueSource source(a[f]);
            if (Status st = record.fields[f].read(source); !st) return st;
        }
        if (a.size() > record.fields.size()) {
            const std::size_t n = record.fields.size();
            return fail("invalid length " + std::to_string(a.size()) + ", expected " +
                        std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
        }
        return {};
    }
    return std::unexpected(invalid_type(value_, record.name));
}

Status ValueSource::skip() { return {}; }

// ---------------------------------------------------------------------------
// Field helpers

namespace {

template <class T, class Read>
Field make_field(std::string_view key, T& target, Presence presence, Read read) {
    return Field{key,
                 [&target, read](Source& source) -> Status {
                     auto r = read(source);
                     if (!r) return std::unexpected(std::move(r.error()));
                     target = std::move(*r);
                     return {};
                 },
                 presence};
}

}  // namespace

Field text_field(std::string_view key, std::string& target, Presence presence) {
    return make_field(key, target, presence, [](Source& s) { return s.string(); });
}

Field optional_text_field(std::string_view key, std::optional<std::string>& target,
                          Presence presence) {
    return make_field(key, target, presence, [](Source& s) { return s.optional_string(); });
}

Field bool_field(std::string_view key, bool& target, Presence presence) {
    return make_field(key, target, presence, [](Source& s) { return s.boolean(); });
}

Field u64_field(std::string_view key, std::uint64_t& target, std::string_view expected,
                Presence presence) {
    return make_field(key, target, presence, [expected](Source& s) { return s.u64(expected); });
}

Field u32_field(std::string_view key, std::uint32_t& target, Presence presence) {
    return make_field(key, target, presence, [](Source& s) { return s.u32(); });
}

Field i32_field(std::string_view key, std::int32_t& target, Presence presence) {
    return make_field(key, target, presence, [](Source& s) { return s.i32(); });
}

Field texts_field(std::string_view key, std::vector<std::string>& target, Presence presence) {
    return make_field(key, target, presence, [](Source& s) { return s.strings(); });
}

Field custom_field(std::string_view key, std::function<Status(Source&)> read, Presence presence) {
    return Field{key, std::move(read), presence};
}

}  // namespace kestrove::json
