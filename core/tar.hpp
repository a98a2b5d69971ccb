#pragma once

// A small tar layer of our own: the writer produces GNU-format headers with
// exactly the bytes the archive exchange needs (a library would fill fields
// such as the owner ids and the type flag its own way), and the reader
// hands every entry to its caller unfiltered, so that the import can apply
// its strict entry rules itself.
//
// Both work over byte callbacks and never touch the file system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace kestrove::tar {

inline constexpr std::size_t kBlockSize = 512;
using Block = std::array<unsigned char, kBlockSize>;

// The fields of one header the writer fills in; everything else is NUL.
struct HeaderFields {
    // At most 99 bytes, so that it ends with a NUL inside its field.
    std::string name;
    std::uint64_t mode = 0;
    // Absent: the field is left all NUL bytes.
    std::optional<std::uint64_t> uid;
    std::optional<std::uint64_t> gid;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    // '\0' or '0' for a regular file.
    char type = '0';
};

// The 512-byte GNU header for `fields`: numbers in octal digits with
// leading zeros ended by one NUL, or in the GNU base-256 form when they do
// not fit; magic "ustar " and version " \0"; the checksum as seven octal
// digits and a NUL. Fails only for a name of 100 bytes or more.
Result<Block> encode_header(const HeaderFields& fields);

// Receives the bytes of the stream in order.
using Sink = std::function<Status(std::span<const std::byte>)>;
// Fills as much of the buffer as it can; 0 only at the end of the input.
using Source = std::function<Result<std::size_t>(std::span<std::byte>)>;

// Writes a tar stream entry by entry.
class Writer {
public:
    explicit Writer(Sink sink) : sink_(std::move(sink)) {}

    // A whole entry whose data is in memory; `fields.size` is taken from it.
    Status add(HeaderFields fields, std::span<const std::byte> data);
    // An entry whose `fields.size` bytes come from `source`; input that ends
    // early fails the call.
    Status add(const HeaderFields& fields, const Source& source);
    // The end of the archive: two blocks of zero bytes.
    Status finish();

    // Bytes written so far.
    std::uint64_t written() const { return written_; }

private:
    Status put(std::span<const std::byte> bytes);
    Status pad(std::uint64_t size);

    Sink sink_;
    std::uint64_t written_ = 0;
};

// One entry as its header describes it.
struct Entry {
    // The name's bytes, with a GNU long name or a ustar prefix applied.
    std::string name;
    // The raw type flag: '0' or '\0' for a regular file, anything else for
    // the other kinds.
    char type = '0';
    std::uint64_t size = 0;
};

// Reads a tar stream entry by entry. Headers are checked (checksum, number
// fields, magic); the stream must end with an all-zero block, and nothing
// after it is read. GNU long-name entries ("L") are applied to the entry
// that follows them and are not reported themselves; every other type
// flag, extension headers included, is reported for the caller to judge.
class Reader {
public:
    // Long names above this many bytes are refused outright.
    static constexpr std::uint64_t kMaxLongName = 4096;

    explicit Reader(Source source) : source_(std::move(source)) {}

    // The next entry, or none at the end-of-archive block. The data of the
    // previous entry that was not read is skipped.
    Result<std::optional<Entry>> next();
    // Reads the current entry's data; 0 once it is all read.
    Result<std::size_t> read(std::span<std::byte> buffer);

private:
    Status fill(std::span<std::byte> buffer);
    Status skip(std::uint64_t count);
    Result<Block> header_block();

    Source source_;
    std::uint64_t remaining_ = 0;
    std::uint64_t padding_ = 0;
    bool ended_ = false;
};

}  // namespace kestrove::tar
