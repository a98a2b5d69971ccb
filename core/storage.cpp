#include "core/storage.hpp"

#include <blake3.h>
#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "core/compression.hpp"
#include "core/parallel.hpp"
#include "core/utf8.hpp"

namespace kestrove::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashPiece = 64 * 1024;

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string finish_hash(blake3_hasher& hasher) {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex(out.data(), out.size());
}

// Temporary names need not be unpredictable, only unlikely to clash; the
// generator is seeded from the operating system and re-seeded after
// repeated clashes.
class NameSource {
public:
    NameSource() { reseed(); }

    void reseed() {
        std::array<std::byte, 8> seed{};
        if (os::random_bytes(seed)) {
            std::uint64_t value;
            std::memcpy(&value, seed.data(), sizeof value);
            engine_.seed(value);
        } else {
            engine_.seed(std::random_device{}());
        }
    }

    std::string draw(std::size_t count) {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
        std::string out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(alphabet[pick(engine_)]);
        }
        return out;
    }

private:
    std::mt19937_64 engine_;
};

NameSource& names() {
    thread_local NameSource source;
    return source;
}

constexpr int kMaxNames = 65536;
// The random characters of a temporary name.
constexpr std::size_t kDrawnCharacters = 6;

// Draws names until `try_create` succeeds or fails with anything but "the
// name exists"; gives the path it created.
template <class TryCreate>
Result<fs::path> create_unique(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                               TryCreate try_create) {
    int clashes = 0;
    for (int attempt = 0; attempt < kMaxNames; ++attempt) {
        fs::path candidate = folder / (std::string(prefix) + names().draw(kDrawnCharacters) + std::string(suffix));
        auto created = try_create(candidate);
        if (created) {
            return candidate;
        }
        if (created.error() != std::errc::file_exists) {
            return fail(os::to_error(created.error(), candidate));
        }
        if (++clashes == 3) {
            names().reseed();
        }
    }
    return fail("too many temporary files exist");
}

}  // namespace

