/*
 * Writes and reads tar archives as a stream, with bytes passing through a caller's sink or source
 * and no seeking. The writer emits GNU headers, each followed by the entry's data and zero padding
 * to a full block, and finish() must come last. The reader takes GNU and ustar headers: next()
 * steps to the following entry and read() gives out its data. Both rely on remaining_ and
 * padding_, which record how much of the current entry is still unread, so a caller may leave an
 * entry half read and go on.
 */
#include "core/tar.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestrove::tar {

namespace {

// Byte positions in the header block. Both formats are read with the same layout, except that the
// prefix field is used for ustar headers alone.
constexpr std::size_t kNameOffset = 0, kNameLength = 100;
constexpr std::size_t kModeOffset = 100;
constexpr std::size_t kUidOffset = 108;
constexpr std::size_t kGidOffset = 116;
constexpr std::size_t kSizeOffset = 124, kSizeLength = 12;
constexpr std::size_t kMtimeOffset = 136;
constexpr std::size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kVersionOffset = 263;
constexpr std::size_t kPrefixOffset = 345, kPrefixLength = 155;

// The explicit length keeps the NUL inside the view; without it the text would end at the second
// blank.
constexpr std::string_view kGnuMagic("ustar  \0", 8);   // magic and version together
// The literal is split because "\000" would be read as a single octal escape, leaving fewer
// characters than the length of 8 given here.
constexpr std::string_view kUstarMagic("ustar\0" "00", 8);

Error truncated() { return Error("Archive is truncated"); }
Error malformed() { return Error("Malformed archive header"); }

std::uint64_t padding_for(std::uint64_t size) {
    // The outer remainder turns a full block of padding into none: with tar's 512-byte blocks,
    // size 700 needs 324 bytes and size 1024 needs 0.
    return (kBlockSize - size % kBlockSize) % kBlockSize;
}

// Writes `value` into the field at `offset` of `length` bytes: octal digits
// with leading zeros and one NUL when they fit, else the GNU base-256 form
// (high bit of the first byte set, big-endian value in the rest; negative
// values in two's complement with a first byte of 0xff).
void put_number(Block& block, std::size_t offset, std::size_t length, std::int64_t signed_value,
                std::uint64_t value, bool negative) {
    const std::size_t digits = length - 1;
    // The digit count is tested first because a shift of 64 bits or more is undefined. An 8-byte
    // field has 7 digits and holds values below 2097152; a 12-byte field has 11 and holds values
    // below 2^33.
    const bool fits = !negative && (digits >= 22 || value < (std::uint64_t{1} << (3 * digits)));
    if (fits) {
        for (std::size_t i = digits; i > 0; --i) {
            block[offset + i - 1] = static_cast<unsigned char>('0' + (value & 7));
            value >>= 3;
        }
        block[offset + digits] = '\0';
        return;
    }
    // A 12-byte field has more value bytes than the 64-bit number, so negatives shift in 0xff to
    // keep the sign through the upper bytes. The size 2^33 becomes 0x80, six zero bytes, then 02
    // 00 00 00 00; the time -1 becomes twelve 0xff bytes.
    std::uint64_t bits = negative ? static_cast<std::uint64_t>(signed_value) : value;
    for (std::size_t i = length; i > 1; --i) {
        block[offset + i - 1] = static_cast<unsigned char>(bits & 0xff);
        bits = negative ? (bits >> 8) | (std::uint64_t{0xff} << 56) : bits >> 8;
    }
    block[offset] = negative ? 0xff : 0x80;
}

void put_unsigned(Block& block, std::size_t offset, std::size_t length, std::uint64_t value) {
    put_number(block, offset, length, 0, value, false);
}

// The checksum field itself counts as blanks, so the sum is the same before and after that field
// is filled. encode_header and check_header both depend on this.
unsigned checksum_of(const Block& block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        const bool in_field = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        sum += in_field ? ' ' : block[i];
    }
    return sum;
}

// Some tar writers add the bytes as signed characters. The result differs from checksum_of only
// when a byte outside the checksum field is 0x80 or above.
int signed_checksum_of(const Block& block) {
    int sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        const bool in_field = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        sum += in_field ? ' ' : static_cast<signed char>(block[i]);
    }
    return sum;
}

