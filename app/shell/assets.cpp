#include "app/shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <bit>
#include <numeric>

#include "app/shell/bridge.hpp"
#include "core/utf8.hpp"

namespace kestrove::shell {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t seed, std::string_view bytes) {
    const std::uint64_t k0 = 0;
    const std::uint64_t k1 = seed;
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    s.v1 ^= 0xee;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        const std::uint64_t m = load_le(p + 8 * i, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    last |= load_le(p + 8 * whole, bytes.size() % 8);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xee;
    for (int i = 0; i < 3; ++i) s.round();
    Hash128 out;
    out.h1 = s.fold();
    s.v1 ^= 0xdd;
    for (int i = 0; i < 3; ++i) s.round();
    out.h2 = s.fold();
    return out;
}

KeyHash hash_key(std::uint64_t seed, std::string_view key) {
    const Hash128 h = siphash13_128(seed, key);
    return KeyHash{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

std::size_t slot_of(const KeyHash& hash, std::span<const Displacement> displacements,
                    std::size_t entries) {
    const Displacement& d = displacements[hash.g % displacements.size()];
    const std::uint32_t mixed = d.d2 + hash.f1 * d.d1 + hash.f2;  // modulo 2^32
    return mixed % entries;
}

PerfectHash build_perfect_hash(std::span<const std::string> keys, std::uint64_t first_seed) {
    const std::size_t n = keys.size();
    const std::size_t bucket_count = std::max<std::size_t>(1, (n + 4) / 5);
    for (std::uint64_t seed = first_seed;; seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) {
        std::vector<KeyHash> hashes;
        hashes.reserve(n);
        for (const auto& key : keys) hashes.push_back(hash_key(seed, key));

        std::vector<std::vector<std::size_t>> buckets(bucket_count);
        for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
        std::vector<std::size_t> order(bucket_count);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

        PerfectHash out{seed, std::vector<Displacement>(bucket_count), std::vector<std::size_t>(n, n)};
        bool placed_all = true;
        for (std::size_t b : order) {
            if (buckets[b].empty()) continue;
            bool placed = false;
            for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    const Displacement d{d1, d2};
                    std::vector<std::size_t> taken;
                    bool fits = true;
                    for (std::size_t key : buckets[b]) {
                        const std::size_t slot = slot_of(hashes[key], std::span(&d, 1), n);
                        if (out.slots[slot] != n || std::ranges::find(taken, slot) != taken.end()) {
                            fits = false;
                            break;
                        }
                        taken.push_back(slot);
                    }
                    if (!fits) continue;
                    for (std::size_t i = 0; i < taken.size(); ++i) out.slots[taken[i]] = buckets[b][i];
                    out.displacements[b] = d;
                    placed = true;
                }
            }
            if (!placed) {
                placed_all = false;
                break;
            }
        }
        if (placed_all) return out;
    }
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
    if (table.entries.empty() || table.displacements.empty()) return nullptr;
    const std::size_t slot = slot_of(hash_key(table.seed, key), table.displacements, table.entries.size());
    const AssetEntry& entry = table.entries[slot];
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_asset(table, key);
    if (entry == nullptr) return std::nullopt;
    return brotli_decode(entry->brotli);
}

std::optional<std::string> brotli_decode(std::string_view stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::size_t available_in = stream.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[1 << 16];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                               nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!complete) return std::nullopt;
    return out;
}

std::string brotli_encode(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                          bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (!ok) return {};
    out.resize(size);
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return utf8::lossy(out);
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string resolve_asset_key(const AssetTable& table, std::string_view address) {
    if (auto cut = address.find_first_of("?#"); cut != std::string_view::npos) address = address.substr(0, cut);
    if (address.starts_with(kAssetOrigin)) address.remove_prefix(kAssetOrigin.size());
    if (address.ends_with('/')) address.remove_suffix(1);
    std::string path = percent_decode(address);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    for (std::string key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
        if (find_asset(table, key) != nullptr) return key;
    }
    return "/index.html";
}

std::string_view content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".ico", "image/x-icon"},
    };
    for (const auto& [extension, type] : kTypes) {
        if (ends_with(key, extension)) return type;
    }
    return "application/octet-stream";
}

std::string script_hash(std::string_view script) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string out = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return out;
}

std::vector<std::string> page_policy_hashes(std::string_view) {
    // Every page gets the bridge script's hash; no page has hashes of its own.
    return {script_hash(bridge_script())};
}

std::string content_security_policy(std::span<const std::string> hashes) {
    std::string policy =
        "default-src 'self'; img-src 'self' kestrove: data:; style-src 'self' 'unsafe-inline'; "
        "connect-src 'none'";
    if (!hashes.empty()) {
        policy += "; script-src 'self'";
        for (const auto& hash : hashes) policy += " " + hash;
    }
    return policy;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view address) {
    ServedAsset out;
    out.key = resolve_asset_key(table, address);
    auto body = lookup_asset(table, out.key);
    if (!body) return std::nullopt;
    out.body = std::move(*body);
    out.content_type = content_type(out.key);
    if (ends_with(out.key, ".html")) {
        const auto hashes = page_policy_hashes(out.key);
        out.policy = content_security_policy(hashes);
    }
    return out;
}

}  // namespace kestrove::shell