bool valid_hash(std::string_view hash) {
    if (hash.size() != 64) {
        return false;
    }
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

Result<std::string> hash_file(const fs::path& path) {
    auto file = os::open_file(path, O_RDONLY);
    if (!file) {
        return fail(Error("Cannot read " + utf8::path_text(path), os::to_error(file.error())));
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::vector<std::byte> buffer(kHashPiece);
    for (;;) {
        // An interrupted read fails the hash like any other read error.
        auto n = os::sys().read(file->fd(), buffer);
        if (!n) {
            return fail(os::to_error(n.error()));
        }
        if (*n == 0) {
            break;
        }
        blake3_hasher_update(&hasher, buffer.data(), *n);
    }
    return finish_hash(hasher);
}

Result<fs::path> blob_path(const fs::path& data_dir, std::string_view hash) {
    if (!valid_hash(hash)) {
        return fail("Invalid content hash");
    }
    return data_dir / "blobs" / std::string(hash.substr(0, 2)) / (std::string(hash) + ".zst");
}

Status verify_path(const fs::path& path, std::string_view hash, std::uint64_t size) {
    auto blob = os::open_file(path, O_RDONLY);
    if (!blob) {
        return fail(os::to_error(blob.error(), path));
    }
    return expand(*blob, hash, size, [](std::span<const std::byte>) -> Status { return {}; });
}

Status expand(const os::File& blob, std::string_view hash, std::uint64_t size,
              const std::function<Status(std::span<const std::byte>)>& sink) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const std::uint64_t limit = size == UINT64_MAX ? UINT64_MAX : size + 1;
    auto produced = compression::decompress(blob, limit, [&](std::span<const std::byte> piece) -> Status {
        blake3_hasher_update(&hasher, piece.data(), piece.size());
        return sink(piece);
    });
    if (!produced) {
        return fail(produced.error());
    }
    if (*produced > size) {
        return fail("Blob exceeds recorded size");
    }
    if (*produced < size || finish_hash(hasher) != hash) {
        return fail("Integrity check failed for blob " + std::string(hash));
    }
    return {};
}

Status verify(const fs::path& data_dir, std::string_view hash, std::uint64_t size) {
    auto path = blob_path(data_dir, hash);
    if (!path) {
        return fail(path.error());
    }
    return verify_path(*path, hash, size);
}

Status store(const fs::path& data_dir, const fs::path& source, std::string_view hash, std::uint64_t size,
             int level) {
    durable::FolderSyncs names;
    return durable::publish<PendingBlob>(
        [&] { return write_blob(data_dir, hash, size, compressed_file(source, level), names); },
        [&](PendingBlob& blob) { return name_blob(data_dir, blob, names); }, names);
}

BlobSource compressed_file(const fs::path& path, int level) {
    return BlobSource{[path, level](TempFile& out, std::string_view hash, std::uint64_t size) -> Status {
        auto compressed =
            compression::compress(path, out.file(), level, size, compression::Flush::start_writeback, out.path());
        if (compressed) {
            return {};
        }
        // The frame announced the recorded size: a source of another length
        // is reported as the check would report it.
        if (compressed.error().message() == compression::kSourceGrew) {
            return fail("Blob exceeds recorded size");
        }
        if (compressed.error().message() == compression::kSourceShrank) {
            return fail("Integrity check failed for blob " + std::string(hash));
        }
        return fail(compressed.error());
    }};
}

namespace {

// Creates the shard folder of the blob file `blob` and its missing parents
// (mode 0777 reduced by the file-creation mask); the operating system's
// error naming the shard folder when that fails.
Result<MadeFolders> make_shard(const fs::path& data_dir, const fs::path& blob) {
    const fs::path shard = blob.parent_path();
    const fs::path root = data_dir / "blobs";
    MadeFolders made;
    made.root = !os::sys().status(root, true);
    made.shard = made.root || !os::sys().status(shard, true);
    if (auto created = os::make_directories(shard); !created) {
        return fail(os::to_error(created.error(), shard));
    }
    return made;
}

// Moves the damaged blob at `blob` aside within its folder; never replaces
// anything. A blob that is no longer there needs no moving.
Status move_damaged_aside(const fs::path& blob, std::string_view hash) {
    const fs::path shard = blob.parent_path();
    auto moved = create_unique(shard, damaged_prefix(hash), "", [&](const fs::path& candidate) {
        return os::rename_noreplace(blob, candidate);
    });
    if (!moved && !os::sys().status(blob, false)) {
        return {};
    }
    if (!moved) {
        return fail(moved.error());
    }
    return {};
}

}  // namespace

Result<std::optional<PendingBlob>> write_blob(const fs::path& data_dir, std::string_view hash, std::uint64_t size,
                                              const BlobSource& source, durable::FolderSyncs& names) {
    auto path = blob_path(data_dir, hash);
    if (!path) {
        return fail(path.error());
    }
    const fs::path shard = path->parent_path();
    bool damaged = false;
    if (os::sys().status(*path, true)) {
        if (verify_path(*path, hash, size)) {
            // A name an earlier, failed operation made is flushed with this
            // operation's names: a record is about to rely on it.
            names.adopt_unflushed({shard, shard.parent_path(), data_dir});
            return std::optional<PendingBlob>{};
        }
        // Damaged on disk. It is replaced once the new content is written
        // and checked; it is kept, never deleted.
        damaged = true;
    }

    auto made = make_shard(data_dir, *path);
    if (!made) {
        return fail(made.error());
    }
    auto temp = TempFile::create(shard, ".tmp");
    if (!temp) {
        return fail(temp.error());
    }
    if (auto written = source.write(*temp, hash, size); !written) {
        return fail(written.error());
    }
    // Catches a source that changed after it was hashed.
    if (source.check_written) {
        if (auto verified = verify_path(temp->path(), hash, size); !verified) {
            return fail(verified.error());
        }
    }
    // Its flush opens it again, so a batch of many waiting blobs holds no
    // open files.
    if (auto closed = temp->file().close(); !closed) {
        return fail(os::to_error(closed.error(), temp->path()));
    }
    return std::optional<PendingBlob>(PendingBlob{std::move(*temp), *path, size, damaged, *made});
}

Status name_blob(const fs::path& data_dir, PendingBlob& blob, durable::FolderSyncs& names) {
    const fs::path shard = blob.blob.parent_path();
    if (blob.replace_damaged) {
        const std::string hash = blob.blob.stem().string();
        if (auto aside = move_damaged_aside(blob.blob, hash); !aside) {
            return aside;
        }
        names.add(shard);
    }
    if (auto persisted = blob.temp.persist(blob.blob); !persisted) {
        return persisted;
    }
    // The blob path holds a complete, checked blob, on the device. Its
    // name, and the folders made for it, reach the device when `names` is
    // flushed.
    names.add(shard);
    if (blob.made.shard) {
        names.add(shard.parent_path());
    }
    if (blob.made.root) {
        names.add(data_dir);
    }
    return {};
}

std::string damaged_prefix(std::string_view hash) { return "damaged-" + std::string(hash) + "-"; }

namespace {

// The sizes of the regular files directly in `folder` go to `total`, its
// folders to `folders`; links are not followed, and what cannot be listed
// or queried counts 0. The folder is listed with its entries' status in
// one call, which asks relative to the open folder rather than looking up
// every file's full path.
void add_usage(const fs::path& folder, std::uint64_t& total, std::vector<fs::path>& folders) {
    std::uint64_t here = 0;
    std::vector<fs::path> below;
    auto listed = os::sys().list_dir_status(folder, [&](const os::DirEntryStatus& entry) {
        if (entry.type == os::EntryType::file) {
            if (entry.status && entry.status->type == os::EntryType::file) {
                here += entry.status->size;
            }
        } else if (entry.type == os::EntryType::directory) {
            below.push_back(folder / entry.name);
        }
    });
    // A folder that cannot be listed to its end counts nothing.
    if (!listed) {
        return;
    }
    total += here;
    folders.insert(folders.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
}

// Everything below `folder`, depth first.
void add_usage_below(const fs::path& folder, std::uint64_t& total) {
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        fs::path next = std::move(folders.back());
        folders.pop_back();
        add_usage(next, total, folders);
    }
}

}  // namespace

std::uint64_t usage(const fs::path& data_dir, std::size_t threads) {
    std::uint64_t total = 0;
    std::vector<fs::path> shards;
    add_usage(data_dir / "blobs", total, shards);
    std::vector<std::uint64_t> sums(shards.size(), 0);
    (void)parallel::run_in_order(shards.size(), threads, [&](std::size_t i) -> Status {
        add_usage_below(shards[i], sums[i]);
        return {};
    });
    for (std::uint64_t sum : sums) {
        total += sum;
    }
    return total;
}

Result<fs::path> safe_relative(std::string_view path) {
    auto refuse = [&] { return fail("Unsafe file path: " + std::string(path)); };
    if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
        return refuse();
    }
    if (path.front() == '/') {
        return refuse();
    }
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            continue;  // repeated or trailing separator
        }
        if (component == "..") {
            return refuse();
        }
        if (component == ".") {
            if (first) {
                return refuse();
            }
            continue;
        }
        first = false;
    }
    return fs::path(std::string(path));
}

