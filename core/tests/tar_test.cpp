#include "core/tar.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrove::tar {
namespace {

std::string bytes_of(const Block& block) { return std::string(reinterpret_cast<const char*>(block.data()), block.size()); }

// Header fields with the given name, type and size, the rest zero.
HeaderFields fields(std::string name, char type = '0', std::uint64_t size = 0) {
    HeaderFields f;
    f.name = std::move(name);
    f.type = type;
    f.size = size;
    return f;
}

std::span<const std::byte> as_span(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// The whole stream of a writer, kept in memory.
struct MemoryTar {
    std::string bytes;
    Writer writer{[this](std::span<const std::byte> data) -> Status {
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }};
};

// A reader over a string.
Reader reader_of(const std::string& bytes, std::size_t* offset) {
    return Reader([&bytes, offset](std::span<std::byte> buffer) -> Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), bytes.size() - *offset);
        std::memcpy(buffer.data(), bytes.data() + *offset, n);
        *offset += n;
        return n;
    });
}

// Sets the header's checksum field from its other bytes.
std::string rechecksummed(std::string h) {
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) {
        sum += c;
    }
    char digits[9];
    std::snprintf(digits, sizeof digits, "%07o", sum);
    h.replace(148, 8, std::string(digits, 7) + std::string(1, '\0'));
    return h;
}

// The expected header, built field by field the way the archive format
// describes it, independently of the writer.
std::string expected_header(const std::string& name, const std::string& mode, const std::string& uid,
                            const std::string& gid, const std::string& size, const std::string& mtime,
                            char type) {
    std::string h(512, '\0');
    auto put = [&h](std::size_t offset, const std::string& value) { h.replace(offset, value.size(), value); };
    put(0, name);
    put(100, mode);
    put(108, uid);
    put(116, gid);
    put(124, size);
    put(136, mtime);
    h[156] = type;
    put(257, std::string("ustar ", 6));
    put(263, std::string(" \0", 2));
    return rechecksummed(h);
}

TEST(TarHeader, ManifestAndBlobHeadersHaveTheExactBytes) {
    HeaderFields manifest{.name = "manifest.json", .mode = 0600, .uid = {}, .gid = {}, .size = 1234, .mtime = 0, .type = '\0'};
    auto m = encode_header(manifest);
    ASSERT_TRUE(m);
    EXPECT_EQ(bytes_of(*m), expected_header("manifest.json", std::string("0000600\0", 8), "", "",
                                            std::string("00000002322\0", 12), std::string("00000000000\0", 12), '\0'));

    const std::string blob_name = "blobs/" + std::string(64, 'a') + ".zst";
    HeaderFields blob{.name = blob_name, .mode = 0100600, .uid = 1000, .gid = 100, .size = 9, .mtime = 1700000000, .type = '0'};
    auto b = encode_header(blob);
    ASSERT_TRUE(b);
    EXPECT_EQ(bytes_of(*b), expected_header(blob_name, std::string("0100600\0", 8), std::string("0001750\0", 8),
                                            std::string("0000144\0", 8), std::string("00000000011\0", 12),
                                            std::string("14524770400\0", 12), '0'));
}

TEST(TarHeader, NumbersTooLargeForOctalUseBase256) {
    struct Case {
        std::uint64_t size;
        std::uint64_t uid;
        std::string size_field;
        std::string uid_field;
    };
    const std::vector<Case> cases = {
        {(std::uint64_t{1} << 33) - 1, (1u << 21) - 1, std::string("77777777777\0", 12), std::string("7777777\0", 8)},
        {std::uint64_t{1} << 33, 1u << 21, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12),
         std::string("\x80\0\0\0\0\x20\0\0", 8)},
    };
    for (const auto& c : cases) {
        auto h = encode_header({.name = "x", .mode = 0, .uid = c.uid, .gid = 0, .size = c.size, .mtime = 0, .type = '0'});
        ASSERT_TRUE(h);
        EXPECT_EQ(bytes_of(*h).substr(124, 12), c.size_field) << c.size;
        EXPECT_EQ(bytes_of(*h).substr(108, 8), c.uid_field) << c.uid;
    }
    // A time before 1970 is a negative base-256 number.
    auto h = encode_header({.name = "x", .mode = 0, .uid = 0, .gid = 0, .size = 0, .mtime = -1, .type = '0'});
    ASSERT_TRUE(h);
    EXPECT_EQ(bytes_of(*h).substr(136, 12), std::string(12, '\xff'));
}

TEST(TarHeader, NamesOfHundredBytesAreRefused) {
    EXPECT_TRUE(encode_header(fields(std::string(99, 'n'))));
    EXPECT_FALSE(encode_header(fields(std::string(100, 'n'))));
}

TEST(TarWriter, PadsEntriesAndEndsWithTwoZeroBlocks) {
    MemoryTar tar;
    ASSERT_TRUE(tar.writer.add(fields("a"), as_span("hello")));
    const std::string big(513, 'b');
    std::size_t offset = 0;
    ASSERT_TRUE(tar.writer.add(fields("b", '0', big.size()),
                               [&](std::span<std::byte> buffer) -> Result<std::size_t> {
                                   const std::size_t n = std::min(buffer.size(), big.size() - offset);
                                   std::memcpy(buffer.data(), big.data() + offset, n);
                                   offset += n;
                                   return n;
                               }));
    ASSERT_TRUE(tar.writer.finish());
    ASSERT_EQ(tar.bytes.size(), 512u + 512u + 512u + 1024u + 1024u);
    EXPECT_EQ(tar.bytes.substr(512, 5), "hello");
    EXPECT_EQ(tar.bytes.substr(517, 507), std::string(507, '\0'));
    EXPECT_EQ(tar.bytes.substr(tar.bytes.size() - 1024), std::string(1024, '\0'));
    EXPECT_EQ(tar.writer.written(), tar.bytes.size());

    // A source that ends early fails the entry.
    MemoryTar short_tar;
    EXPECT_FALSE(short_tar.writer.add(fields("c", '0', 10),
                                      [](std::span<std::byte>) -> Result<std::size_t> { return 0; }));
}

