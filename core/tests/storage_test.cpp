/*
 * Checks a store that keeps save files as zstd-compressed blobs named by their BLAKE3 hash,
 * working on real files in temporary folders. The usual path is to hash a source, store it under
 * that hash, then verify the blob or read it back; tests of damage change the file on disk between
 * those steps. Operating system failures are planned on a fault-injecting system, which takes
 * effect while a scoped guard lives. Results are therefore often examined after that block has
 * closed, with real calls again. The remaining tests cover temporary names, the check of relative
 * paths and the adding up of disk usage.
 */
#include "core/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/compression.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kEmptyHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
// Several tests write the shard folder as the literal "64", the first two digits of this hash, so
// replacing it means changing those paths too.
const std::string kAbcHash = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// Output of a shell command, or "<failed>".
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<failed>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // In a pipeline the shell reports the status of the last command. A zstd that fails ahead of
    // b3sum therefore shows up as a different digest, not as "<failed>".
    if (pclose(pipe) != 0) return "<failed>";
    return out;
}

// Some content that does not compress to nothing: a repeating but uneven
// byte pattern.
std::string sample(size_t size, unsigned seed = 7) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        // The same size and seed give the same bytes on each run, and unsigned arithmetic may wrap
        // freely. The bytes range from 40 to 79, '(' to 'O' in ASCII, so the text holds no NUL.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) % 40 + 40);
    }
    return s;
}

// Writes `content` zstd-compressed to `path`.
void write_blob(const fs::path& path, std::string_view content) {
    // The plain copy lives in a folder of its own, so a listing of the blob's folder shows nothing
    // but the blob.
    TempDir scratch;
    write_file(scratch / "plain", content);
    fs::create_directories(path.parent_path());
    auto out = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT leaves just this helper, not the test that called it; the caller goes on and
    // fails at its next check.
    ASSERT_TRUE(out);
    ASSERT_TRUE(compression::compress(scratch / "plain", *out, 3));
}

// Sorted, since directory iteration has no fixed order. A folder that does not exist gives an
// empty list instead of an exception, so a check for "no files" also holds when the folder was
// never made.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StorageHash, HashFileGivesBlake3InLowerCaseHex) {
    TempDir dir;
    struct Case {
        std::string content;
        std::string hash;
    };
    // 200000 bytes are three full 64 KiB pieces and 3392 bytes more, so the digest has to carry
    // over from read to read and end on a partial one.
    const Case cases[] = {
        {"", kEmptyHash},
        {"abc", kAbcHash},
        // Longer than one 64 KiB read.
        {std::string(200000, 'k'), "7149029c7e8b09d3193a9ed8526a96536ea63c0bf1638c7aea56cdec25cc659f"},
    };
    for (const auto& c : cases) {
        write_file(dir / "f", c.content);
        auto hash = hash_file(dir / "f");
        ASSERT_TRUE(hash) << hash.error().user_text();
        EXPECT_EQ(*hash, c.hash);
    }
}

TEST(StorageHash, HashFileErrors) {
    TempDir dir;
    auto missing = hash_file(dir / "missing.sav");
    ASSERT_FALSE(missing);
    // The outer error names the file and its cause carries the system's text. The read failures
    // below have no such wrapping.
    EXPECT_EQ(missing.error().message(), "Cannot read " + (dir / "missing.sav").string());
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(missing.error().cause()->message(), std::make_error_code(std::errc::no_such_file_or_directory).message());

    // A read error, an interrupted read included, is returned as it is.
    write_file(dir / "f", "data");
    for (int error : {EIO, EINTR}) {
        os::FaultySystem faults;
        // The second argument picks the matching call that fails: 1 is the first. Later tests pass
        // 0, which fails each matching call.
        faults.fail(os::Op::read, 1, error);
        os::ScopedSystem use(faults);
        auto failed = hash_file(dir / "f");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), std::error_code(error, std::generic_category()).message());
        EXPECT_EQ(failed.error().cause(), nullptr);
    }
}

