#pragma once

// The web interface's files, compiled into the program: a table of Brotli
// streams addressed by a hash-and-displace perfect hash over SipHash-1-3,
// the lookup that serves them, and the content-security policy of a served
// page. Nothing here reads the disk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::shell {

// SipHash-1-3 with the 128-bit output, keyed with (0, seed), over `bytes`.
struct Hash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
};
Hash128 siphash13_128(std::uint64_t seed, std::string_view bytes);

// The three numbers a key contributes to the index.
struct KeyHash {
    std::uint32_t g = 0;   // chooses the displacement pair
    std::uint32_t f1 = 0;  // multiplied by the first displacement
    std::uint32_t f2 = 0;  // added to the second
};
KeyHash hash_key(std::uint64_t seed, std::string_view key);

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// The slot of a key among `entries` slots; `displacements` is not empty.
std::size_t slot_of(const KeyHash& hash, std::span<const Displacement> displacements,
                    std::size_t entries);

// A perfect-hash index over a list of keys: every key gets its own slot.
struct PerfectHash {
    std::uint64_t seed = 0;
    std::vector<Displacement> displacements;
    // slots[i] is the index, in the given key list, of the key in slot i.
    std::vector<std::size_t> slots;
};
// Searches seeds from `first_seed` on; the keys must be distinct and
// non-empty as a list.
PerfectHash build_perfect_hash(std::span<const std::string> keys,
                               std::uint64_t first_seed = 0x9e3779b97f4a7c15ULL);

// One embedded file: its key ("/" then the path below the interface's build
// folder) and its bytes as one Brotli stream.
struct AssetEntry {
    std::string_view key;
    std::string_view brotli;
};

// The compiled-in table, entries in slot order.
struct AssetTable {
    std::uint64_t seed = 0;
    std::span<const Displacement> displacements;
    std::span<const AssetEntry> entries;
};

// The table the build generated from the interface's build output.
const AssetTable& embedded_assets();

// The entry with exactly this key, or null.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The file's bytes, decompressed; none when no entry has that key (or, what
// a correct build never produces, its stream does not decode).
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

// Decodes one complete Brotli stream.
std::optional<std::string> brotli_decode(std::string_view stream);
// Encodes at the highest quality (build step).
std::string brotli_encode(std::string_view bytes);

// The custom protocol that serves the assets, and the page's origin.
inline constexpr std::string_view kAssetScheme = "kestrove";
inline constexpr std::string_view kAssetOrigin = "kestrove://localhost";
inline constexpr std::string_view kStartPage = "kestrove://localhost/index.html";

// The asset key an address of the custom protocol is answered with: the
// path as given, then with ".html", then with "/index.html", and finally
// "/index.html" itself. Query and fragment are cut, one trailing "/" goes,
// the rest is percent-decoded (invalid UTF-8 becomes U+FFFD).
std::string resolve_asset_key(const AssetTable& table, std::string_view address);

// The content type a served key is answered with, chosen by its extension.
std::string_view content_type(std::string_view key);

// One source expression of the policy: "'sha256-" + base64 + "'".
std::string script_hash(std::string_view script);

// The hashes that apply to `page`: those of every page (the bridge script)
// and none of the page's own.
std::vector<std::string> page_policy_hashes(std::string_view page);

// The content-security policy of a served page with `hashes` added to the
// script sources.
std::string content_security_policy(std::span<const std::string> hashes);

// What answering one address produces.
struct ServedAsset {
    std::string key;
    std::string body;
    std::string_view content_type;
    std::optional<std::string> policy;  // pages only
};
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view address);

}  // namespace kestrove::shell