TEST(TarReader, ReadsWhatTheWriterWrote) {
    MemoryTar tar;
    ASSERT_TRUE(tar.writer.add(fields("manifest.json", '\0'), as_span("{}")));
    ASSERT_TRUE(tar.writer.add(fields("skipped"), as_span(std::string(700, 's'))));
    ASSERT_TRUE(tar.writer.add(fields("dir/", '5'), as_span("")));
    ASSERT_TRUE(tar.writer.finish());
    tar.bytes += "anything after the end is not read";

    std::size_t offset = 0;
    Reader reader = reader_of(tar.bytes, &offset);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, "manifest.json");
    EXPECT_EQ((*first)->type, '\0');
    EXPECT_EQ((*first)->size, 2u);
    char data[8] = {};
    auto got = reader.read(std::as_writable_bytes(std::span(data)));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(data, *got), "{}");

    auto second = reader.next();  // its data is skipped unread
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->name, "skipped");
    auto third = reader.next();
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->type, '5');
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(offset, 512u * 7);  // the first zero block is the last one read
}

// A header block with the given name and type, its checksum right.
std::string raw_header(const std::string& name, char type, std::uint64_t size, bool gnu = true) {
    auto block = encode_header({.name = name, .mode = 0644, .uid = 0, .gid = 0, .size = size, .mtime = 0, .type = type});
    std::string h = bytes_of(*block);
    if (!gnu) {
        h.replace(257, 8, std::string("ustar\0" "00", 8));
        h = rechecksummed(h);
    }
    return h;
}

std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

TEST(TarReader, AppliesGnuLongNamesAndUstarPrefixes) {
    const std::string long_name = "blobs/" + std::string(150, 'x');
    std::string stream = raw_header("././@LongLink", 'L', long_name.size() + 1) + padded(long_name + '\0') +
                         raw_header("short", '0', 0);
    std::string prefixed = raw_header("name", '0', 0, false);
    prefixed.replace(345, 6, "prefix");
    stream += rechecksummed(prefixed) + std::string(1024, '\0');

    std::size_t offset = 0;
    Reader reader = reader_of(stream, &offset);
    auto first = reader.next();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().message());
    EXPECT_EQ((*first)->name, long_name);
    auto second = reader.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->name, "prefix/name");
}

TEST(TarReader, RefusesMalformedStreams) {
    const std::string entry = raw_header("a", '0', 5) + padded("hello");
    std::string bad_checksum = entry;
    bad_checksum[0] = 'b';
    std::string bad_magic = raw_header("a", '0', 0);
    bad_magic.replace(257, 8, std::string(8, '\0'));
    bad_magic = rechecksummed(bad_magic);
    std::string bad_size = raw_header("a", '0', 0);
    bad_size.replace(124, 12, std::string(12, '\xff'));  // a negative base-256 size
    bad_size = rechecksummed(bad_size);
    const std::string long_link = raw_header("././@LongLink", 'L', 2) + padded("n");
    struct Case {
        const char* what;
        std::string stream;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty input", "", "Archive is truncated"},
        {"header cut short", entry.substr(0, 100), "Archive is truncated"},
        {"data cut short", entry.substr(0, 514), "Archive is truncated"},
        {"no end-of-archive block", entry, "Archive is truncated"},
        {"checksum mismatch", bad_checksum + std::string(1024, '\0'), "Archive header checksum mismatch"},
        {"unknown magic", bad_magic + std::string(1024, '\0'), "Malformed archive header"},
        {"negative size", bad_size + std::string(1024, '\0'), "Malformed archive header"},
        {"two long names in a row", long_link + long_link + raw_header("a", '0', 0), "Malformed archive header"},
        {"long name too long", raw_header("././@LongLink", 'L', 5000), "Malformed archive header"},
    };
    for (const auto& c : cases) {
        std::size_t offset = 0;
        Reader reader = reader_of(c.stream, &offset);
        Result<std::optional<Entry>> entry_read;
        std::string failure;
        for (int i = 0; i < 10 && failure.empty(); ++i) {
            entry_read = reader.next();
            if (!entry_read) {
                failure = entry_read.error().message();
            } else if (!*entry_read) {
                break;
            } else {
                std::array<std::byte, 4096> buffer;
                for (;;) {
                    auto got = reader.read(buffer);
                    if (!got) {
                        failure = got.error().message();
                        break;
                    }
                    if (*got == 0) {
                        break;
                    }
                }
            }
        }
        EXPECT_EQ(failure, c.message) << c.what;
    }
}

TEST(TarReader, SkipsTheLongestEntryWithoutWrappingAround) {
    // An entry of 2^64 - 1 bytes whose data seems to hold another entry:
    // skipping it unread reaches the end of the input, never that entry.
    const std::string stream =
        raw_header("a", '0', UINT64_MAX) + raw_header("hidden", '0', 0) + std::string(1024, '\0');
    std::size_t offset = 0;
    Reader reader = reader_of(stream, &offset);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size, UINT64_MAX);
    auto second = reader.next();
    ASSERT_FALSE(second) << (*second ? (*second)->name : "(end)");
    EXPECT_EQ(second.error().message(), "Archive is truncated");
}

}  // namespace
}  // namespace kestrove::tar
