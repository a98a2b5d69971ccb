// Compression round trip: content of every kind the saves hold, at any
// size and level, decompresses to exactly the bytes that went in, through
// the limit that callers use to notice content longer than recorded.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/compression.hpp"
#include "core/os/system.hpp"
#include "core/tests/support/contents.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path source = fuzz::scratch() / "save.bin";
    static const fs::path blob = fuzz::scratch() / "save.bin.zst";

    fuzz::Input input(data, size);
    const auto choice = input.number(1);
    const int level = static_cast<int>(input.number(1) % 6) + 1;
    std::string content;
    const auto& kinds = testing::all_kinds();
    if (choice < kinds.size() * 32) {
        // A generated content: the kind, then a size near an 8 KiB multiple
        // (up to 512 KiB) give or take a few bytes.
        const auto kind = kinds[choice % kinds.size()];
        const auto blocks = input.number(1) % 65;
        const auto offset = static_cast<std::int64_t>(input.number(1) % 9) - 4;
        const auto seed = static_cast<std::uint32_t>(input.number(2));
        const std::int64_t wanted = static_cast<std::int64_t>(blocks * 8192) + offset;
        content = testing::make_content(kind, static_cast<std::uint64_t>(wanted < 0 ? 0 : wanted), seed);
    } else {
        content = std::string(input.rest());
    }
    fuzz::write_file(source, content);

    {
        auto out = os::open_file(blob, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (!out) {
            fuzz::fault("cannot open the blob file");
        }
        if (auto ok = compression::compress(source, *out, level); !ok) {
            fuzz::fault("compression failed: " + ok.error().user_text());
        }
    }
    for (std::uint64_t limit : {content.size() + std::uint64_t{1}, std::uint64_t(content.size())}) {
        std::string back;
        auto produced = compression::decompress(blob, limit, [&](std::span<const std::byte> piece) -> Status {
            if (piece.size() > 8192) {
                fuzz::fault("a decompressed piece above 8 KiB");
            }
            back.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        });
        if (!produced) {
            fuzz::fault("decompression of " + std::to_string(content.size()) + " bytes failed: " +
                        produced.error().user_text());
        }
        if (*produced != back.size() || back != content) {
            fuzz::fault("decompression gave other bytes than went in, " + std::to_string(content.size()) + " bytes");
        }
    }
    return 0;
}
