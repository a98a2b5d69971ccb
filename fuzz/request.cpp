// The request reader: the argument of a "dispatch" call from the web
// interface, as text, then as the parsed value the request is read from.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/request.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The page hands over a JavaScript string: always valid UTF-8.
    if (!utf8::valid(bytes)) {
        return 0;
    }
    auto value = json::parse(bytes);
    if (!value) {
        return 0;
    }
    auto request = deserialize_request(*value);
    if (request) {
        std::string_view tag = request_tag(*request);
        auto index = request_variant_from_str(tag);
        if (!index || *index != request->index()) {
            fuzz::fault("a request's tag does not name its own action");
        }
    } else if (request.error().user_text().empty()) {
        fuzz::fault("a refused request without a message");
    }
    (void)deserialize_settings(*value);
    return 0;
}
