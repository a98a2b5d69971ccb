/*
 * Runs compress and decompress against real files in a temporary directory and checks that the
 * bytes survive, that failures surface with the right message, and that limits hold. Two helpers
 * carry most of the work: one opens a target and compresses into it, the other collects the
 * decompressed pieces into a string while checking their size and the returned count. Frame
 * headers are read back through zstd's own functions, so they are not judged by the code under
 * test alone. System call failures come from a FaultySystem, put in place by a ScopedSystem for
 * just the calls that should meet it.
 */
#include "core/compression.hpp"

#include <fcntl.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::compression {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Deterministic noise that compresses badly: the same size gives the same bytes, so a test can
// call it again for the expected value. Unsigned arithmetic wraps, which is well defined. The top
// byte is taken because the low bits of such a generator repeat after short cycles. The first step
// gives x = 1015568748, and shifted right by 24 that is 60, the character '<'.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    unsigned x = 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The target is opened before the source is looked at, so even a failed call leaves it created or
// emptied. O_TRUNC lets tests reuse one target: without it, a shorter frame would keep the tail of
// a longer one behind it.
Status compress_to(const fs::path& source, const fs::path& target, int level) {
    auto out = os::open_file(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) return fail(os::to_error(out.error()));
    return compress(source, *out, level);
}

// On failure the pieces gathered so far are dropped and only the error is returned. Reaching the
// limit is a success with shorter output.
Result<std::string> decompress_all(const fs::path& blob, std::uint64_t limit) {
    std::string out;
    auto n = decompress(blob, limit, [&](std::span<const std::byte> piece) -> Status {
        // EXPECT rather than ASSERT, since a fatal assertion returns void and would not compile in
        // a function that returns a value.
        EXPECT_LE(piece.size(), 8192u);
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    });
    if (!n) return fail(n.error());
    EXPECT_EQ(*n, out.size());
    return out;
}

TEST(Compression, RoundTripsContentOfEverySize) {
    TempDir dir;
    // One byte below, at and above the 8192-byte piece size, plus 100000, which is twelve full
    // pieces and 1696 bytes. Size 0 must still produce a frame, as a file without one is refused.
    for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 100000u}) {
        for (int level : {1, 3, 19}) {
            SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
            const std::string content = pattern(size);
            write_file(dir / "in", content);
            ASSERT_TRUE(compress_to(dir / "in", dir / "out.zst", level));
            auto back = decompress_all(dir / "out.zst", UINT64_MAX);
            ASSERT_TRUE(back) << back.error().user_text();
            EXPECT_EQ(*back, content);
        }
    }
}

// Compressible content whose frame ends exactly on an output buffer boundary
// was once taken for an incomplete frame; every kind of content at every
// boundary size must come back whole.
TEST(Compression, RoundTripsRealContentAtBufferBoundaries) {
    TempDir dir;
    for (const auto& c : testing::content_table(/*large=*/true)) {
        SCOPED_TRACE(c.name());
        const std::string content = testing::make_content(c.kind, c.size);
        write_file(dir / "in", content);
        ASSERT_TRUE(compress_to(dir / "in", dir / "out.zst", 3));
        auto back = decompress_all(dir / "out.zst", UINT64_MAX);
        ASSERT_TRUE(back) << back.error().user_text();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents in full.
        EXPECT_TRUE(*back == content) << "content differs";
        // A limit of exactly the size still reads the whole frame.
        auto limited = decompress_all(dir / "out.zst", c.size);
        ASSERT_TRUE(limited) << limited.error().user_text();
        EXPECT_EQ(limited->size(), c.size);
    }
}

// Given the file's size, the compressor records it in the frame; a source
// of another length is refused rather than stored under a wrong size.
TEST(Compression, AGivenSizeIsRecordedAndHeldTo) {
    TempDir dir;
    const std::string content = testing::make_content(testing::ContentKind::half_random, 2 * 8192 + 1);
    write_file(dir / "in", content);
    // The source stays the same on each call; only the size claimed for it changes.
    auto compress_sized = [&](std::uint64_t size) -> Status {
        auto out = os::open_file(dir / "out.zst", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!out) return fail(os::to_error(out.error()));
        return compress(dir / "in", *out, 3, size, Flush::start_writeback);
    };
    ASSERT_TRUE(compress_sized(content.size()));
    const std::string frame = read_file(dir / "out.zst");
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), content.size());
    // The frame spans the whole file, so nothing follows it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    auto back = decompress_all(dir / "out.zst", UINT64_MAX);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == content);

    struct Case {
        std::uint64_t size;
        const char* message;
    };
    // The source holds 16385 bytes. Claims of 16384 and 0 are too small, so it seems to have
    // grown; 16386 and 24576 are too large, so it seems to have shrunk. Zero counts as a real
    // claim here, not as an unknown size.
    for (const Case& c : {Case{content.size() - 1, kSourceGrew}, Case{0, kSourceGrew},
                          Case{content.size() + 1, kSourceShrank}, Case{3 * 8192, kSourceShrank}}) {
        SCOPED_TRACE(c.size);
        auto done = compress_sized(c.size);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
    }
}

