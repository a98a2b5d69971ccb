#pragma once

// Our own JSON: a value tree, a writer and readers whose failures are worded
// exactly as the library's users see them.
//
// - `Value`: null, boolean, integer (exact over the whole unsigned and signed
//   64-bit ranges), floating point, string, array, object. Objects keep their
//   members in insertion order; `Object::set` replaces an existing key's
//   value in place.
// - `write`: compact or pretty (two-space indentation) text, with the object
//   keys in insertion order or sorted by their UTF-8 bytes.
// - `parse`: a text into a `Value`.
// - `Source`: what record readers read from. Two kinds exist:
//   `read_text` runs a reader over a JSON text (stored rows, files,
//   manifests); its failures end with " at line L column C". `ValueSource`
//   reads from an already parsed `Value` (requests); its failures carry no
//   position. Record readers are written once against `Source`, as a table
//   of `Field`s handed to `Source::record`, and accept the object form and
//   the positional array form alike.
//
// Reading rules shared by every reader: no value is converted into another
// type, null is accepted only by the readers that allow it, keys that are
// not fields are skipped (their values must still be well-formed), and the
// first failure ends the reading.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace kestrove::json {

class Value;
struct Member;

// The members of an object, in the order they were first set.
class Object {
public:
    Object() = default;

    // The value under `key`, or null when there is none.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Puts `value` under `key`: replaces the value of an existing key where
    // it stands, else appends a new member.
    void set(std::string key, Value value);

    std::size_t size() const;
    bool empty() const;
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

    friend bool operator==(const Object& a, const Object& b);

private:
    std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
public:
    enum class Kind : std::uint8_t {
        null,
        boolean,
        unsigned_integer,  // 0 to 2^64-1
        negative_integer,  // -2^63 to -1
        floating,
        string,
        array,
        object,
    };

    // The constructors that hold an `Object` member are defined below
    // `Member`, which must be complete where they are.
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i);
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);
    // A string, or null when `s` holds none.
    static Value optional(const std::optional<std::string>& s);

    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    // An integer of either sign.
    bool is_integer() const {
        return kind_ == Kind::unsigned_integer || kind_ == Kind::negative_integer;
    }
    bool is_number() const { return is_integer() || kind_ == Kind::floating; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return bool_; }
    std::uint64_t as_unsigned() const { return unsigned_; }  // Kind::unsigned_integer
    std::int64_t as_negative() const { return signed_; }     // Kind::negative_integer
    double as_double() const { return double_; }             // Kind::floating
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    friend bool operator==(const Value& a, const Value& b);

private:
    void set_signed(std::int64_t i) {
        if (i < 0) {
            kind_ = Kind::negative_integer;
            signed_ = i;
        } else {
            kind_ = Kind::unsigned_integer;
            unsigned_ = static_cast<std::uint64_t>(i);
        }
    }

    Kind kind_ = Kind::null;
    bool bool_ = false;
    std::uint64_t unsigned_ = 0;
    std::int64_t signed_ = 0;
    double double_ = 0;
    std::string string_;
    Array array_;
    Object object_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::boolean), bool_(b) {}
inline Value::Value(double d) : kind_(Kind::floating), double_(d) {}
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
Value::Value(I i) {
    if constexpr (std::is_signed_v<I>) {
        set_signed(static_cast<std::int64_t>(i));
    } else {
        kind_ = Kind::unsigned_integer;
        unsigned_ = static_cast<std::uint64_t>(i);
    }
}

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

// ---------------------------------------------------------------------------
// Writing

enum class Layout {
    compact,  // no white space between tokens
    pretty,   // one member or element per line, two spaces per level
};

enum class KeyOrder {
    insertion,  // object members as they were set (the stored record forms)
    sorted,     // by the keys' UTF-8 bytes (replies, the diagnostics file)
};

// The JSON text of `value`. Strings escape only the quotation mark, the
// reverse solidus and U+0000 to U+001F (\b \f \n \r \t, else \u00xx with
// lower-case digits); everything else is written as its UTF-8 bytes.
std::string write(const Value& value, Layout layout = Layout::compact,
                  KeyOrder order = KeyOrder::insertion);

// Appends `text` as a JSON string (quotes included) to `out`.
void write_string(std::string& out, std::string_view text);
// The number of bytes `write_string` appends for `text`.
std::size_t string_size(std::string_view text);

// ---------------------------------------------------------------------------
// Reading

// What a reader is given: a text (already valid UTF-8) or raw bytes, whose
// strings must also be valid UTF-8 ("invalid unicode code point").
enum class Input { text, bytes };

// Parses a whole JSON text into a value. Repeated object keys keep the last
// value. Failures end with " at line L column C".
Result<Value> parse(std::string_view text, Input input = Input::text);

// How the readers name a value they did not expect: "null",
// "boolean `true`", "integer `-1`", "floating point `2.5`",
// "string \"text\"", "sequence", "map".
std::string describe(const Value& value);
// The spelling of a floating-point number inside "floating point `{x}`":
// the shortest digits that read back as the same number, without exponent,
// with ".0" added when there is no fraction ("1000.0", "2.5", "-0.0").
std::string float_text(double x);

class Source;

// Whether a record field may be absent.
enum class Presence {
    // Absent in the object form: "missing field `key`"; missing in the
    // array form: "invalid length".
    required,
    // Absent in the object form: the target keeps the value it had (the
    // record reader sets null or the default first); missing in the array
    // form: "invalid length".
    optional,
    // Absent in either form: the target keeps the value it had. In the
    // array form only trailing values can be left off.
    defaulted,
};

