#include "core/json.hpp"

#include <algorithm>
#include <utility>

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

Value::Value(const Value& other)
    : kind_(other.kind_), string_(other.string_), array_(other.array_), object_(other.object_) {
    unsigned_ = other.unsigned_;
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      string_(std::move(other.string_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
    unsigned_ = other.unsigned_;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        kind_ = other.kind_;
        unsigned_ = other.unsigned_;
        string_ = std::move(other.string_);
        array_ = std::move(other.array_);
        object_ = std::move(other.object_);
    }
    return *this;
}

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
// Stubs until the reader lands

Result<Value> parse(std::string_view, Input) { return fail("not implemented"); }
std::string describe(const Value&) { return {}; }
std::string float_text(double) { return {}; }
std::string write(const Value&, Layout, KeyOrder) { return {}; }
void write_string(std::string&, std::string_view) {}
Status read_text(std::string_view, Input, const std::function<Status(Source&)>&) {
    return fail("not implemented");
}
Result<std::uint64_t> Source::u64(std::string_view expected) {
    return unsigned_integer(expected, UINT64_MAX);
}
Result<std::uint32_t> Source::u32() { return fail("not implemented"); }
Result<std::int32_t> Source::i32() { return fail("not implemented"); }
Result<std::vector<std::string>> Source::strings() { return fail("not implemented"); }
Result<std::string> ValueSource::string() { return fail("not implemented"); }
Result<std::optional<std::string>> ValueSource::optional_string() { return fail("not implemented"); }
Result<bool> ValueSource::boolean() { return fail("not implemented"); }
Result<std::uint64_t> ValueSource::unsigned_integer(std::string_view, std::uint64_t) {
    return fail("not implemented");
}
Result<std::int64_t> ValueSource::signed_integer(std::string_view, std::int64_t, std::int64_t) {
    return fail("not implemented");
}
Status ValueSource::sequence(const std::function<Status(Source&)>&) { return fail("not implemented"); }
Status ValueSource::map(const std::function<Status(std::string, Source&)>&) {
    return fail("not implemented");
}
Status ValueSource::record(const Record&) { return fail("not implemented"); }
Status ValueSource::skip() { return {}; }
Error invalid_type(const Value&, std::string_view) { return Error("not implemented"); }
Field text_field(std::string_view key, std::string&, Presence p) { return {key, {}, p}; }
Field optional_text_field(std::string_view key, std::optional<std::string>&, Presence p) {
    return {key, {}, p};
}
Field bool_field(std::string_view key, bool&, Presence p) { return {key, {}, p}; }
Field u64_field(std::string_view key, std::uint64_t&, std::string_view, Presence p) {
    return {key, {}, p};
}
Field u32_field(std::string_view key, std::uint32_t&, Presence p) { return {key, {}, p}; }
Field i32_field(std::string_view key, std::int32_t&, Presence p) { return {key, {}, p}; }
Field texts_field(std::string_view key, std::vector<std::string>&, Presence p) {
    return {key, {}, p};
}
Field custom_field(std::string_view key, std::function<Status(Source&)> read, Presence p) {
    return {key, std::move(read), p};
}

}  // namespace kestrove::json
