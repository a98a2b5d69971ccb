#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrove::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// `bytes` as text: every sequence that is not valid UTF-8 becomes U+FFFD,
// one replacement per maximal invalid subpart, as most decoders do.
std::string lossy(std::string_view bytes);

// A path as text for messages and stored records (invalid bytes replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace kestrove::utf8