// One field of a record: its key, how its value is read into the caller's
// target, and whether it may be absent.
struct Field {
    std::string_view key;
    std::function<Status(Source&)> read;
    Presence presence = Presence::required;
};

// A record shape: its name in messages ("struct Game") and its fields in
// table order (the order of the array form and of the missing-key check).
struct Record {
    std::string_view name;
    std::span<const Field> fields;
};

// Something values are read from: a position in a JSON text, or a parsed
// value. Each call reads one whole value.
class Source {
public:
    virtual ~Source() = default;

    // A JSON string; else "invalid type: {found}, expected a string".
    virtual Result<std::string> string() = 0;
    // null or a JSON string; else "invalid type: {found}, expected a string".
    virtual Result<std::optional<std::string>> optional_string() = 0;
    // true or false; else "invalid type: {found}, expected a boolean".
    virtual Result<bool> boolean() = 0;
    // An integer from 0 to `max`. A negative integer or one above `max`:
    // "invalid value: integer `{n}`, expected {expected}"; any other value
    // (a fraction, an exponent, a number beyond 64 bits, a string ...):
    // "invalid type: {found}, expected {expected}".
    virtual Result<std::uint64_t> unsigned_integer(std::string_view expected,
                                                   std::uint64_t max) = 0;
    // An integer from `min` to `max`, worded as `unsigned_integer`.
    virtual Result<std::int64_t> signed_integer(std::string_view expected, std::int64_t min,
                                                std::int64_t max) = 0;
    // A JSON array, each element read by `element` in order; not an array:
    // "invalid type: {found}, expected a sequence".
    virtual Status sequence(const std::function<Status(Source&)>& element) = 0;
    // A JSON object, each member handed to `entry` with its key in reading
    // order; not an object: "invalid type: {found}, expected a map".
    virtual Status map(const std::function<Status(std::string key, Source& value)>& entry) = 0;
    // A record in the object form or the array form (see `Record`):
    // not an object or array: "invalid type: {found}, expected {name}";
    // "duplicate field `k`", "missing field `k`",
    // "invalid length n, expected {name} with N elements"; too many array
    // values: "trailing characters" in a text, "invalid length n, expected
    // N elements in sequence" in a parsed value.
    virtual Status record(const Record& record) = 0;
    // Any well-formed value, thrown away.
    virtual Status skip() = 0;

    // Shorthands over the calls above.
    Result<std::uint64_t> u64(std::string_view expected = "u64");
    Result<std::uint32_t> u32();
    Result<std::int32_t> i32();
    // A list of texts ("a sequence" of "a string").
    Result<std::vector<std::string>> strings();
};

// Runs `body` over the JSON text `text` and requires that only white space
// follows the value it read ("trailing characters"). Every failure, of the
// reading rules or returned by `body`, ends with " at line L column C";
// nesting deeper than 127 levels fails with "recursion limit exceeded".
Status read_text(std::string_view text, Input input, const std::function<Status(Source&)>& body);

template <class T>
Result<T> read_text_as(std::string_view text, Input input,
                       const std::function<Result<T>(Source&)>& body) {
    std::optional<T> out;
    Status status = read_text(text, input, [&](Source& source) -> Status {
        Result<T> r = body(source);
        if (!r) return std::unexpected(std::move(r.error()));
        out.emplace(std::move(*r));
        return {};
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(*out);
}

// Reads from an already parsed value; failures carry no position. Object
// members are read in ascending byte order of their keys.
class ValueSource final : public Source {
public:
    explicit ValueSource(const Value& value) : value_(value) {}

    Result<std::string> string() override;
    Result<std::optional<std::string>> optional_string() override;
    Result<bool> boolean() override;
    Result<std::uint64_t> unsigned_integer(std::string_view expected, std::uint64_t max) override;
    Result<std::int64_t> signed_integer(std::string_view expected, std::int64_t min,
                                        std::int64_t max) override;
    Status sequence(const std::function<Status(Source&)>& element) override;
    Status map(const std::function<Status(std::string key, Source& value)>& entry) override;
    Status record(const Record& record) override;
    Status skip() override;

    const Value& value() const { return value_; }

private:
    const Value& value_;
};

// The error "invalid type: {found}, expected {expected}" for `value`.
Error invalid_type(const Value& value, std::string_view expected);

// Field helpers for record tables; each reads into `target`.
Field text_field(std::string_view key, std::string& target,
                 Presence presence = Presence::required);
Field optional_text_field(std::string_view key, std::optional<std::string>& target,
                          Presence presence = Presence::optional);
Field bool_field(std::string_view key, bool& target, Presence presence = Presence::required);
// {expected} names the type in messages: "u64" or "usize".
Field u64_field(std::string_view key, std::uint64_t& target, std::string_view expected = "u64",
                Presence presence = Presence::required);
Field u32_field(std::string_view key, std::uint32_t& target,
                Presence presence = Presence::required);
Field i32_field(std::string_view key, std::int32_t& target,
                Presence presence = Presence::required);
Field texts_field(std::string_view key, std::vector<std::string>& target,
                  Presence presence = Presence::required);
// A field read by `read`.
Field custom_field(std::string_view key, std::function<Status(Source&)> read,
                   Presence presence = Presence::required);

}  // namespace kestrove::json
