#pragma once

// The content-addressed blob store: every stored file content lives once,
// zstd-compressed, at blobs/<first two hash characters>/<hash>.zst below
// the data folder, named by the BLAKE3 hash of its uncompressed bytes.
// Also the temporary files and folders (with the no-overwrite persist
// step) that the store, the restore and the archives share, and the check
// every relative path from a snapshot or archive passes before use.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/durable.hpp"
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
// does not: `write_blob` and `name_blob` on the durable road of one file
// (`durable::publish`).
Status store(const std::filesystem::path& data_dir, const std::filesystem::path& source, std::string_view hash,
             std::uint64_t size, int level);

// The start of the name under which a damaged blob is kept beside the
// blobs of its shard: "damaged-" + hash + "-", then six random characters.
// No "." in it, so the integrity check lists it under its whole name.
std::string damaged_prefix(std::string_view hash);

// Checks that the blob file at `path` decompresses to exactly `size` bytes
// whose content hash is `hash`: "Blob exceeds recorded size", "Integrity
// check failed for blob {hash}", or the decompressor's / operating
// system's error.
Status verify_path(const std::filesystem::path& path, std::string_view hash, std::uint64_t size);

// Decompresses the blob `blob` (open for reading) and checks it as
// `verify_path` does, with the same errors, handing its content to `sink`
// on the way in pieces of at most 8 KiB, at most `size` + 1 bytes in all.
// The first error of `sink` ends it and is returned. What `sink` received
// is the blob's recorded content only when this succeeds: a damaged blob
// is found out after some of it was handed on.
Status expand(const os::File& blob, std::string_view hash, std::uint64_t size,
              const std::function<Status(std::span<const std::byte>)>& sink);

// `blob_path` followed by `verify_path`.
Status verify(const std::filesystem::path& data_dir, std::string_view hash, std::uint64_t size);

// Bytes on disk of the regular files below data_dir/blobs (links and
// folders count nothing). Never fails: what cannot be read counts 0. The
// folders below the store's root are counted on up to `threads` threads;
// the sum does not depend on it.
std::uint64_t usage(const std::filesystem::path& data_dir, std::size_t threads = 1);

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
    // exists, never replacing what is there (`os::rename_noreplace`, which says
    // the window left on a file system with neither exclusive rename nor hard
    // links). On failure (the operating system's error) it stays a
    // temporary file. The file stays open.
    Status persist(const std::filesystem::path& destination);

private:
    TempFile(std::filesystem::path path, os::File file) : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    os::File file_;
    bool persisted_ = false;
};

// The folders `write_blob` had to make for a new blob.
struct MadeFolders {
    bool root = false;   // data_dir/blobs
    bool shard = false;  // the shard folder
};

// Where the bytes of a new blob come from.
struct BlobSource {
    // Writes the whole blob file for content `hash` of `size` bytes into
    // `out` (open, empty, in the blob's shard folder) and starts its
    // write-back, so that the flush later finds little left to write.
    std::function<Status(TempFile& out, std::string_view hash, std::uint64_t size)> write;
    // Whether the written file is checked against the hash and size
    // before it may take its name; only a copy of a blob checked already
    // goes without.
    bool check_written = true;
};

// The save file at `path`, compressed at `level`. A file of another
// length than recorded is reported as the check would report it: "Blob
// exceeds recorded size", "Integrity check failed for blob {hash}".
BlobSource compressed_file(const std::filesystem::path& path, int level);

// A new blob written (and checked) in its temporary file, waiting for its
// flush (`durable::FlushBatches`) and then its name (`name_blob`).
struct PendingBlob {
    TempFile temp;
    std::filesystem::path blob;
    std::uint64_t size = 0;  // the recorded content size
    bool replace_damaged = false;
    MadeFolders made;

    const std::filesystem::path& flushed_path() const { return temp.path(); }
};

// The one road for a new blob, first half: gives nothing when a sound blob
// for `hash` exists (and adds the folders an earlier, failed operation
// left unflushed above it to `names`), else the new blob written from
// `source` into a temporary file of its shard folder (made as needed),
// checked when the source asks for it, and closed. A stored blob that
// fails its check (damaged on disk) is replaced only once the new one is
// written: `name_blob` moves it aside.
Result<std::optional<PendingBlob>> write_blob(const std::filesystem::path& data_dir, std::string_view hash,
                                              std::uint64_t size, const BlobSource& source,
                                              durable::FolderSyncs& names);

// The second half, once the blob's content was flushed: moves a damaged
// blob of that name aside (under `damaged_prefix`, where it stays for the
// user), gives the blob its name without overwriting anything, and adds
// the shard folder, and the folders above it that were made for it, to
// `names`, which the caller flushes before committing any record that uses
// the blob.
Status name_blob(const std::filesystem::path& data_dir, PendingBlob& blob, durable::FolderSyncs& names);

// Creates a new empty folder in `folder` named prefix + six random
// characters + suffix, with `mode` (reduced by the file-creation mask).
// What becomes of it is the caller's business.
Result<std::filesystem::path> create_temp_dir(const std::filesystem::path& folder, std::string_view prefix = ".tmp",
                                              std::string_view suffix = "", mode_t mode = 0777);

// True when `name` is exactly one that the temporary-name rule above makes
// with `prefix` and `suffix`: six letters or digits between them. Cleanup
// of leftovers removes nothing else.
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix = "");

// Folders that a clean-up of leftovers never removes, nor any folder that
// holds one of them: a player's save folders, whatever they are named.
// Compared component by component, as given and with symbolic links
// resolved as far as the path exists.
class KeptFolders {
public:
    explicit KeptFolders(const std::vector<std::filesystem::path>& folders);
    // Whether `folder` is, or holds, one of the kept folders.
    bool keeps(const std::filesystem::path& folder) const;

private:
    std::vector<std::filesystem::path> paths_;
};

// Removes the folders directly in `folder` whose names `is_temp_name` takes
// for `prefix`: leftovers of a process that ended before it could clean up.
// Links and files are never removed, nor a folder that `kept` keeps; a
// folder that cannot be listed or removed is left for the next time.
void remove_temp_dirs(const std::filesystem::path& folder, std::string_view prefix, const KeptFolders& kept);

}  // namespace kestrove::storage