TEST(StorageBlobPath, ChecksTheHash) {
    const fs::path data = "/data";
    auto ok = blob_path(data, kAbcHash);
    ASSERT_TRUE(ok);
    // The layout is blobs, then the first two digits, then the full hash with ".zst".
    EXPECT_EQ(*ok, fs::path("/data/blobs/64") / (kAbcHash + ".zst"));

    // One digit short, one too many, upper-case digits, a letter beyond f, nothing at all, and
    // steps to parent folders. The hash becomes part of a path, so without the check the last one
    // could lead out of the data folder.
    const std::string bad[] = {
        kAbcHash.substr(0, 63),
        kAbcHash + "0",
        "6437B3AC38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
        "g437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
        "",
        "../../../../../../../../../../../../../../../../../../../../etc/x",
    };
    for (const auto& hash : bad) {
        auto refused = blob_path(data, hash);
        ASSERT_FALSE(refused) << hash;
        EXPECT_EQ(refused.error().message(), "Invalid content hash");
    }
}

TEST(StorageStore, WritesABlobThatStandardToolsRead) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    for (const std::string& content : {sample(100000), std::string()}) {
        write_file(dir / "save.sav", content);
        auto hash = hash_file(dir / "save.sav");
        ASSERT_TRUE(hash);
        ASSERT_TRUE(store(data, dir / "save.sav", *hash, content.size(), 3));

        // Spelled out by hand instead of calling blob_path, so that the layout on disk is checked
        // independently.
        const fs::path blob = data / "blobs" / hash->substr(0, 2) / (*hash + ".zst");
        ASSERT_TRUE(fs::is_regular_file(blob));
        EXPECT_EQ(fs::status(blob).permissions(), fs::perms(0600));
        // Needs the zstd and b3sum programs on the PATH. b3sum ends its line with a newline, hence
        // the one added to the expected hash.
        EXPECT_EQ(run("zstd -q -d -c '" + blob.string() + "' | b3sum --no-names"), *hash + "\n");
        // A single name means that no temporary file was left beside the blob.
        EXPECT_EQ(names_in(blob.parent_path()), std::vector<std::string>{blob.filename().string()});

        // One frame, without the optional content checksum.
        const std::string bytes = read_file(blob);
        ASSERT_GT(bytes.size(), 5u);
        EXPECT_EQ(bytes.substr(0, 4), "\x28\xb5\x2f\xfd");  // zstd frame magic
        EXPECT_EQ(static_cast<unsigned char>(bytes[4]) & 0x04, 0);  // Content_Checksum_flag
        // The first frame is as long as the whole file, so nothing follows it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), bytes.size());
        EXPECT_TRUE(verify(data, *hash, content.size()));
    }
}

TEST(StorageStore, SameContentTwiceKeepsOneBlobAndOnlyVerifies) {
    TempDir dir;
    const std::string content = sample(5000);
    write_file(dir / "game1" / "a.sav", content);
    write_file(dir / "game2" / "b.sav", content);
    auto hash = hash_file(dir / "game1" / "a.sav");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(store(dir.path(), dir / "game1" / "a.sav", *hash, content.size(), 3));
    auto blob = blob_path(dir.path(), *hash);
    const auto written = fs::last_write_time(*blob);

    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        // The source path and the level differ from the first call. Neither matters once a sound
        // blob with this hash exists.
        ASSERT_TRUE(store(dir.path(), dir / "game2" / "b.sav", *hash, content.size(), 19));
    }
    // Both are ways to put a file under its final name; neither may be used when the blob is
    // already there.
    EXPECT_EQ(faults.calls(os::Op::rename_exclusive) + faults.calls(os::Op::link), 0);
    EXPECT_EQ(faults.calls(os::Op::write), 0);
    // A time stamp alone could miss a quick rewrite; the call counts above cover that case.
    EXPECT_EQ(fs::last_write_time(*blob), written);
    EXPECT_EQ(names_in(blob->parent_path()).size(), 1u);
}

// Every kind of real content at every buffer boundary is stored, passes
// verification and reads back byte for byte.
TEST(StorageStore, StoresVerifiesAndReadsBackRealContentAtBufferBoundaries) {
    TempDir dir;
    // Not created here, so the first store has to make this folder as well as the ones below it.
    const fs::path data = dir / "data";
    for (const auto& c : testing::content_table(/*large=*/true)) {
        SCOPED_TRACE(c.name());
        const std::string content = testing::make_content(c.kind, c.size);
        const fs::path source = dir / (c.name() + ".sav");
        write_file(source, content);
        auto hash = hash_file(source);
        ASSERT_TRUE(hash);
        auto stored = store(data, source, *hash, c.size, 3);
        ASSERT_TRUE(stored) << stored.error().user_text();
        auto verified = verify(data, *hash, c.size);
        EXPECT_TRUE(verified) << verified.error().user_text();
        std::string back;
        // UINT64_MAX lifts the limit on the output size. The sink is called piece by piece and
        // returns an empty Status to let the decompression go on.
        auto n = compression::decompress(*blob_path(data, *hash), UINT64_MAX, [&](std::span<const std::byte> piece) {
            back.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return Status{};
        });
        ASSERT_TRUE(n) << n.error().user_text();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents in full, which
        // can be large.
        EXPECT_TRUE(back == content) << "content differs";
        // Storing it again only verifies the blob it finds.
        EXPECT_TRUE(store(data, source, *hash, c.size, 3));
    }
}

