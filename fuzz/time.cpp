// The time reader, and the writer against it: every time text the writer
// produces reads back as the same instant, and every text the reader
// accepts is written back in the one stored form and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;

namespace {

constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00
constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59

void check_written(Timestamp time) {
    // The stored form covers the years 0 to 9999; a text with an offset
    // can name an instant just outside them ("9999-12-31T23:00:00-12:00").
    if (time.seconds < kFirst || time.seconds > kLast) {
        return;
    }
    std::string text = format_time(time);
    auto back = parse_time(text);
    if (!back) {
        fuzz::fault("the reader refuses the written time " + text + ": " + back.error().user_text());
    }
    if (*back != time) {
        fuzz::fault("the written time " + text + " reads back as another instant");
    }
    if (format_time(*back) != text) {
        fuzz::fault("the time " + text + " is written two ways");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = parse_time(text)) {
        if (parsed->nanoseconds > 999999999) {
            fuzz::fault("more than a second of nanoseconds in " + std::string(text));
        }
        check_written(*parsed);
    }
    // The input's first bytes as an instant of the years 0 to 9999.
    fuzz::Input input(data, size);
    auto seconds = kFirst + static_cast<std::int64_t>(input.number(8) % static_cast<std::uint64_t>(kLast - kFirst + 1));
    auto nanoseconds = static_cast<std::uint32_t>(input.number(4) % 1000000000);
    check_written(Timestamp{seconds, nanoseconds});
    return 0;
}