// Temporary files.

Result<TempFile> TempFile::create(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
    os::File opened;
    auto created = create_unique(folder, prefix, suffix, [&](const fs::path& candidate) -> os::Expected<void> {
        auto file = os::open_file(candidate, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!file) {
            return std::unexpected(file.error());
        }
        opened = std::move(*file);
        return {};
    });
    if (!created) {
        return fail(created.error());
    }
    return TempFile(std::move(*created), std::move(opened));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), persisted_(other.persisted_) {
    other.persisted_ = true;  // the moved-from holder owns nothing
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (!persisted_ && !path_.empty()) {
            (void)os::sys().unlink(path_);
        }
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        persisted_ = other.persisted_;
        other.persisted_ = true;
    }
    return *this;
}

TempFile::~TempFile() {
    file_.reset();
    if (!persisted_ && !path_.empty()) {
        (void)os::sys().unlink(path_);
    }
}

Status TempFile::persist(const fs::path& destination) {
    if (auto renamed = os::rename_noreplace(path_, destination); !renamed) {
        return fail(os::to_error(renamed.error(), destination));
    }
    path_ = destination;
    persisted_ = true;
    return {};
}

Result<fs::path> create_temp_dir(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                 mode_t mode) {
    return create_unique(folder, prefix, suffix,
                         [&](const fs::path& candidate) { return os::sys().mkdir(candidate, mode); });
}

bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + kDrawnCharacters + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return false;
    }
    // The characters of the alphabet names are drawn from.
    const std::string_view drawn = name.substr(prefix.size(), kDrawnCharacters);
    return std::all_of(drawn.begin(), drawn.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

namespace {

// The path without "." steps, repeated separators and a trailing
// separator; ".." steps stay, as they may cross links.
fs::path plain(const fs::path& path) {
    fs::path out;
    for (const fs::path& part : path) {
        if (!part.empty() && part != ".") {
            out /= part;
        }
    }
    return out;
}

// The path with symbolic links resolved as far as it exists; the part
// that does not exist is added as written.
fs::path resolved(const fs::path& path) {
    std::vector<fs::path> missing;
    for (fs::path at = plain(path); !at.empty(); at = at.parent_path()) {
        if (auto real = os::sys().canonical(at)) {
            fs::path out = *real;
            for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
                out /= *part;
            }
            return out;
        }
        if (at == at.parent_path()) {
            break;
        }
        missing.push_back(at.filename());
    }
    return plain(path);
}

// `outer` equals `inner` or holds it, component by component.
bool holds(const fs::path& outer, const fs::path& inner) {
    auto i = inner.begin();
    for (const fs::path& part : outer) {
        if (i == inner.end() || *i != part) {
            return false;
        }
        ++i;
    }
    return true;
}

}  // namespace

KeptFolders::KeptFolders(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        paths_.push_back(plain(folder));
        paths_.push_back(resolved(folder));
    }
}

bool KeptFolders::keeps(const fs::path& folder) const {
    const fs::path as_given = plain(folder);
    const fs::path real = resolved(folder);
    return std::any_of(paths_.begin(), paths_.end(),
                       [&](const fs::path& kept) { return holds(as_given, kept) || holds(real, kept); });
}

void remove_temp_dirs(const fs::path& folder, std::string_view prefix, const KeptFolders& kept) {
    auto entries = os::sys().list_dir(folder);
    if (!entries) {
        return;
    }
    for (const os::DirEntry& entry : *entries) {
        const fs::path path = folder / entry.name;
        if (entry.type == os::EntryType::directory && is_temp_name(entry.name, prefix) && !kept.keeps(path)) {
            (void)os::remove_tree(path);
        }
    }
}

}  // namespace kestrove::storage