// A blob damaged on disk is moved aside, kept as it was, and the content is
// stored anew; the store never leaves a blob that fails verification in
// the way of later captures.
TEST(StorageStore, ADamagedBlobIsKeptAsideAndReplaced) {
    const std::string content = testing::make_content(testing::ContentKind::text, 3 * 8192);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
    };
    // The damage takes different forms: bytes that are no zstd frame, a valid frame whose content
    // has another hash, a frame cut in half, and a file with no frame at all.
    const Case cases[] = {
        {"overwritten by garbage", [](const fs::path& blob) { write_file(blob, sample(5000, 3)); }},
        {"other content", [](const fs::path& blob) { write_blob(blob, "a different save"); }},
        {"truncated", [](const fs::path& blob) { fs::resize_file(blob, fs::file_size(blob) / 2); }},
        {"empty", [](const fs::path& blob) { fs::resize_file(blob, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir / "data";
        write_file(dir / "save", content);
        const std::string hash = *hash_file(dir / "save");
        ASSERT_TRUE(store(data, dir / "save", hash, content.size(), 3));
        const fs::path blob = *blob_path(data, hash);
        c.damage(blob);
        // Read before the second store, because the bytes must later be found unchanged under
        // another name.
        const std::string damaged = read_file(blob);
        // Makes sure the damage is one that verify notices; otherwise the next store would have
        // nothing to replace.
        ASSERT_FALSE(verify(data, hash, content.size()));

        auto stored = store(data, dir / "save", hash, content.size(), 3);
        ASSERT_TRUE(stored) << stored.error().user_text();
        EXPECT_TRUE(verify(data, hash, content.size()));

        // The damaged file sits beside the blob under a name that is neither
        // a blob's nor a temporary file's, with its bytes untouched.
        const auto names = names_in(blob.parent_path());
        ASSERT_EQ(names.size(), 2u);
        // Which of the two sorted names comes first depends on the prefix, so the blob is told
        // apart by its name, not its position.
        const std::string aside = names[0] == hash + ".zst" ? names[1] : names[0];
        EXPECT_TRUE(aside.starts_with(damaged_prefix(hash))) << aside;
        // Six characters follow the prefix; they let several damaged copies of one blob lie side
        // by side.
        EXPECT_EQ(aside.size(), damaged_prefix(hash).size() + 6);
        EXPECT_EQ(aside.find('.'), std::string::npos) << aside;
        EXPECT_EQ(read_file(blob.parent_path() / aside), damaged);

        // Damaged once more: a second file aside, the first one kept.
        c.damage(blob);
        ASSERT_TRUE(store(data, dir / "save", hash, content.size(), 3));
        // The new blob and the two copies moved aside.
        EXPECT_EQ(names_in(blob.parent_path()).size(), 3u);
        EXPECT_TRUE(verify(data, hash, content.size()));
    }
}

TEST(StorageStore, ADamagedBlobStaysWhenItsReplacementCannotBeMade) {
    TempDir dir;
    const fs::path data = dir / "data";
    write_file(dir / "save", "abc");
    ASSERT_TRUE(store(data, dir / "save", kAbcHash, 3, 3));
    const fs::path blob = *blob_path(data, kAbcHash);
    write_file(blob, "garbage");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        os::Op op;     // a failing call, or `list_dir` for none
        int error;
    };
    // The cases share one folder and run in order. Each rewrites the source, so "abd" or "abcd"
    // from an earlier case does not leak into a later one, and each relies on the one before
    // having left "garbage" in place.
    const Case cases[] = {
        {"source changed since it was hashed", [&] { write_file(dir / "save", "abd"); }, os::Op::list_dir, 0},
        {"source grew since it was hashed", [&] { write_file(dir / "save", "abcd"); }, os::Op::list_dir, 0},
        {"flush of the replacement fails", [&] { write_file(dir / "save", "abc"); }, os::Op::sync, EIO},
        {"moving aside fails", [&] { write_file(dir / "save", "abc"); }, os::Op::rename_exclusive, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        os::FaultySystem faults;
        // Error 0 marks the cases without a planned fault, where the changed source alone makes
        // the store fail; their `list_dir` is a mere filler.
        if (c.error != 0) faults.fail(c.op, 1, c.error);
        {
            os::ScopedSystem use(faults);
            EXPECT_FALSE(store(data, dir / "save", kAbcHash, 3, 3));
        }
        // A failed store leaves the folder as it found it: the damaged file still under its own
        // name, with no copy aside and no half-made replacement.
        EXPECT_EQ(read_file(blob), "garbage");
        EXPECT_EQ(names_in(blob.parent_path()), std::vector<std::string>{kAbcHash + ".zst"});
    }
}

TEST(StorageStore, RefusesASourceThatChangedSinceItWasHashed) {
    struct Case {
        std::string now;  // the source's content at store time; hashed was "abc"
        std::string message;
    };
    // The recorded size is 3. "abcd" goes past it and is reported as too long, while "abd" and
    // "ab" stay within it and fail on the comparison with the hash.
    const Case cases[] = {
        {"abd", "Integrity check failed for blob " + kAbcHash},
        {"abcd", "Blob exceeds recorded size"},
        {"ab", "Integrity check failed for blob " + kAbcHash},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "save", c.now);
        auto stored = store(dir.path(), dir / "save", kAbcHash, 3, 3);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(), c.message);
        EXPECT_FALSE(fs::exists(dir / "blobs" / "64" / (kAbcHash + ".zst")));
        EXPECT_TRUE(names_in(dir / "blobs" / "64").empty());
    }
}

