#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrove::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// One character of a text: its code point and its length in bytes. Where
// no valid sequence starts, `valid` is false, the length is 1 and `cp`
// holds that byte.
struct Decoded {
    char32_t cp = 0;
    std::size_t length = 1;
    bool valid = true;
};
// The character starting at byte `i` (`i` < the size of `bytes`).
Decoded decode(std::string_view bytes, std::size_t i);

// `bytes` as text: every sequence that is not valid UTF-8 becomes U+FFFD,
// one replacement per maximal invalid subpart, as most decoders do.
std::string lossy(std::string_view bytes);

// `text` without the white space (the Unicode White_Space characters) at
// both ends.
std::string_view trim_white_space(std::string_view text);

// A path as text for messages and stored records (invalid bytes replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace kestrove::utf8