// Reads an unsigned number field: octal digits, optionally preceded by
// blanks and ended by a blank or NUL, or the positive GNU base-256 form.
Result<std::uint64_t> get_number(const Block& block, std::size_t offset, std::size_t length) {
    const unsigned char first = block[offset];
    if (first & 0x80) {
        if (first != 0x80) {
            return fail(malformed());  // negative, or a form we do not know
        }
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < length; ++i) {
            // A set bit in the top byte would be lost by the next shift, so a value beyond 64 bits
            // is refused instead of wrapping.
            if (value >> 56) {
                return fail(malformed());
            }
            value = (value << 8) | block[offset + i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < length && block[offset + i] == ' ') {
        ++i;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < length; ++i) {
        const unsigned char c = block[offset + i];
        if (c < '0' || c > '7') {
            break;
        }
        // Multiplying by 8 needs the top three bits clear; otherwise the value would overflow.
        if (value >> 61) {
            return fail(malformed());
        }
        value = value * 8 + (c - '0');
        ++digits;
    }
    if (digits == 0 && i < length && block[offset + i] != '\0') {
        return fail(malformed());
    }
    // After the digits only blanks and NULs may follow: "644 " reads as 420, while "12 8" is
    // refused. A field of nothing but blanks or NULs reads as 0.
    for (; i < length; ++i) {
        const unsigned char c = block[offset + i];
        if (c != ' ' && c != '\0') {
            return fail(malformed());
        }
    }
    return value;
}

// A field filled to its last byte has no NUL, so the search is bounded by the field's length.
std::string field_text(const Block& block, std::size_t offset, std::size_t length) {
    const auto* begin = reinterpret_cast<const char*>(block.data() + offset);
    return std::string(begin, strnlen(begin, length));
}

bool all_zero(const Block& block) {
    return std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; });
}

// Checks a header block's checksum and magic; true for a GNU header,
// false for a ustar one.
Result<bool> check_header(const Block& block) {
    auto recorded = get_number(block, kChecksumOffset, kChecksumLength);
    if (!recorded) {
        return fail(recorded.error());
    }
    // Either way of summing is accepted, since the header does not say which one its writer used.
    if (*recorded != checksum_of(block) && static_cast<std::int64_t>(*recorded) != signed_checksum_of(block)) {
        return fail("Archive header checksum mismatch");
    }
    const std::string_view magic(reinterpret_cast<const char*>(block.data() + kMagicOffset), 8);
    const bool gnu = magic == kGnuMagic;
    if (!gnu && magic != kUstarMagic) {
        return fail(malformed());
    }
    // The 8-byte comparison above covers magic and version together, which holds only while the
    // two fields are adjacent.
    static_assert(kVersionOffset == kMagicOffset + 6);
    return gnu;
}

}  // namespace

// Builds the block from zeros, so unset owner fields and the rest of the name field stay NUL. The
// name must be shorter than its field to leave room for a closing NUL: 99 bytes pass, 100 are
// refused. The checksum has to be written last because it covers all the other fields.
Result<Block> encode_header(const HeaderFields& fields) {
    if (fields.name.size() >= kNameLength) {
        return fail("Archive entry name is too long: " + fields.name);
    }
    Block block{};
    std::memcpy(block.data() + kNameOffset, fields.name.data(), fields.name.size());
    put_unsigned(block, kModeOffset, 8, fields.mode);
    if (fields.uid) {
        put_unsigned(block, kUidOffset, 8, *fields.uid);
    }
    if (fields.gid) {
        put_unsigned(block, kGidOffset, 8, *fields.gid);
    }
    put_unsigned(block, kSizeOffset, kSizeLength, fields.size);
    // A time before 1970 cannot be written in octal and takes the base-256 form, which is why both
    // the signed and the unsigned value are passed.
    put_number(block, kMtimeOffset, 12, fields.mtime, static_cast<std::uint64_t>(fields.mtime), fields.mtime < 0);
    block[kTypeOffset] = static_cast<unsigned char>(fields.type);
    std::memcpy(block.data() + kMagicOffset, kGnuMagic.data(), kGnuMagic.size());
    // Seven octal digits and a NUL.
    put_unsigned(block, kChecksumOffset, kChecksumLength, checksum_of(block));
    return block;
}

// The count grows only after the sink has accepted the bytes, so a failed write is not included.
Status Writer::put(std::span<const std::byte> bytes) {
    if (auto written = sink_(bytes); !written) {
        return written;
    }
    written_ += bytes.size();
    return {};
}

Status Writer::pad(std::uint64_t size) {
    static constexpr Block zeros{};
    return put(std::as_bytes(std::span(zeros)).first(padding_for(size)));
}

// The size is taken from the data, whatever the caller put in the fields. The header is encoded
// before anything is written, so a name that is too long leaves the output untouched.
Status Writer::add(HeaderFields fields, std::span<const std::byte> data) {
    fields.size = data.size();
    auto header = encode_header(fields);
    if (!header) {
        return fail(header.error());
    }
    if (auto ok = put(std::as_bytes(std::span(*header))); !ok) {
        return ok;
    }
    if (auto ok = put(data); !ok) {
        return ok;
    }
    return pad(data.size());
}

// The header goes out first, so fields.size must be right beforehand. A source that ends early
// fails the call with the header already written; one that has more is not asked for it.
Status Writer::add(const HeaderFields& fields, const Source& source) {
    auto header = encode_header(fields);
    if (!header) {
        return fail(header.error());
    }
    if (auto ok = put(std::as_bytes(std::span(*header))); !ok) {
        return ok;
    }
    std::array<std::byte, 64 * 1024> buffer;
    std::uint64_t left = fields.size;
    while (left > 0) {
        // Asking for no more than is left keeps the data within the recorded size: 100000 bytes
        // are requested as 65536 and then 34464 if the source fills each request. Shorter reads
        // simply take more rounds.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto got = source(std::span(buffer).first(want));
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            return fail("Archive entry " + fields.name + " ended before its recorded size");
        }
        if (auto ok = put(std::span(buffer).first(*got)); !ok) {
            return ok;
        }
        left -= *got;
    }
    return pad(fields.size);
}

