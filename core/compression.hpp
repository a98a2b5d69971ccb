#pragma once

// zstd streaming compression of stored file content, in bounded memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/error.hpp"
#include "core/os/system.hpp"

namespace kestrove::compression {

// Writes the zstd compression of the file at `source` (one frame at
// `level`, no dictionary, no content checksum) into the open
// `destination`, then flushes `destination` to the storage device. The
// caller keeps and closes `destination`. Errors: the operating system's,
// zstd's error name, or "writer will not accept any more data".
Status compress(const std::filesystem::path& source, const os::File& destination, int level);

// Decompresses the zstd stream in the file at `blob`, handing the output
// to `sink` in pieces of at most 8 KiB, and stops once `limit` bytes came
// out (so a caller that wants to notice content longer than N asks for
// N + 1). Gives the number of bytes handed to `sink`. Errors: the
// operating system's, zstd's error name, "Incomplete zstd frame" for a
// stream cut short or a file without any frame, or the first error `sink`
// returns.
Result<std::uint64_t> decompress(const std::filesystem::path& blob, std::uint64_t limit,
                                 const std::function<Status(std::span<const std::byte>)>& sink);

}  // namespace kestrove::compression
