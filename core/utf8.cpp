/*
 * Checks, decodes and repairs UTF-8 held in byte strings, and trims Unicode white space from it. A
 * single classifier measures the sequence at an offset, and its sign tells callers whether the
 * bytes are valid. Checking, decoding and repair all rest on that result, so they agree on what
 * counts as malformed. The functions keep no state between calls, and the trimmed result is a view
 * into the caller's buffer, which must outlive it.
 */
#include "core/utf8.hpp"

namespace kestrove::utf8 {

namespace {

// Length of the valid sequence starting at `i`, or the length of its
// maximal invalid prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final branch with
    // stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        // E0 9F BF would spell U+07FF, which fits in two bytes, so the second byte starts at A0.
        need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        // ED A0 80 would give U+D800, the first surrogate.
        need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        // F4 90 80 80 would give U+110000, just past the last code point.
        need = 3, hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            return -k;
        }
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is not counted, so it gets examined afresh: E2 82 41 gives -2,
            // and lossy then keeps the 41 as "A".
            return -k;
        }
    }
    return need + 1;
}

}  // namespace

Decoded decode(std::string_view bytes, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const int n = sequence_length(bytes, i);
    if (n < 0) {
        return {b0, 1, false};
    }
    // The lead byte keeps 7, 5, 4 or 3 payload bits; each continuation 6.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // E2 82 AC has n = 3: the lead leaves 2, then 0x82, then 0x20AC.
    char32_t cp = b0 & kLeadMask[n];
    for (int k = 1; k < n; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    return {cp, static_cast<std::size_t>(n), true};
}

bool valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        int n = sequence_length(bytes, i);
        if (n < 0) {
            return false;
        }
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // U+FFFD takes three bytes, so the output can outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

namespace {

// The UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                   // U+0085
    "\xC2\xA0",                                   // U+00A0
    "\xE1\x9A\x80",                               // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                               // U+2000 to U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",             // U+2028, U+2029
    "\xE2\x80\xAF",                               // U+202F
    "\xE2\x81\x9F",                               // U+205F
    "\xE3\x80\x80",                               // U+3000
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    for (bool cut = true; cut && !text.empty();) {
        cut = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                cut = true;
                break;
            }
        }
    }
    for (bool cut = true; cut && !text.empty();) {
        cut = false;
        for (std::string_view space : kWhiteSpace) {
            // Each multi-byte entry includes its lead byte, so a match never cuts off just the
            // tail of a longer character.
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                cut = true;
                break;
            }
        }
    }
    return text;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy(path.native());
}

}  // namespace kestrove::utf8
