// The JSON text readers of stored records, settings rows and the user's
// game definitions. A text a reader accepts must also survive being written
// back and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/scanner.hpp"
#include "core/utf8.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;
using namespace kestrove::scanner;

namespace {

template <class T, class Read>
void round_trip(const Result<T>& first, Read read, std::string_view what) {
    if (!first) {
        return;
    }
    std::string text = to_text(*first);
    auto again = read(text);
    if (!again) {
        fuzz::fault(std::string(what) + " written as " + text + " does not read back: " + again.error().user_text());
    }
    if (!(*again == *first)) {
        fuzz::fault(std::string(what) + " changed on a write and read: " + text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Raw bytes, as read from a file.
    auto value = json::parse(bytes, json::Input::bytes);
    if (value) {
        for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
            std::string text = json::write(*value, layout);
            auto again = json::parse(text);
            if (!again || !(*again == *value)) {
                fuzz::fault("a parsed value does not survive writing: " + text);
            }
        }
    }

    // Texts, as stored in the database: only valid UTF-8 reaches these.
    if (utf8::valid(bytes)) {
        auto text_value = json::parse(bytes, json::Input::text);
        if (text_value.has_value() != value.has_value()) {
            fuzz::fault("text and byte readers disagree");
        }
        round_trip(game_from_text(bytes), game_from_text, "a game");
        round_trip(snapshot_from_text(bytes), snapshot_from_text, "a snapshot");
        round_trip(settings_from_text(bytes), settings_from_text, "settings");
    }

    // The user's definitions file, read from the data folder.
    static const auto file = fuzz::scratch() / "game-definitions.json";
    fuzz::write_file(file, bytes);
    auto definitions = load_definitions(file);
    if (definitions && definitions->size() < 7) {
        fuzz::fault("the built-in definitions went missing");
    }
    return 0;
}
