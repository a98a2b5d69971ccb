// The Steam app manifest reader: any text, any key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/scanner.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;
using namespace kestrove::scanner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view key : {"installdir", "name", "appid", ""}) {
        std::optional<std::string> value = acf_value(text, key);
        if (value && value->size() > text.size()) {
            fuzz::fault("a value longer than the manifest");
        }
    }
    // Every token from every position of the first line.
    std::string_view line = text.substr(0, std::min<std::size_t>(text.find('\n'), text.size()));
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t before = pos;
        std::optional<std::string> token = acf_token(line, pos);
        if (pos <= before && token) {
            fuzz::fault("a token read without moving on");
        }
        if (pos <= before) {
            break;
        }
        if (pos > line.size()) {
            fuzz::fault("the reader moved past the line's end");
        }
    }
    return 0;
}