TEST(StorageStore, OperatingSystemFailuresLeaveNoBlobAndNoTemporaryFile) {
    struct Case {
        const char* name;
        os::Op op;
        int error;
        std::string message;
    };
    const auto text = [](int e) { return std::error_code(e, std::generic_category()).message(); };
    // An error of 0 on write makes the call accept no bytes without failing, which must end in an
    // error and not in an endless retry. EEXIST at persist is a failure too, and is not taken to
    // mean that the content is already stored.
    const Case cases[] = {
        {"disk full while compressing", os::Op::write, ENOSPC, text(ENOSPC)},
        {"writer accepts nothing", os::Op::write, 0, "writer will not accept any more data"},
        {"flush fails", os::Op::sync, EIO, text(EIO)},
        {"name taken at persist", os::Op::rename_exclusive, EEXIST, text(EEXIST)},
        {"source unreadable", os::Op::read, EIO, text(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "src" / "save", "abc");
        os::FaultySystem faults;
        faults.fail(c.op, 1, c.error);
        {
            os::ScopedSystem use(faults);
            auto stored = store(dir / "data", dir / "src" / "save", kAbcHash, 3, 3);
            ASSERT_FALSE(stored);
            // Only the beginning is compared, so the message may carry more detail after it.
            EXPECT_EQ(stored.error().message().substr(0, c.message.size()), c.message);
        }
        EXPECT_TRUE(names_in(dir / "data" / "blobs" / "64").empty());
    }
}

TEST(StorageStore, FlushesTheNewNameAndNewFoldersToDisk) {
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    write_file(dir / "abc", "abc");
    write_file(dir / "other", "other");
    auto other_hash = hash_file(dir / "other");
    ASSERT_TRUE(other_hash);
    // A second blob in the same shard as the first.
    std::string same_shard;
    // About one hash in 256 starts with "64", so this takes a few hundred rounds on average. The
    // loop stops before writing again, which leaves the matching content in "probe" for the store
    // below.
    for (int i = 0; same_shard.empty(); ++i) {
        write_file(dir / "probe", std::to_string(i));
        auto h = hash_file(dir / "probe");
        if (h->substr(0, 2) == "64") same_shard = *h;
    }

    // Collects the flushed paths in order, starting at the first rename_exclusive. The flush of
    // the temporary file comes before that and is left out.
    auto syncs_after_persist = [](const os::FaultySystem& faults) {
        std::vector<std::string> synced;
        bool persisted = false;
        for (const auto& call : faults.history()) {
            if (call.op == os::Op::rename_exclusive) persisted = true;
            if (persisted && call.op == os::Op::sync) synced.push_back(call.path);
        }
        return synced;
    };

    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(store(data, dir / "abc", kAbcHash, 3, 3));
    }
    // A new name is durable only once the folder holding it is flushed. Here the blob is new in
    // "64", "64" is new in "blobs" and "blobs" is new in the data folder, so all three are
    // flushed, innermost first.
    EXPECT_EQ(syncs_after_persist(faults),
              (std::vector<std::string>{(data / "blobs" / "64").string(), (data / "blobs").string(), data.string()}));

    // Drops the recorded calls, so that the next list covers one store alone.
    faults.clear();
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(store(data, dir / "probe", same_shard, read_file(dir / "probe").size(), 3));
    }
    // The shard folder exists already, so the blob's name is the only new entry and one flush is
    // enough.
    EXPECT_EQ(syncs_after_persist(faults), (std::vector<std::string>{(data / "blobs" / "64").string()}));

    faults.clear();
    {
        os::ScopedSystem use(faults);
        ASSERT_TRUE(store(data, dir / "other", *other_hash, 5, 3));
    }
    // A new shard folder inside an existing "blobs": the flushes stop there and the data folder is
    // not touched. This holds because the hash of "other" does not start with "64".
    EXPECT_EQ(syncs_after_persist(faults), (std::vector<std::string>{(data / "blobs" / other_hash->substr(0, 2)).string(),
                                                                     (data / "blobs").string()}));

    // A folder flush that fails fails the store; the blob itself is sound.
    write_file(dir / "fourth", "fourth");
    auto fourth = hash_file(dir / "fourth");
    faults.clear();
    // The first matching flush is the temporary file's, the second the
    // shard folder's.
    faults.fail(os::Op::sync, 2, EIO, "blobs/" + fourth->substr(0, 2));
    {
        os::ScopedSystem use(faults);
        EXPECT_FALSE(store(data, dir / "fourth", *fourth, 6, 3));
    }
    // The blob had its final name before the folder flush failed, so it is complete and verifies.
    EXPECT_TRUE(verify(data, *fourth, 6));
    // The failure stands until the name is on the device: a retry is not
    // refused by the blob it left, and flushes the folder that holds it.
    faults.clear();
    {
        os::ScopedSystem use(faults);
        EXPECT_TRUE(store(data, dir / "fourth", *fourth, 6, 3));
    }
    // The retry finds a sound blob and renames nothing, so syncs_after_persist would return an
    // empty list. The whole history is searched instead.
    const auto retried = faults.history();
    EXPECT_TRUE(std::any_of(retried.begin(), retried.end(), [&](const os::FaultySystem::Call& call) {
        return call.op == os::Op::sync && call.path == (data / "blobs" / fourth->substr(0, 2)).string();
    }));
}

