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

void check_written(Timestamp time) {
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
    // The input's first bytes as an instant, anywhere in the 64-bit range.
    fuzz::Input input(data, size);
    auto seconds = static_cast<std::int64_t>(input.number(8));
    auto nanoseconds = static_cast<std::uint32_t>(input.number(4) % 1000000000);
    check_written(Timestamp{seconds, nanoseconds});
    return 0;
}
