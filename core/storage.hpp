#pragma once

// The content-addressed blob store: every stored file content lives once,
// zstd-compressed, at blobs/<first two hash characters>/<hash>.zst below
// the data folder, named by the BLAKE3 hash of its uncompressed bytes.
// Also the temporary files and folders (with the no-overwrite persist
// step) that the store, the restore and the archives share, and the check
// every relative path from a snapshot or archive passes before use.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/os/system.hpp"

namespace kestrove::storage {

// 64 characters, each "0"-"9" or "a"-"f".
bool valid_hash(std::string_view hash);

// The BLAKE3 hash of the file's bytes as 64 lowercase hexadecimal
// characters. "Cannot read {path}" (cause: the operating system's error)
// when it cannot be opened; a read error is returned as it is.
Result<std::string> hash_file(const std::filesystem::path& path);

// data_dir/blobs/<hash[0..2]>/<hash>.zst; "Invalid content hash" when the
// hash is not valid. Touches nothing.
Result<std::filesystem::path> blob_path(const std::filesystem::path& data_dir, std::string_view hash);

// Makes sure a verified blob for `hash` exists, compressing `source` (whose
// recorded content hash and size are `hash` and `size`) at `level` when it
// does not. An existing blob is only verified, never rewritten.
Status store(const std::filesystem::path& data_dir, const std::filesystem::path& source, std::string_view hash,
             std::uint64_t size, int level);

// Checks that the blob file at `path` decompresses to exactly `size` bytes
// whose content hash is `hash`: "Blob exceeds recorded size", "Integrity
// check failed for blob {hash}", or the decompressor's / operating
// system's error.
Status verify_path(const std::filesystem::path& path, std::string_view hash, std::uint64_t size);

// `blob_path` followed by `verify_path`.
Status verify(const std::filesystem::path& data_dir, std::string_view hash, std::uint64_t size);

// Bytes on disk of the regular files below data_dir/blobs (links and
// folders count nothing). Never fails: what cannot be read counts 0.
std::uint64_t usage(const std::filesystem::path& data_dir);

// Accepts a relative path from a snapshot or archive and returns it exactly
// as written, or fails with "Unsafe file path: {path}".
Result<std::filesystem::path> safe_relative(std::string_view path);

// A temporary file: created exclusively in a chosen folder under the name
// prefix + six random characters from [A-Za-z0-9] + suffix, mode 0600,
// open for reading and writing. Removed when the holder lets it go unless
// it was persisted under its final name.
class TempFile {
public:
    static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix = ".tmp",
                                   std::string_view suffix = "");

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    const os::File& file() const { return file_; }
    os::File& file() { return file_; }

    // Gives the file the name `destination` only if no entry of that name
    // exists; never replaces anything. On failure (the operating system's
    // error) it stays a temporary file. The file stays open.
    Status persist(const std::filesystem::path& destination);

private:
    TempFile(std::filesystem::path path, os::File file) : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    os::File file_;
    bool persisted_ = false;
};

// Creates a new empty folder in `folder` named prefix + six random
// characters + suffix, with `mode` (reduced by the file-creation mask).
// What becomes of it is the caller's business.
Result<std::filesystem::path> create_temp_dir(const std::filesystem::path& folder, std::string_view prefix = ".tmp",
                                              std::string_view suffix = "", mode_t mode = 0777);

// True when `name` is exactly one that the temporary-name rule above makes
// with `prefix` and `suffix`: six letters or digits between them. Cleanup
// of leftovers removes nothing else.
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix = "");

}  // namespace kestrove::storage