// One context per thread serves every call: what a failed or different
// call leaves behind never reaches the next frame.
TEST(Compression, ContextsCarryNothingFromOneCallToTheNext) {
    TempDir dir;
    const std::string text = testing::make_content(testing::ContentKind::text, 8 * 8192);
    const std::string zeros = testing::make_content(testing::ContentKind::zeros, 16 * 8192);
    write_file(dir / "text", text);
    write_file(dir / "zeros", zeros);
    {
        // Fails half-way through a frame.
        os::FaultySystem faults;
        faults.fail(os::Op::write, 1, ENOSPC, "broken.zst");
        // Declared after the faults it uses, so it is destroyed first; the block ends before the
        // next compression, which must succeed.
        os::ScopedSystem use(faults);
        ASSERT_FALSE(compress_to(dir / "text", dir / "broken.zst", 19));
    }
    ASSERT_TRUE(compress_to(dir / "zeros", dir / "zeros.zst", 1));
    // A large file at a high level grows the context past what a thread
    // keeps; the next call gets a fresh one.
    const std::string big = testing::make_content(testing::ContentKind::zeros, 24u << 20);
    write_file(dir / "big", big);
    ASSERT_TRUE(compress_to(dir / "big", dir / "big.zst", 19));
    ASSERT_TRUE(compress_to(dir / "text", dir / "text.zst", 3));
    // No size was given this time: the frame records none.
    const std::string frame = read_file(dir / "text.zst");
    // Unknown is a distinct value from a recorded size of 0. A size left over from an earlier call
    // would show up here.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

    // A decompression abandoned in the middle, then whole ones.
    auto partial = decompress_all(dir / "text.zst", 100);
    // Stopping after 100 of 65536 bytes is a success, yet it leaves the frame unfinished. The
    // garbage that follows adds a failed call before the whole frames are read.
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->size(), 100u);
    write_file(dir / "garbage.zst", "not a frame at all");
    EXPECT_FALSE(decompress_all(dir / "garbage.zst", UINT64_MAX));
    auto back_zeros = decompress_all(dir / "zeros.zst", UINT64_MAX);
    auto back_text = decompress_all(dir / "text.zst", UINT64_MAX);
    ASSERT_TRUE(back_zeros && back_text);
    EXPECT_TRUE(*back_zeros == zeros);
    EXPECT_TRUE(*back_text == text);
    auto back_big = decompress_all(dir / "big.zst", UINT64_MAX);
    ASSERT_TRUE(back_big);
    EXPECT_TRUE(*back_big == big);
}

TEST(Compression, DecompressionStopsAtTheLimit) {
    TempDir dir;
    write_file(dir / "in", pattern(50000));
    ASSERT_TRUE(compress_to(dir / "in", dir / "out.zst", 3));
    // A limit of 8193 needs a second piece for its last byte. 49999 cuts off one byte, while 50001
    // yields just the 50000 there are.
    for (std::uint64_t limit : {0ull, 1ull, 8193ull, 49999ull, 50000ull, 50001ull}) {
        auto back = decompress_all(dir / "out.zst", limit);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), std::min<std::uint64_t>(limit, 50000));
    }
}

// An empty file differs from a compressed empty file: the latter holds a frame and decompresses to
// nothing without error.
TEST(Compression, AFileWithoutAFrameIsNoStream) {
    TempDir dir;
    write_file(dir / "empty.zst", "");
    auto back = decompress_all(dir / "empty.zst", UINT64_MAX);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "Incomplete zstd frame");
    // Asking for nothing reads nothing, whatever the file holds.
    auto nothing = decompress_all(dir / "empty.zst", 0);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, "");
}

// Decompression goes on after the first frame ends while input remains, and the returned count
// covers both frames: 11 + 11 = 22 bytes.
TEST(Compression, ReadsConcatenatedFrames) {
    TempDir dir;
    write_file(dir / "a", "first part ");
    write_file(dir / "b", "second part");
    ASSERT_TRUE(compress_to(dir / "a", dir / "a.zst", 3));
    ASSERT_TRUE(compress_to(dir / "b", dir / "b.zst", 3));
    write_file(dir / "ab.zst", read_file(dir / "a.zst") + read_file(dir / "b.zst"));
    auto back = decompress_all(dir / "ab.zst", UINT64_MAX);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "first part second part");
}

TEST(Compression, FailuresCarryTheirCause) {
    TempDir dir;
    write_file(dir / "in", pattern(100000));
    // Takes the expected wording from the standard library, so the test does not depend on one
    // platform's error texts.
    const auto text = [](int e) { return std::error_code(e, std::generic_category()).message(); };
    struct Case {
        const char* name;
        os::Op op;
        int error;
        std::string message;
    };
    // An error of 0 on write stands for a write that takes no bytes; it must end in an error, not
    // an endless retry. The sync case shows that compress flushes by default, since compress_to
    // passes no flush mode.
    const Case cases[] = {
        {"write fails", os::Op::write, ENOSPC, text(ENOSPC)},
        {"writer accepts nothing", os::Op::write, 0, "writer will not accept any more data"},
        {"flush fails", os::Op::sync, EIO, text(EIO)},
        {"read fails", os::Op::read, EIO, text(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new system per case, so no fault is left over for the next. The input was written
        // earlier, out of reach of the faults.
        os::FaultySystem faults;
        faults.fail(c.op, 1, c.error);
        os::ScopedSystem use(faults);
        auto done = compress_to(dir / "in", dir / "out.zst", 3);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
    }
    // Interrupted reads and writes are retried.
    os::FaultySystem faults;
    faults.fail(os::Op::read, 1, EINTR);
    faults.fail(os::Op::write, 1, EINTR);
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(compress_to(dir / "in", dir / "out.zst", 3));
    }
    auto back = decompress_all(dir / "out.zst", UINT64_MAX);
    ASSERT_TRUE(back);
    // Equal content shows that the retries neither lost nor repeated any bytes.
    EXPECT_EQ(*back, pattern(100000));

    auto missing = compress_to(dir / "absent", dir / "out.zst", 3);
    ASSERT_FALSE(missing);
    // Searches for the text instead of comparing the whole message, which may say more than the
    // system error.
    EXPECT_NE(missing.error().message().find(text(ENOENT)), std::string::npos);
}

}  // namespace
}  // namespace kestrove::compression
