/*
 * Builds reproducible byte strings of a chosen kind and size and writes them to disk as test
 * input. A list of kinds is crossed with a list of sizes to give a table of cases, and one
 * generator turns a kind, size and seed into bytes by starting from zeros and laying text, random
 * bytes or both over them. The file writers call that generator and throw when the stream has
 * failed. Nothing depends on a clock or random device, so a rerun gives the same bytes.
 */
#include "core/tests/support/contents.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kestrove::testing {

namespace fs = std::filesystem;

std::string_view kind_name(ContentKind kind) {
    switch (kind) {
        case ContentKind::zeros: return "zeros";
        case ContentKind::text: return "text";
        case ContentKind::half_random: return "half_random";
        case ContentKind::random: return "random";
    }
    return "unknown";
}

// Built on first use and kept, so the reference stays valid. A new enumerator must be added here
// by hand, or the tables skip it.
const std::vector<ContentKind>& all_kinds() {
    static const std::vector<ContentKind> kinds{ContentKind::zeros, ContentKind::text, ContentKind::half_random,
                                                ContentKind::random};
    return kinds;
}

std::vector<std::uint64_t> boundary_sizes(bool large) {
    std::vector<std::uint64_t> sizes{0, 1};
    // k = 1 gives 8191, 8192 and 8193. With 0 and 1 that makes 17 distinct sizes, which keeps the
    // case names distinct too.
    for (std::uint64_t k : {1, 2, 8, 16, 128}) {
        sizes.push_back(k * 8192 - 1);
        sizes.push_back(k * 8192);
        sizes.push_back(k * 8192 + 1);
    }
    if (large) {
        sizes.push_back(3u << 20);
        sizes.push_back((3u << 20) + 1);
    }
    return sizes;
}

namespace {

void fill_random(std::string& out, std::size_t from, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::size_t i = from;
    while (i < out.size()) {
        std::uint64_t v = rng();
        for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
            // Taking bytes by shifting, lowest first, gives the same content on hosts of either
            // byte order. The last draw may be cut: 13 bytes use two draws, the second for 5
            // bytes.
            out[i] = static_cast<char>(v >> (8 * b));
        }
    }
}

// `to` must not exceed the string's size. The seed picks the starting line modulo 4, so seeds 1
// and 5 give the same text.
void fill_text(std::string& out, std::size_t to, std::uint32_t seed) {
    static constexpr std::string_view lines[] = {
        "{\"slot\": 3, \"player\": \"Aria\", \"level\": 42, \"gold\": 18250},\n",
        "[world]\nregion=north_marsh\nday=117\nweather=rain\n",
        "quest.main.stage=7 quest.side.lantern=done quest.side.ferry=open\n",
        "inventory: sword(+2), shield, potion x4, rope, map fragment 3/5\n",
    };
    std::size_t i = 0;
    std::size_t line = seed;
    while (i < to) {
        const auto& text = lines[line++ % std::size(lines)];
        for (char c : text) {
            if (i >= to) {
                break;
            }
            out[i++] = c;
        }
    }
}

}  // namespace

std::string make_content(ContentKind kind, std::uint64_t size, std::uint32_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    switch (kind) {
        case ContentKind::zeros:
            break;
        case ContentKind::text:
            fill_text(out, out.size(), seed);
            break;
        case ContentKind::half_random:
            // The halves meet at size / 2, rounded down: 8193 gives 4096 bytes of text and 4097
            // random ones, and size 1 is a single random byte.
            fill_text(out, out.size() / 2, seed);
            fill_random(out, out.size() / 2, seed);
            break;
        case ContentKind::random:
            fill_random(out, 0, seed);
            break;
    }
    return out;
}

std::string ContentCase::name() const { return std::string(kind_name(kind)) + "_" + std::to_string(size); }

std::vector<ContentCase> content_table(bool large) {
    std::vector<ContentCase> cases;
    for (auto kind : all_kinds()) {
        for (auto size : boundary_sizes(large)) {
            cases.push_back({kind, size});
        }
    }
    return cases;
}

std::vector<std::string> write_content_folder(const fs::path& folder, const std::vector<ContentCase>& cases) {
    std::vector<std::string> written;
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        // Spread the files over a few sub-folders, as games do with slots.
        std::string relative = std::string(kind_name(c.kind)) + "/" + c.name() + ".sav";
        // Odd sizes stay in the folder of their kind, even ones go to the top:
        // "zeros/zeros_8191.sav" but "zeros_8192.sav".
        if (c.size % 2 == 0) {
            relative = c.name() + ".sav";
        }
        const fs::path path = folder / relative;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The seed follows the position in `cases`, so reordering them changes the contents.
        const std::string bytes = make_content(c.kind, c.size, seed++);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Also catches a failed open, since the stream stays failed through the write.
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
        written.push_back(relative);
    }
    return written;
}

void write_save(const fs::path& path, ContentKind kind, std::uint64_t size, std::uint32_t n, bool tagged) {
    std::string bytes = make_content(kind, size, n);
    if (tagged) {
        const std::string tag = "#" + std::to_string(n) + "\n";
        // Overwrites in place, so the size is kept: n = 12 puts "#12\n" over the first 4 bytes.
        // Both lengths are capped, as a 2-byte save would otherwise grow; it gets just "#1".
        bytes.replace(0, std::min(tag.size(), bytes.size()), tag, 0, std::min(tag.size(), bytes.size()));
    }
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::uint64_t small_save_size(int i) {
    // Indexes wrap after eight entries, so 9 gives 8191 again. 8192 appears twice, so different
    // indexes can share a size.
    static const std::uint64_t sizes[] = {1024, 8191, 8192, 8193, 16384, 24576, 4096, 8192};
    return sizes[static_cast<std::size_t>(i) % std::size(sizes)];
}

}  // namespace kestrove::testing
