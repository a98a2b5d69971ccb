#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::testing {

// Save contents as games really write them. Random bytes alone hide faults
// that only compressible data meets (a zstd frame that ends exactly on a
// buffer boundary), so every table that stores, verifies or restores content
// runs over all of these kinds.
enum class ContentKind {
    zeros,       // an empty slot file: compresses to almost nothing
    text,        // repeated text, like a JSON or INI save
    half_random, // a text header followed by incompressible bytes
    random,      // already compressed or encrypted data
};

std::string_view kind_name(ContentKind kind);

// Every kind, for tables.
const std::vector<ContentKind>& all_kinds();

// Sizes at and around the 8 KiB multiples that buffers are cut at:
// 0, 1, k*8192 - 1, k*8192, k*8192 + 1 for k in 1, 2, 8, 16, 128.
// With `large`, also a few MiB (3 MiB and 3 MiB + 1).
std::vector<std::uint64_t> boundary_sizes(bool large = false);

// `size` bytes of `kind`, the same for the same `seed`.
std::string make_content(ContentKind kind, std::uint64_t size, std::uint32_t seed = 1);

// One case of a content table, named for test output ("zeros_16384").
struct ContentCase {
    ContentKind kind;
    std::uint64_t size;
    std::string name() const;
};

// Every kind at every boundary size.
std::vector<ContentCase> content_table(bool large = false);

// Writes one file per case into `folder` (created if needed), named
// "<kind>_<size>.sav", some of them in sub-folders, and returns the
// relative paths written.
std::vector<std::string> write_content_folder(const std::filesystem::path& folder,
                                              const std::vector<ContentCase>& cases);

// Writes `size` bytes of `kind` to `path` (parents created), file number `n`
// in its first bytes when `tagged`, so that equal sizes do not make equal
// contents. Throws when it cannot write.
void write_save(const std::filesystem::path& path, ContentKind kind, std::uint64_t size, std::uint32_t n,
                bool tagged = true);

// The size of small save file `i`: at and around 8 KiB multiples.
std::uint64_t small_save_size(int i);

}  // namespace kestrove::testing
