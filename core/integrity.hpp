#pragma once

// The library integrity check: `Engine::verify_library` (declared with the
// Engine) verifies every stored blob that a snapshot lists against its
// recorded hash and size, and lists the blob files no snapshot refers to.
// It reads only: nothing is deleted, moved or repaired.

#include <string>
#include <string_view>

namespace kestrove::integrity {

// A file name without its last extension (the text after its last "."); a
// name without "." or whose only "." is its first byte is its own stem.
std::string_view file_stem(std::string_view name);

}  // namespace kestrove::integrity
