// The tar reader over any stream: it must end every read with an entry, the
// end of the archive or an error, never read past what a header promises,
// and give each entry exactly the number of bytes its header states.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "core/tar.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    // The first byte chooses how much the stream hands out per call, as a
    // file read or a decompressor would.
    std::size_t piece = static_cast<std::size_t>(input.number(1)) + 1;
    std::string_view stream = input.rest();
    std::size_t offset = 0;
    tar::Reader reader([&](std::span<std::byte> buffer) -> Result<std::size_t> {
        std::size_t n = std::min({buffer.size(), piece, stream.size() - offset});
        std::memcpy(buffer.data(), stream.data() + offset, n);
        offset += n;
        return n;
    });
    std::array<std::byte, 4096> buffer{};
    for (int entries = 0; entries < 10000; ++entries) {
        auto entry = reader.next();
        if (!entry || !*entry) {
            return 0;
        }
        if ((*entry)->name.size() > tar::Reader::kMaxLongName + tar::kBlockSize) {
            fuzz::fault("a name longer than any header allows");
        }
        // Read every other entry's data; the reader skips the rest.
        if (entries % 2 == 0) {
            std::uint64_t got = 0;
            for (;;) {
                auto n = reader.read(buffer);
                if (!n) {
                    return 0;
                }
                if (*n == 0) {
                    break;
                }
                got += *n;
                if (got > (*entry)->size) {
                    fuzz::fault("an entry gave more bytes than its header states");
                }
            }
            if (got != (*entry)->size) {
                fuzz::fault("an entry ended short without an error");
            }
        }
    }
    return 0;
}
