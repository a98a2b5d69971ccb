#pragma once

// zstd streaming compression of stored file content, in bounded memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/error.hpp"
#include "core/os/system.hpp"

namespace kestrove::compression {

// What `compress` does with `destination` once the frame is written.
enum class Flush {
    full,            // flush it to the storage device before returning
    start_writeback, // only start its write-back; the caller flushes it later
};

// The file size `compress` is given when the caller does not know it.
inline constexpr std::uint64_t kUnknownSize = UINT64_MAX;

// Messages of `compress` for a source whose length differs from the size
// it was given: it grew, or it ended early.
inline constexpr const char* kSourceGrew = "Source grew while it was compressed";
inline constexpr const char* kSourceShrank = "Source ended before its recorded size";

// Writes the zstd compression of the file at `source` (one frame at
// `level`, no dictionary, no content checksum) into the open
// `destination`, then flushes `destination` as `flush` says. `size`, when
// known, is the file's length: the compressor is told it up front (it sizes
// its tables by it and records it in the frame), and a source of another
// length fails with kSourceGrew or kSourceShrank. The caller keeps and
// closes `destination`. Each thread keeps one compression context for all
// its calls. Errors: the operating system's, zstd's error name, or
// "writer will not accept any more data"; the system's errors of writing
// and flushing name `destination_path` when it is given.
Status compress(const std::filesystem::path& source, const os::File& destination, int level,
                std::uint64_t size = kUnknownSize, Flush flush = Flush::full,
                const std::filesystem::path& destination_path = {});

// Decompresses the zstd stream in the file at `blob`, handing the output
// to `sink` in pieces of at most 8 KiB, and stops once `limit` bytes came
// out (so a caller that wants to notice content longer than N asks for
// N + 1). Gives the number of bytes handed to `sink`. Errors: the
// operating system's, zstd's error name, "Incomplete zstd frame" for a
// stream cut short or a file without any frame, or the first error `sink`
// returns. Each thread keeps one decompression context for all its calls,
// so `sink` must not decompress anything itself.
Result<std::uint64_t> decompress(const std::filesystem::path& blob, std::uint64_t limit,
                                 const std::function<Status(std::span<const std::byte>)>& sink);

// The same for a blob the caller already opened for reading, from its
// current offset: the caller can tell a missing blob from a damaged one
// before it prepares anything for the output.
Result<std::uint64_t> decompress(const os::File& blob, std::uint64_t limit,
                                 const std::function<Status(std::span<const std::byte>)>& sink);

}  // namespace kestrove::compression
