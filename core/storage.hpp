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
// does not. An existing blob that verifies is left as it is. One that fails
// verification (damaged on disk) is replaced: the new content is written
// and verified first, then the damaged file is moved aside in its shard
// folder under a name that is neither a blob's nor a temporary file's
// (see `damaged_prefix`), where it stays for the user, and the new blob
// takes the name. The new blob is flushed before it takes its name, and
// its name before `store` returns.
Status store(const std::filesystem::path& data_dir, const std::filesystem::path& source, std::string_view hash,
             std::uint64_t size, int level);

// The same, but the names it creates are made durable by `names`, which the
// caller flushes once, before committing any record that uses the blob.
// The blob's own content is still flushed before it takes its name.
Status store(const std::filesystem::path& data_dir, const std::filesystem::path& source, std::string_view hash,
             std::uint64_t size, int level, durable::FolderSyncs& names);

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

// The folders `make_shard` had to make.
struct MadeFolders {
    bool root = false;   // data_dir/blobs
    bool shard = false;  // the shard folder
};

// Creates the shard folder of the blob file `blob` and its missing parents
// (mode 0777 reduced by the file-creation mask); the operating system's
// error naming the shard folder when that fails.
Result<MadeFolders> make_shard(const std::filesystem::path& data_dir, const std::filesystem::path& blob);
// Gives the written and verified blob in the temporary file `temp` (inside
// the shard folder) the name `blob`: flushes the file to the storage
// device, moves a damaged blob of that name aside when `replace_damaged`,
// persists without overwrite and closes the file. The shard folder, and the
// folders above it that `made` reports as new, go to `names`. Shared by
// the store and the archive import.
Status place_blob(const std::filesystem::path& data_dir, TempFile& temp, const std::filesystem::path& blob,
                  bool replace_damaged, MadeFolders made, durable::FolderSyncs& names);

// `place_blob` for a blob whose content was made durable (`durable::FlushBatches`)
// after it was completely written: the same steps without its own flush.
Status name_blob(const std::filesystem::path& data_dir, TempFile& temp, const std::filesystem::path& blob,
                 bool replace_damaged, MadeFolders made, durable::FolderSyncs& names);

// A new blob written and verified in its temporary file, waiting for its
// full flush and its name (`place_blob`).
struct PendingBlob {
    TempFile temp;
    std::filesystem::path blob;
    bool replace_damaged = false;
    MadeFolders made;

    const std::filesystem::path& flushed_path() const { return temp.path(); }
};

// The first half of `store`: gives nothing when a sound blob for `hash`
// exists, else the new blob written, its write-back started and verified,
// still under its temporary name. `place_blob` on it is the second half;
// between the two the caller may write other blobs, so that the flush
// finds the write-back done. The errors are those of `store`.
Result<std::optional<PendingBlob>> prepare_store(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& source, std::string_view hash,
                                                 std::uint64_t size, int level, durable::FolderSyncs& names);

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