TEST(StorageVerify, ReportsLongShortCorruptAndForeignBlobs) {
    TempDir dir;
    const fs::path blob = dir / "blob.zst";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::uint64_t size;
        std::string message;  // empty: sound
    };
    // Each case writes or removes the same file, then checks it against kAbcHash. The content cut
    // short would not match that hash either, so its message also shows that an incomplete frame
    // is reported ahead of a wrong digest.
    const Case cases[] = {
        {"sound", [&] { write_blob(blob, "abc"); }, 3, ""},
        {"one byte longer than recorded", [&] { write_blob(blob, "abcd"); }, 3, "Blob exceeds recorded size"},
        {"one byte shorter than recorded", [&] { write_blob(blob, "ab"); }, 3,
         "Integrity check failed for blob " + kAbcHash},
        {"other content", [&] { write_blob(blob, "xyz"); }, 3, "Integrity check failed for blob " + kAbcHash},
        {"not zstd", [&] { write_file(blob, "just text"); }, 3, "Unknown frame descriptor"},
        {"cut short",
         [&] {
             write_blob(blob, sample(50000));
             fs::resize_file(blob, fs::file_size(blob) - 5);
         },
         50000, "Incomplete zstd frame"},
        {"missing", [&] { fs::remove(blob); }, 3, std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        auto verified = verify_path(blob, kAbcHash, c.size);
        if (c.message.empty()) {
            EXPECT_TRUE(verified);
        } else {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message().substr(0, c.message.size()), c.message);
        }
    }
}

TEST(StorageVerify, AnEmptyFileIsNoBlobEvenForEmptyContent) {
    TempDir dir;
    write_file(dir / "empty.zst", "");
    // No output, size 0 and kEmptyHash all agree, so the missing frame is the one thing that can
    // give the file away.
    auto verified = verify_path(dir / "empty.zst", kEmptyHash, 0);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "Incomplete zstd frame");
    // A real blob of empty content holds one frame and passes.
    write_blob(dir / "frame.zst", "");
    EXPECT_TRUE(verify_path(dir / "frame.zst", kEmptyHash, 0));
}