// Two zero blocks mark the end of the archive. Reader::next stops at the first, so entries added
// afterwards would not be found.
Status Writer::finish() {
    static constexpr std::array<std::byte, 2 * kBlockSize> zeros{};
    return put(zeros);
}

// Fills the whole buffer over as many source calls as it takes, and treats an early end as
// truncation. It leaves remaining_ alone; callers keep that count themselves.
Status Reader::fill(std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto got = source_(buffer);
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            return fail(truncated());
        }
        buffer = buffer.subspan(*got);
    }
    return {};
}

// Reads and discards, as the source offers no seeking; a cut-off archive is therefore noticed even
// in data nobody wanted.
Status Reader::skip(std::uint64_t count) {
    std::array<std::byte, 8192> scratch;
    while (count > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
        if (auto ok = fill(std::span(scratch).first(step)); !ok) {
            return ok;
        }
        count -= step;
    }
    return {};
}

Result<Block> Reader::header_block() {
    Block block;
    if (auto ok = fill(std::as_writable_bytes(std::span(block))); !ok) {
        return fail(ok.error());
    }
    return block;
}

Result<std::optional<Entry>> Reader::next() {
    if (ended_) {
        return std::optional<Entry>{};
    }
    // One after the other: their sum may not fit in 64 bits.
    if (auto ok = skip(remaining_); !ok) {
        return fail(ok.error());
    }
    if (auto ok = skip(padding_); !ok) {
        return fail(ok.error());
    }
    // Cleared before the next header is parsed, so if that header is refused, read() gives 0 bytes
    // instead of data from a stale entry.
    remaining_ = 0;
    padding_ = 0;

    // Lives across rounds of the loop: an 'L' record fills it and the following header uses it up.
    // A second 'L' record before that is malformed.
    std::optional<std::string> long_name;
    for (;;) {
        auto block = header_block();
        if (!block) {
            return fail(block.error());
        }
        if (all_zero(*block)) {
            // The end-of-archive marker; whatever follows is not read.
            ended_ = true;
            return std::optional<Entry>{};
        }
        auto gnu = check_header(*block);
        if (!gnu) {
            return fail(gnu.error());
        }
        auto size = get_number(*block, kSizeOffset, kSizeLength);
        if (!size) {
            return fail(size.error());
        }
        const char type = static_cast<char>((*block)[kTypeOffset]);

        if (*gnu && type == 'L') {
            // A GNU long name for the entry that follows.
            if (long_name || *size > kMaxLongName) {
                return fail(malformed());
            }
            // The size comes from the archive, so it is checked against kMaxLongName before this
            // memory is allocated.
            std::string data(static_cast<std::size_t>(*size), '\0');
            if (auto ok = fill(std::as_writable_bytes(std::span(data))); !ok) {
                return fail(ok.error());
            }
            if (auto ok = skip(padding_for(*size)); !ok) {
                return fail(ok.error());
            }
            // The record usually stores a closing NUL, which is counted in its size and must not
            // become part of the name.
            data.resize(strnlen(data.data(), data.size()));
            long_name = std::move(data);
            continue;
        }

        Entry entry;
        entry.type = type;
        entry.size = *size;
        if (long_name) {
            entry.name = std::move(*long_name);
        } else {
            entry.name = field_text(*block, kNameOffset, kNameLength);
            // Ustar splits a long path over two fields: prefix "a/b" and name "c.txt" give
            // "a/b/c.txt". GNU headers use those bytes for other data, so they are not read as a
            // prefix there.
            if (!*gnu) {
                const std::string prefix = field_text(*block, kPrefixOffset, kPrefixLength);
                if (!prefix.empty()) {
                    entry.name = prefix + "/" + entry.name;
                }
            }
        }
        // Data and padding are counted apart so that read() stops at the last data byte: for size
        // 700 it gives out 700 bytes, and the next call of next() skips the other 324.
        remaining_ = *size;
        padding_ = padding_for(*size);
        return std::optional<Entry>(std::move(entry));
    }
}

// May give fewer bytes than asked, so callers repeat until it returns 0, which means the entry is
// used up, or that the buffer was empty. A source that ends while data is still due is an error,
// not a 0.
Result<std::size_t> Reader::read(std::span<std::byte> buffer) {
    if (remaining_ == 0 || buffer.empty()) {
        return std::size_t{0};
    }
    if (buffer.size() > remaining_) {
        buffer = buffer.first(static_cast<std::size_t>(remaining_));
    }
    auto got = source_(buffer);
    if (!got) {
        return fail(got.error());
    }
    if (*got == 0) {
        return fail(truncated());
    }
    remaining_ -= *got;
    return *got;
}

}  // namespace kestrove::tar