TEST(StorageVerify, AcceptsBlobsWrittenByTheZstdTool) {
    TempDir dir;
    const std::string content = sample(70000);
    write_file(dir / "plain", content);
    // The tool adds a content checksum and the content size to the frame.
    ASSERT_NE(run("zstd -q -19 -c '" + (dir / "plain").string() + "' > '" + (dir / "tool.zst").string() + "'"),
              "<failed>");
    auto hash = hash_file(dir / "plain");
    ASSERT_TRUE(hash);
    // Verification accepts a frame that carries a content checksum, although store writes its own
    // frames without one.
    EXPECT_TRUE(verify_path(dir / "tool.zst", *hash, content.size()));
    // The digest still matches here; the blob is merely one byte shorter than recorded. A short
    // size is thus reported as a failed integrity check, not with a message of its own.
    auto short_by_one = verify_path(dir / "tool.zst", *hash, content.size() + 1);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().message(), "Integrity check failed for blob " + *hash);
}

TEST(StorageVerify, LargestSizeMeansNoBound) {
    TempDir dir;
    write_blob(dir / "b.zst", "abc");
    // The hash is right, but 3 bytes are not UINT64_MAX bytes. A limit computed as size + 1 would
    // wrap to 0 and report the blob as too long, so the message tells the two apart.
    auto verified = verify_path(dir / "b.zst", kAbcHash, UINT64_MAX);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "Integrity check failed for blob " + kAbcHash);
}

TEST(StorageTempFile, NamesModeAndRemoval) {
    TempDir dir;
    fs::path kept;
    {
        auto temp = TempFile::create(dir.path(), ".kestrove-x-", ".part");
        ASSERT_TRUE(temp) << temp.error().user_text();
        const std::string name = temp->path().filename().string();
        // Prefix, six random characters, suffix: 12 + 6 + 5 = 23. The random part therefore sits
        // at positions 12 to 17 and the suffix starts at 18.
        ASSERT_EQ(name.size(), 12u + 6u + 5u);
        EXPECT_EQ(name.substr(0, 12), ".kestrove-x-");
        EXPECT_EQ(name.substr(18), ".part");
        for (char c : name.substr(12, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        EXPECT_EQ(fs::status(temp->path()).permissions(), fs::perms(0600));
        // Copied out, since the TempFile and its path are gone after the block.
        kept = temp->path();
    }
    EXPECT_FALSE(fs::exists(kept));  // not persisted: removed

    // Returns a plain path and not an owner like TempFile, so nothing removes this folder when the
    // variable goes out of scope.
    auto folder = create_temp_dir(dir.path(), ".kestrove-stage-", "", 0700);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_EQ(folder->filename().string().size(), 16u + 6u);
}

// Cleanup of crash leftovers knows our temporary names by this test alone:
// every name the rule makes passes it, names that differ in any way do not.
TEST(StorageTempFile, OwnNamesAreRecognisedExactly) {
    TempDir dir;
    // The names are random, so one pair would prove little; 64 rounds try 384 characters of each
    // kind.
    for (int i = 0; i < 64; ++i) {
        auto folder = create_temp_dir(dir.path(), ".tmp");
        ASSERT_TRUE(folder);
        EXPECT_TRUE(is_temp_name(folder->filename().string(), ".tmp")) << *folder;
        auto file = TempFile::create(dir.path(), ".kestrove-x-", ".part");
        ASSERT_TRUE(file);
        EXPECT_TRUE(is_temp_name(file->path().filename().string(), ".kestrove-x-", ".part")) << file->path();
    }
    // Five characters, seven, a hyphen, a space, no dot, an upper-case prefix, a non-ASCII letter,
    // the prefix alone, and nothing. The non-ASCII letter takes two bytes, which makes exactly six
    // after the prefix, so the length cannot reject it. Its literal is split because the hex
    // escape would otherwise swallow the "b" that follows.
    for (const char* name : {".tmpAb12C", ".tmpAb12Cde", ".tmpAb-2Cd", ".tmpAb 2Cd", "tmpAb12Cd", ".TMPAb12Cd",
                             ".tmp\xc3\x84" "b12C", ".tmp", ""}) {
        EXPECT_FALSE(is_temp_name(name, ".tmp")) << name;
    }
    EXPECT_TRUE(is_temp_name(".tmp0aZ9zA", ".tmp"));
    // The last character of the suffix is missing; a matching start is not enough.
    EXPECT_FALSE(is_temp_name(".kestrove-x-Ab12Cd.par", ".kestrove-x-", ".part"));
}

TEST(StorageTempFile, PersistNeverReplaces) {
    TempDir dir;
    write_file(dir / "final", "old");
    fs::path temp_path;
    {
        auto temp = TempFile::create(dir.path());
        ASSERT_TRUE(temp);
        temp_path = temp->path();
        const std::string data = "new";
        ASSERT_TRUE(os::write_all(temp->file().fd(), std::as_bytes(std::span(data))));
        auto refused = temp->persist(dir / "final");
        ASSERT_FALSE(refused);
        EXPECT_EQ(read_file(dir / "final"), "old");
        // A refused persist leaves the TempFile in charge of its file, which is why the second
        // attempt below can succeed.
        EXPECT_TRUE(fs::exists(temp_path));

        ASSERT_TRUE(temp->persist(dir / "fresh"));
        // After a successful persist the object reports the final name, and its destructor must
        // leave that file alone, as the checks after the block confirm.
        EXPECT_EQ(temp->path(), dir / "fresh");
    }
    EXPECT_FALSE(fs::exists(temp_path));
    EXPECT_EQ(read_file(dir / "fresh"), "new");
    EXPECT_EQ(read_file(dir / "final"), "old");
}

TEST(StorageTempFile, GivesUpWhenEveryNameIsTaken) {
    TempDir dir;
    os::FaultySystem faults;
    faults.fail(os::Op::open, 0, EEXIST);
    faults.fail(os::Op::mkdir, 0, EEXIST);
    os::ScopedSystem use(faults);
    auto file = TempFile::create(dir.path());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "too many temporary files exist");
    // The exact number of names tried before giving up; changing the limit in the code means
    // changing it here. No other code opens files while the faults are active.
    EXPECT_EQ(faults.calls(os::Op::open), 65536);
    EXPECT_GE(faults.calls(os::Op::random), 1);  // re-seeded after clashes
    auto folder = create_temp_dir(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "too many temporary files exist");

    // Other failures name the path.
    faults.clear();
    faults.fail(os::Op::open, 1, EACCES);
    auto denied = TempFile::create(dir.path());
    ASSERT_FALSE(denied);
    // Unlike a clash of names, a refused open is not tried again under other names: the error
    // comes back at once and tells where it happened.
    EXPECT_NE(denied.error().message().find(dir.path().string()), std::string::npos);
}

TEST(StorageSafeRelative, AcceptsOnlyPathsInsideTheFolder) {
    // A "." after the first component, doubled or trailing slashes and names that merely contain
    // two dots, such as "..a", are all fine.
    for (const std::string path : {"saves/profile.sav", "a/./b", "a//b/", "a", "a/.", "slot 1/ü.sav", "..a/b.."}) {
        auto accepted = safe_relative(path);
        ASSERT_TRUE(accepted) << path;
        // The path is kept as written and not normalised: "a//b/" stays "a//b/".
        EXPECT_EQ(accepted->native(), path);
    }
    // A leading "." is refused although one further in is accepted, and ".." is refused even where
    // it would stay inside, as in "a/../b". Backslash and colon are refused although Linux allows
    // them in names. The NUL case gives its length, since the string would otherwise end after
    // "a".
    for (const std::string& path : {std::string(""), std::string("/abs"), std::string("./a"), std::string("."),
                                   std::string("a/../b"), std::string(".."), std::string("a\\b"),
                                   std::string("C:x"), std::string("a\0b", 3), std::string("//a"),
                                   std::string("a/..")}) {
        auto refused = safe_relative(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message(), "Unsafe file path: " + path);
    }
}

TEST(StorageUsage, CountsRegularFilesBelowTheStoreOnly) {
    TempDir dir;
    EXPECT_EQ(usage(dir.path()), 0u);  // no "blobs" folder
    write_file(dir / "blobs" / "ab" / "x.zst", std::string(100, 'x'));
    write_file(dir / "blobs" / "ab" / ".tmpAbCdEf", std::string(20, 'y'));
    write_file(dir / "blobs" / "loose", std::string(3, 'z'));
    write_file(dir / "outside" / "big", std::string(5000, 'o'));
    write_file(dir / "library.sqlite3", std::string(700, 'd'));
    fs::create_symlink(dir / "outside" / "big", dir / "blobs" / "ab" / "link.zst");
    fs::create_directory_symlink(dir / "outside", dir / "blobs" / "cd");
    // 100 + 20 + 3: the blob, the temporary file and the loose file. Neither symbolic link is
    // followed or counted, and files outside "blobs" do not matter.
    EXPECT_EQ(usage(dir.path()), 123u);
}

TEST(StorageUsage, TheSumIsTheSameOnAnyNumberOfThreads) {
    TempDir dir;
    // Many small blobs over many shards, sizes at and around 8 KiB
    // multiples, a folder below a shard and a file loose in the root.
    std::uint64_t expected = 0;
    for (std::uint32_t i = 0; i < 600; ++i) {
        const std::uint64_t size = testing::small_save_size(i);
        char shard[3];
        // 37 and 97 share no factor, so 600 files reach all 97 shards, "00" to "60", with six or
        // seven files each. Two digits and the closing NUL fill the buffer exactly.
        std::snprintf(shard, sizeof shard, "%02x", (i * 37) % 97);
        write_file(dir / "blobs" / shard / ("blob" + std::to_string(i) + ".zst"),
                   testing::make_content(i % 3 == 0 ? testing::ContentKind::random : testing::ContentKind::text, size, i));
        expected += size;
    }
    write_file(dir / "blobs" / "0a" / "deeper" / "left.zst", std::string(8192, 'x'));
    write_file(dir / "blobs" / "loose", std::string(8193, '\0'));
    fs::create_symlink(dir / "blobs" / "loose", dir / "blobs" / "0a" / "link.zst");
    // The link to "loose" adds nothing; following it would count 8193 twice.
    expected += 8192 + 8193;
    // 200 threads are more than there are shards, so some may find no work, and the sum must not
    // change.
    for (std::size_t threads : {1u, 2u, 8u, 200u}) {
        EXPECT_EQ(usage(dir.path(), threads), expected) << threads;
    }
}

TEST(StorageUsage, WhatCannotBeListedOrQueriedCountsNothing) {
    TempDir dir;
    // Two shards of real-looking blobs, sizes at and around 8 KiB multiples,
    // and a temporary file left in one of them.
    std::uint64_t first_shard = 0;
    std::uint64_t second_shard = 0;
    // These add up to 49252 bytes. With the temporary file "ab" holds 53348, and "cd", where each
    // size is doubled, holds 98504.
    const std::uint64_t sizes[] = {8191, 8192, 8193, 3 * 8192, 100};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const auto kind = i % 2 == 0 ? testing::ContentKind::text : testing::ContentKind::random;
        write_file(dir / "blobs" / "ab" / ("ab" + std::to_string(i) + ".zst"),
                   testing::make_content(kind, sizes[i], static_cast<std::uint32_t>(i)));
        write_file(dir / "blobs" / "cd" / ("cd" + std::to_string(i) + ".zst"),
                   testing::make_content(testing::ContentKind::zeros, sizes[i] * 2));
        first_shard += sizes[i];
        second_shard += sizes[i] * 2;
    }
    write_file(dir / "blobs" / "ab" / ".tmpAbCdEf", std::string(4096, '\0'));
    first_shard += 4096;
    // Confirms the full sum of 151852 without faults, so that the differences below come from the
    // faults alone.
    ASSERT_EQ(usage(dir.path()), first_shard + second_shard);

    struct Case {
        const char* what;
        os::Op op;
        std::string path;
        std::uint64_t expected;
    };
    // The path is matched as a part of the full one, and an empty path matches each call.
    // "ab1.zst" is the second size, 8192, so its case expects 151852 - 8192 = 143660.
    const Case cases[] = {
        {"one blob's status", os::Op::status, "/ab/ab1.zst", first_shard - 8192 + second_shard},
        {"the temporary file's status", os::Op::status, "/.tmpAbCdEf", first_shard - 4096 + second_shard},
        {"every status", os::Op::status, "", 0},
        {"one shard's listing", os::Op::list_dir, "/cd", first_shard},
        {"the store's listing", os::Op::list_dir, "", 0},
    };
    for (const Case& c : cases) {
        os::FaultySystem faults;
        // Count 0 keeps the fault in place for each matching call, so a second attempt at the same
        // path would fail as well.
        faults.fail(c.op, 0, EACCES, c.path);
        os::ScopedSystem use(faults);
        EXPECT_EQ(usage(dir.path()), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kestrove::storage
