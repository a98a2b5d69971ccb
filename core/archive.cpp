#include "core/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/database.hpp"
#include "core/durable.hpp"
#include "core/engine.hpp"
#include "core/json.hpp"
#include "core/os/system.hpp"
#include "core/records.hpp"
#include "core/restore.hpp"
#include "core/retention.hpp"
#include "core/storage.hpp"
#include "core/tar.hpp"
#include "core/utf8.hpp"

namespace kestrove::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
constexpr std::string_view kBlobPrefix = "blobs/";
constexpr std::string_view kBlobSuffix = ".zst";
constexpr std::size_t kCopyBuffer = 8 * 1024;
// The scratch folder of an import, in the data folder: this and six random
// letters or digits.
constexpr std::string_view kScratchPrefix = ".tmp";

Error os_error(const std::error_code& code, const fs::path& path) { return os::to_error(code, path); }

// One read(2) that retries when interrupted.
Result<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        auto got = os::sys().read(fd, buffer);
        if (got) {
            return *got;
        }
        if (got.error() != std::errc::interrupted) {
            return fail(os::to_error(got.error()));
        }
    }
}

// The status of an open file, type bits and owner included. The system
// layer describes files by path; the archive needs the very file it reads.
Result<struct stat> file_status(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(os_error(std::error_code(errno, std::generic_category()), path));
    }
    return st;
}

std::string blob_entry_name(std::string_view hash) {
    return std::string(kBlobPrefix) + std::string(hash) + std::string(kBlobSuffix);
}

// `inner` equals `outer` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) {
            break;  // a trailing separator adds nothing
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

bool overlaps(const fs::path& a, const fs::path& b) { return within(a, b) || within(b, a); }

// A path the system would read only up to its NUL, so naming another file.
// Such a path is refused as the system refuses a name it cannot take.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Error refused_path(const fs::path& path) {
    return os_error(std::make_error_code(std::errc::invalid_argument), path);
}

// A time text from an archive in the library's own form. The newest-first
// orderings compare these texts byte by byte, which holds only for that
// form, so any other RFC 3339 spelling of the same instant is rewritten.
Result<std::string> library_time(std::string_view text) {
    auto time = parse_time(text);
    if (!time) {
        return fail(time.error());
    }
    return format_time(*time);
}

// The scratch folder of one import, removed with its content whichever
// way the import ends; errors of the removal are ignored.
class Scratch {
public:
    explicit Scratch(fs::path path) : path_(std::move(path)) {}
    ~Scratch() { (void)os::remove_tree(path_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Manifest {
    std::uint32_t version = 0;
    Game game;
    std::vector<Snapshot> snapshots;
};

Result<Manifest> read_manifest(std::string_view bytes) {
    Manifest manifest;
    const std::array fields = {
        json::u32_field("version", manifest.version),
        json::custom_field("game",
                           [&](json::Source& source) -> Status {
                               auto game = read_game(source);
                               if (!game) {
                                   return fail(game.error());
                               }
                               manifest.game = std::move(*game);
                               return {};
                           }),
        json::custom_field("snapshots",
                           [&](json::Source& source) -> Status {
                               return source.sequence([&](json::Source& element) -> Status {
                                   auto snapshot = read_snapshot(element);
                                   if (!snapshot) {
                                       return fail(snapshot.error());
                                   }
                                   manifest.snapshots.push_back(std::move(*snapshot));
                                   return {};
                               });
                           }),
    };
    const json::Record record{"struct Manifest", fields};
    auto read = json::read_text(bytes, json::Input::bytes, [&](json::Source& source) { return source.record(record); });
    if (!read) {
        return fail(read.error());
    }
    return manifest;
}

Result<std::string> read_whole(const fs::path& path) {
    auto file = os::open_file(path, O_RDONLY);
    if (!file) {
        return fail(os_error(file.error(), path));
    }
    std::string text;
    std::array<std::byte, 64 * 1024> buffer;
    for (;;) {
        auto got = read_some(file->fd(), buffer);
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            return text;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

// The hashes of every file record of the manifest: the blobs an archive
// may carry.
std::set<std::string, std::less<>> listed_blobs(const Manifest& manifest) {
    std::set<std::string, std::less<>> hashes;
    for (const Snapshot& snapshot : manifest.snapshots) {
        for (const SaveFile& file : snapshot.files) {
            hashes.insert(file.hash);
        }
    }
    return hashes;
}

Error unused_blob(std::string_view hash) {
    return Error("Unexpected archive entry: no snapshot uses " + blob_entry_name(hash));
}

// Copies the current entry's data into a new file at `path`.
Status unpack_entry(tar::Reader& reader, const fs::path& path, FrameCheck* frames) {
    auto file = os::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!file) {
        return fail(os_error(file.error(), path));
    }
    std::array<std::byte, kCopyBuffer> buffer;
    for (;;) {
        auto got = reader.read(buffer);
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        const auto data = std::span<const std::byte>(buffer).first(*got);
        if (frames) {
            frames->feed(data);
        }
        if (auto ok = os::write_all(file->fd(), data, path); !ok) {
            return ok;
        }
    }
    if (auto closed = file->close(); !closed) {
        return fail(os_error(closed.error(), path));
    }
    return {};
}

// Opens the archive without ever blocking (a FIFO given as the archive
// must not hang the import) and makes sure it is a regular file.
Result<os::File> open_archive(const fs::path& path) {
    auto file = os::open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        return fail(os_error(file.error(), path));
    }
    auto st = file_status(file->fd(), path);
    if (!st) {
        return fail(st.error());
    }
    if (!S_ISREG(st->st_mode)) {
        return fail("The archive is not a regular file: " + utf8::path_text(path));
    }
    return std::move(*file);
}

// Checks the target folder and returns its canonical path.
Result<fs::path> check_target(Engine& engine, const fs::path& target) {
    auto canonical = os::sys().canonical(target);
    if (!canonical) {
        return fail(Error("Select an existing save directory for imported history",
                          os_error(canonical.error(), target)));
    }
    const fs::path& folder = *canonical;
    auto status = os::sys().status(folder, true);
    const bool is_folder = status && status->type == os::EntryType::directory;
    if (!is_folder || folder == folder.root_path() || overlaps(folder, engine.data_dir())) {
        return fail("Unsafe import save directory");
    }
    auto games = engine.games();
    if (!games) {
        return fail(games.error());
    }
    for (const Game& game : *games) {
        if (overlaps(folder, fs::path(game.path))) {
            return fail("Import into a folder that is not already monitored");
        }
    }
    return folder;
}

// The blobs the stream carried, in the scratch folder, as the checks of the
// file records see them.
class ScratchBlobs {
public:
    ScratchBlobs(const fs::path& scratch, const std::set<std::string, std::less<>>& not_one_frame)
        : scratch_(scratch), not_one_frame_(not_one_frame) {}

    // The scratch copy of the file's blob against its hash and size; then,
    // since a blob is kept as the store keeps every blob, that it is one
    // zstd frame and nothing else.
    Status check(const SaveFile& file) {
        // A blob checked once for a size gives the same verdict every time,
        // so a manifest naming one large blob many times costs one check.
        if (checked_.contains({file.hash, file.size})) {
            return {};
        }
        const fs::path blob = scratch_ / blob_entry_name(file.hash);
        if (auto ok = storage::verify_path(blob, file.hash, file.size); !ok) {
            return ok;
        }
        if (not_one_frame_.contains(file.hash)) {
            return fail("Archive blob is not a single zstd frame: " + blob_entry_name(file.hash));
        }
        checked_.emplace(file.hash, file.size);
        return {};
    }

private:
    const fs::path& scratch_;
    const std::set<std::string, std::less<>>& not_one_frame_;
    std::set<std::pair<std::string, std::uint64_t>> checked_;
};

// One snapshot record: its time and kind, then file by file its time, its
// path, the path not seen before in the snapshot, its hash and (with
// `blobs`) its blob; after each file's own checks, what restore needs of the
// list (`restore::ListForm`).
Status check_snapshot(const Snapshot& snapshot, ScratchBlobs* blobs) {
    if (auto created = parse_time(snapshot.created_at); !created) {
        return fail(created.error());
    }
    if (!is_snapshot_kind(snapshot.kind)) {
        return fail("Unknown snapshot kind in archive");
    }
    std::set<std::string_view> seen;
    restore::ListForm form;
    for (const SaveFile& file : snapshot.files) {
        if (auto modified = parse_time(file.modified); !modified) {
            return fail(modified.error());
        }
        if (auto safe = storage::safe_relative(file.path); !safe) {
            return fail(safe.error());
        }
        if (!seen.insert(file.path).second) {
            return fail("Duplicate snapshot filename");
        }
        if (!storage::valid_hash(file.hash)) {
            return fail("Invalid content hash");
        }
        if (blobs) {
            if (auto ok = blobs->check(file); !ok) {
                return ok;
            }
        }
        if (auto formed = form.next(file); !formed) {
            return fail(Error("Archive snapshot " + snapshot.id + " (" + snapshot.created_at + ") cannot be restored",
                              std::move(formed.error())));
        }
    }
    return {};
}

// Everything the import checks once the stream is read, in its order: the
// version and the snapshot count, the target folder, every snapshot record
// with the blobs it names, the game's retention policy. Gives the target's
// canonical path. Without `blobs` the blobs are not looked at: that is how
// the stream is judged when its manifest is met.
Result<fs::path> check_manifest(Engine& engine, const Manifest& manifest, const fs::path& target,
                                ScratchBlobs* blobs) {
    if (manifest.version != 1 || manifest.snapshots.empty()) {
        return fail("Unsupported or empty Kestrove archive");
    }
    auto folder = check_target(engine, target);
    if (!folder) {
        return fail(folder.error());
    }
    for (const Snapshot& snapshot : manifest.snapshots) {
        if (auto ok = check_snapshot(snapshot, blobs); !ok) {
            return fail(ok.error());
        }
    }
    if (auto ok = retention::validate(manifest.game.retention); !ok) {
        return fail(ok.error());
    }
    // The game's last activity is kept in the library's time form too.
    if (manifest.game.last_activity) {
        if (auto last = parse_time(*manifest.game.last_activity); !last) {
            return fail(last.error());
        }
    }
    return std::move(*folder);
}

// Rewrites the manifest's time texts into the library's own form; they
// all passed `check_manifest`.
Status use_library_times(Manifest& manifest) {
    auto rewrite = [](std::string& text) -> Status {
        auto time = library_time(text);
        if (!time) {
            return fail(time.error());
        }
        text = std::move(*time);
        return {};
    };
    if (manifest.game.last_activity) {
        if (auto ok = rewrite(*manifest.game.last_activity); !ok) {
            return ok;
        }
    }
    for (Snapshot& snapshot : manifest.snapshots) {
        if (auto ok = rewrite(snapshot.created_at); !ok) {
            return ok;
        }
        for (SaveFile& file : snapshot.files) {
            if (auto ok = rewrite(file.modified); !ok) {
                return ok;
            }
        }
    }
    return {};
}

// What the stream held, as far as later steps need it.
struct Unpacked {
    // The manifest as read from its entry, or the reading's error; none
    // when the stream had no "manifest.json".
    std::optional<Result<Manifest>> manifest;
    // The blob entries that are not exactly one zstd frame, by hash.
    std::set<std::string, std::less<>> not_one_frame;
};

// The hash part of a blob entry's name.
std::string_view blob_hash(std::string_view name) {
    return name.substr(kBlobPrefix.size(), name.size() - kBlobPrefix.size() - kBlobSuffix.size());
}

// What the entry rules keep from one entry to the next.
struct EntryTally {
    std::set<std::string, std::less<>> names;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
};

enum class EntryKind { manifest, blob };

// The entry rules, in their order, for the next entry of the stream; gives
// what the entry is. Before them, the bound on the number of entries.
Result<EntryKind> check_entry(const tar::Entry& entry, EntryTally& tally, const Limits& limits) {
    if (++tally.count > limits.max_entries) {
        return fail("Archive holds too many entries");
    }
    if (entry.type != '0' && entry.type != '\0') {
        return fail("Archive must contain only regular files");
    }
    if (entry.size > UINT64_MAX - tally.total) {
        return fail("Archive size overflow");
    }
    tally.total += entry.size;
    if (tally.total > limits.max_total) {
        return fail("Archive exceeds the 100 GB import limit");
    }
    if (!utf8::valid(entry.name)) {
        return fail("Invalid archive filename");
    }
    if (auto safe = storage::safe_relative(entry.name); !safe) {
        return fail(safe.error());
    }
    if (!tally.names.insert(entry.name).second) {
        return fail("Duplicate archive entry");
    }
    const std::string_view name = entry.name;
    const bool manifest = name == kManifestName;
    const bool blob = !manifest && name.size() >= kBlobPrefix.size() + kBlobSuffix.size() &&
                      name.starts_with(kBlobPrefix) && name.ends_with(kBlobSuffix);
    if (!manifest && !blob) {
        return fail("Unexpected archive entry");
    }
    if (manifest && entry.size > limits.max_manifest) {
        return fail("Manifest is too large");
    }
    if (blob && !storage::valid_hash(blob_hash(name))) {
        return fail("Invalid content hash");
    }
    return manifest ? EntryKind::manifest : EntryKind::blob;
}

// The blob entries met before a manifest that passed its checks: not more
// than the limit, each one the manifest lists.
Status check_earlier_blobs(const EntryTally& tally, std::uint64_t before_manifest,
                           const std::set<std::string, std::less<>>& listed, const Limits& limits) {
    if (before_manifest > limits.max_entries_before_manifest) {
        return fail("Archive holds too many entries before its manifest");
    }
    for (const std::string& name : tally.names) {
        if (name != kManifestName && !listed.contains(blob_hash(name))) {
            return fail(unused_blob(blob_hash(name)));
        }
    }
    return {};
}

// Reads the tar stream into the scratch folder, applying the entry rules
// to every entry before anything of it is written.
//
// Beside the entry rules, a stream is refused as soon as it shows it is
// not one the import takes, so that what a hostile stream costs stays
// bounded: the number of entries always; and once a manifest was met that
// passes every check but those of the blobs (so that an archive whose
// manifest is itself wrong gets the manifest's own message), a blob entry
// that no file record names, and too many blob entries before the manifest.
// A blob that is not one zstd frame is refused where its file record's blob
// is checked.
Result<Unpacked> unpack(Engine& engine, const fs::path& archive_path, const fs::path& target,
                        const fs::path& scratch, const Limits& limits) {
    auto file = open_archive(archive_path);
    if (!file) {
        return fail(file.error());
    }
    const int fd = file->fd();
    tar::Reader reader([fd](std::span<std::byte> buffer) { return read_some(fd, buffer); });

    Unpacked unpacked;
    EntryTally tally;
    std::uint64_t before_manifest = 0;
    // The blobs the manifest names, once it passed its checks.
    std::optional<std::set<std::string, std::less<>>> listed;
    bool blobs_folder = false;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            return fail(next.error());
        }
        if (!*next) {
            break;  // the end-of-archive block
        }
        const tar::Entry& entry = **next;
        auto kind = check_entry(entry, tally, limits);
        if (!kind) {
            return fail(kind.error());
        }
        if (*kind == EntryKind::manifest) {
            if (auto ok = unpack_entry(reader, scratch / kManifestName, nullptr); !ok) {
                return fail(ok.error());
            }
            auto text = read_whole(scratch / kManifestName);
            if (!text) {
                return fail(text.error());
            }
            unpacked.manifest = read_manifest(*text);
            if (!*unpacked.manifest || !check_manifest(engine, **unpacked.manifest, target, nullptr)) {
                continue;  // its own failure is reported after the stream
            }
            listed = listed_blobs(**unpacked.manifest);
            if (auto ok = check_earlier_blobs(tally, before_manifest, *listed, limits); !ok) {
                return fail(ok.error());
            }
            continue;
        }
        const std::string_view hash = blob_hash(entry.name);
        if (listed && !listed->contains(hash)) {
            return fail(unused_blob(hash));
        }
        if (!unpacked.manifest) {
            ++before_manifest;
        }
        if (!blobs_folder) {
            if (auto made = os::make_directories(scratch / "blobs"); !made) {
                return fail(os_error(made.error(), scratch / "blobs"));
            }
            blobs_folder = true;
        }
        FrameCheck frames;
        if (auto ok = unpack_entry(reader, scratch / entry.name, &frames); !ok) {
            return fail(ok.error());
        }
        // An empty entry is no frame either.
        if (!frames.single_frame()) {
            unpacked.not_one_frame.emplace(hash);
        }
    }
    return unpacked;
}

// The blob of `hash` in the scratch folder, checked already, copied as it
// is.
storage::BlobSource scratch_copy(const fs::path& scratch) {
    storage::BlobSource source;
    source.write = [scratch](storage::TempFile& out, std::string_view hash, std::uint64_t) -> Status {
        const fs::path source_path = scratch / blob_entry_name(hash);
        auto in = os::open_file(source_path, O_RDONLY);
        if (!in) {
            return fail(os_error(in.error(), source_path));
        }
        std::array<std::byte, kCopyBuffer> buffer;
        for (;;) {
            auto got = read_some(in->fd(), buffer);
            if (!got) {
                return fail(got.error());
            }
            if (*got == 0) {
                break;
            }
            if (auto ok = os::write_all(out.file().fd(), std::span(buffer).first(*got), out.path()); !ok) {
                return fail(ok.error());
            }
        }
        if (auto started = os::sys().start_writeback(out.file().fd()); !started) {
            return fail(os_error(started.error(), out.path()));
        }
        return {};
    };
    // The scratch copy passed the check, so once flushed the temporary
    // file holds a complete, checked blob.
    source.check_written = false;
    return source;
}

// Gives each snapshot of the archive a new id, the imported game and its
// folder, and its size.
Status number_snapshots(std::vector<Snapshot>& snapshots, const Game& game) {
    for (Snapshot& snapshot : snapshots) {
        auto id = new_id();
        if (!id) {
            return fail(id.error());
        }
        snapshot.id = std::move(*id);
        snapshot.game_id = game.id;
        snapshot.source_path = game.path;
        std::uint64_t size = 0;
        for (const SaveFile& file : snapshot.files) {
            if (file.size > UINT64_MAX - size) {
                return fail("Snapshot size overflow");
            }
            size += file.size;
        }
        snapshot.size = size;
    }
    return {};
}

// Makes sure the store holds the blob of every file of `snapshots`, copied
// from the scratch folder in the order the blobs are first met; the first
// failure ends it. The folders that received names go to `names`.
Status store_blobs(const fs::path& data_dir, const fs::path& scratch, const std::vector<Snapshot>& snapshots,
                   durable::FolderSyncs& names) {
    std::vector<const SaveFile*> blobs;
    std::set<std::pair<std::string_view, std::uint64_t>> seen;
    for (const Snapshot& snapshot : snapshots) {
        for (const SaveFile& file : snapshot.files) {
            if (seen.emplace(file.hash, file.size).second) {
                blobs.push_back(&file);
            }
        }
    }
    const storage::BlobSource from_scratch = scratch_copy(scratch);
    return durable::write_flush_name<storage::PendingBlob>(
        blobs.size(), 1,
        [&](std::size_t i) {
            return storage::write_blob(data_dir, blobs[i]->hash, blobs[i]->size, from_scratch, names);
        },
        [&](storage::PendingBlob& blob) { return storage::name_blob(data_dir, blob, names); });
}

Result<std::string> import_from(Engine& engine, const fs::path& archive_path, const fs::path& target,
                                const fs::path& scratch, const Limits& limits) {
    auto unpacked = unpack(engine, archive_path, target, scratch, limits);
    if (!unpacked) {
        return fail(unpacked.error());
    }
    if (!unpacked->manifest) {
        // No "manifest.json" entry: refused as the missing file it is.
        return fail(os_error(std::error_code(ENOENT, std::generic_category()), scratch / kManifestName));
    }
    if (!*unpacked->manifest) {
        return fail(unpacked->manifest->error());
    }
    Manifest& manifest = **unpacked->manifest;
    ScratchBlobs blobs(scratch, unpacked->not_one_frame);
    auto folder = check_manifest(engine, manifest, target, &blobs);
    if (!folder) {
        return fail(folder.error());
    }
    if (auto ok = use_library_times(manifest); !ok) {
        return fail(ok.error());
    }

    Game game = std::move(manifest.game);
    auto game_id = new_id();
    if (!game_id) {
        return fail(game_id.error());
    }
    game.id = std::move(*game_id);
    game.path = utf8::path_text(*folder);
    game.watching = false;
    game.running = false;
    game.error.reset();

    // Everything is verified; from here on the library changes, the
    // records in one transaction.
    auto transaction = database::Transaction::begin(engine.db());
    if (!transaction) {
        return fail(transaction.error());
    }
    if (auto ok = database::game(engine.db(), game); !ok) {
        return fail(ok.error());
    }
    if (auto ok = number_snapshots(manifest.snapshots, game); !ok) {
        return fail(ok.error());
    }
    durable::FolderSyncs names;
    if (auto ok = store_blobs(engine.data_dir(), scratch, manifest.snapshots, names); !ok) {
        return fail(ok.error());
    }
    for (const Snapshot& snapshot : manifest.snapshots) {
        if (auto ok = database::snapshot(engine.db(), snapshot); !ok) {
            return fail(ok.error());
        }
    }
    // The records that use the new blobs are committed only once the blobs'
    // names are on the device: one flush per folder that received names.
    if (auto ok = names.flush(); !ok) {
        return fail(ok.error());
    }
    if (auto ok = transaction->commit(); !ok) {
        return fail(ok.error());
    }
    return game.id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame structure

void FrameCheck::expect(State state, std::size_t bytes) {
    state_ = state;
    want_ = bytes;
    have_ = 0;
}

void FrameCheck::skip(State state, std::uint64_t bytes) {
    state_ = state;
    skip_ = bytes;
    if (bytes == 0) {
        after_skip();
    }
}

void FrameCheck::after_skip() {
    switch (state_) {
        case State::header_rest:
            expect(State::block_header, 3);
            break;
        case State::block_body:
            if (!last_block_) {
                expect(State::block_header, 3);
            } else if (checksum_) {
                skip(State::checksum, 4);
            } else {
                state_ = State::done;
            }
            break;
        case State::checksum:
            state_ = State::done;
            break;
        default:
            bad_ = true;
    }
}

bool FrameCheck::take(std::span<const std::byte>& bytes) {
    while (have_ < want_ && !bytes.empty()) {
        bytes_[have_++] = static_cast<unsigned char>(bytes.front());
        bytes = bytes.subspan(1);
    }
    return have_ == want_;
}

void FrameCheck::on_bytes() {
    switch (state_) {
        case State::header: {
            const std::uint32_t magic = bytes_[0] | (bytes_[1] << 8) | (bytes_[2] << 16) |
                                        (static_cast<std::uint32_t>(bytes_[3]) << 24);
            if (magic != kZstdMagic) {
                bad_ = true;  // a skippable frame, or no zstd frame at all
                return;
            }
            expect(State::descriptor, 1);
            return;
        }
        case State::descriptor: {
            const unsigned char d = bytes_[0];
            if (d & 0x08) {
                bad_ = true;  // the reserved bit
                return;
            }
            const unsigned size_flag = d >> 6;
            const bool single_segment = (d >> 5) & 1;
            checksum_ = (d >> 2) & 1;
            static constexpr std::uint64_t kDictionaryIdBytes[] = {0, 1, 2, 4};
            static constexpr std::uint64_t kContentSizeBytes[] = {0, 2, 4, 8};
            std::uint64_t rest = (single_segment ? 0 : 1) + kDictionaryIdBytes[d & 3] +
                                 (size_flag == 0 && single_segment ? 1 : kContentSizeBytes[size_flag]);
            skip(State::header_rest, rest);
            return;
        }
        case State::block_header: {
            const std::uint32_t h = bytes_[0] | (bytes_[1] << 8) | (bytes_[2] << 16);
            last_block_ = h & 1;
            const unsigned type = (h >> 1) & 3;
            if (type == 3) {
                bad_ = true;  // reserved block type
                return;
            }
            skip(State::block_body, type == 1 ? 1 : h >> 3);  // an RLE block holds one byte
            return;
        }
        default:
            bad_ = true;
    }
}

void FrameCheck::feed(std::span<const std::byte> bytes) {
    while (!bytes.empty() && !bad_) {
        switch (state_) {
            case State::header:
            case State::descriptor:
            case State::block_header:
                if (take(bytes)) {
                    on_bytes();
                }
                break;
            case State::header_rest:
            case State::block_body:
            case State::checksum: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
                bytes = bytes.subspan(n);
                skip_ -= n;
                if (skip_ == 0) {
                    after_skip();
                }
                break;
            }
            case State::done:
                bad_ = true;  // anything after the frame's end
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Export

namespace {

constexpr const char* kCannotWriteDestination =
    "Export destination already exists or cannot be written; choose a new filename";
constexpr const char* kOverImportLimit = "Archive exceeds the 100 GB import limit";

// The game's snapshots the export carries: all of them, or the one asked for.
Result<std::vector<Snapshot>> select_snapshots(Engine& engine, std::string_view game_id,
                                               std::optional<std::string_view> snapshot_id) {
    auto all = engine.snapshots();
    if (!all) {
        return fail(all.error());
    }
    std::vector<Snapshot> selected;
    for (Snapshot& snapshot : *all) {
        if (snapshot.game_id == game_id && (!snapshot_id || snapshot.id == *snapshot_id)) {
            selected.push_back(std::move(snapshot));
        }
    }
    if (selected.empty()) {
        return fail("No snapshots selected for export");
    }
    return selected;
}

std::string manifest_text(const Game& game, const std::vector<Snapshot>& selected) {
    std::string manifest = "{\"version\":1,\"game\":" + to_text(game) + ",\"snapshots\":[";
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i > 0) {
            manifest += ',';
        }
        manifest += to_text(selected[i]);
    }
    manifest += "]}";
    return manifest;
}

// The blobs in the order their hashes are first met.
std::vector<const SaveFile*> first_met_blobs(const std::vector<Snapshot>& selected) {
    std::vector<const SaveFile*> blobs;
    std::set<std::string_view> seen;
    for (const Snapshot& snapshot : selected) {
        for (const SaveFile& file : snapshot.files) {
            if (seen.insert(file.hash).second) {
                blobs.push_back(&file);
            }
        }
    }
    return blobs;
}

// Never report success for an archive that the import would refuse.
Status check_importable(const std::vector<Snapshot>& selected, const std::string& manifest, std::size_t blob_count,
                        const Limits& limits) {
    for (const Snapshot& snapshot : selected) {
        if (auto restorable = restore::check_files(snapshot.files); !restorable) {
            return fail(Error("Snapshot " + snapshot.id + " (" + snapshot.created_at + ") cannot be restored",
                              std::move(restorable.error())));
        }
    }
    if (manifest.size() > limits.max_manifest) {
        return fail("Manifest is too large");
    }
    if (blob_count + 1 > limits.max_entries) {
        return fail("Archive holds too many entries");
    }
    if (manifest.size() > limits.max_total) {
        return fail(kOverImportLimit);
    }
    return {};
}

// The folder the archive is written in: the destination's parent.
Result<fs::path> destination_folder(const fs::path& destination) {
    if (destination.empty() || destination == destination.root_path()) {
        return fail("Invalid export directory");
    }
    fs::path folder = destination.parent_path();
    if (folder.empty()) {
        folder = ".";  // a bare file name: the current folder
    }
    return folder;
}

// Adds one stored blob, checked against its hash, as an entry; `total`
// counts the archive's bytes so far.
Status add_blob(tar::Writer& writer, const fs::path& data_dir, const SaveFile& file, const Limits& limits,
                std::uint64_t& total) {
    auto path = storage::blob_path(data_dir, file.hash);
    if (!path) {
        return fail(path.error());
    }
    if (auto ok = storage::verify_path(*path, file.hash, file.size); !ok) {
        return ok;
    }
    auto blob = os::open_file(*path, O_RDONLY);
    if (!blob) {
        return fail(os_error(blob.error(), *path));
    }
    auto st = file_status(blob->fd(), *path);
    if (!st) {
        return fail(st.error());
    }
    const auto size = static_cast<std::uint64_t>(st->st_size);
    if (size > limits.max_total - total) {
        return fail(kOverImportLimit);
    }
    total += size;
    tar::HeaderFields header;
    header.name = blob_entry_name(file.hash);
    header.mode = st->st_mode;
    header.uid = st->st_uid;
    header.gid = st->st_gid;
    header.size = size;
    header.mtime = st->st_mtim.tv_sec;
    header.type = '0';
    const int in = blob->fd();
    return writer.add(header, [in](std::span<std::byte> buffer) { return read_some(in, buffer); });
}

// The archive written in full under a temporary name, waiting for its
// flush.
struct WrittenArchive {
    storage::TempFile temp;
    std::uint64_t size = 0;  // the manifest's and the blobs' bytes

    const fs::path& flushed_path() const { return temp.path(); }
};

// Writes the manifest, then each blob, into a new temporary file in
// `folder`.
Result<std::optional<WrittenArchive>> write_archive(const fs::path& folder, const fs::path& data_dir,
                                                    const std::string& manifest,
                                                    const std::vector<const SaveFile*>& blobs, const Limits& limits) {
    auto temp = storage::TempFile::create(folder, ".tmp");
    if (!temp) {
        return fail(temp.error());
    }
    const int out = temp->file().fd();
    const fs::path out_path = temp->path();
    tar::Writer writer([out, &out_path](std::span<const std::byte> bytes) { return os::write_all(out, bytes, out_path); });

    tar::HeaderFields manifest_header;
    manifest_header.name = std::string(kManifestName);
    manifest_header.mode = 0600;
    manifest_header.type = '\0';
    if (auto ok = writer.add(manifest_header, std::as_bytes(std::span(manifest.data(), manifest.size()))); !ok) {
        return fail(std::move(ok.error()));
    }
    std::uint64_t total = manifest.size();
    for (const SaveFile* file : blobs) {
        if (auto ok = add_blob(writer, data_dir, *file, limits, total); !ok) {
            return fail(std::move(ok.error()));
        }
    }
    if (auto ok = writer.finish(); !ok) {
        return fail(std::move(ok.error()));
    }
    return std::optional<WrittenArchive>(WrittenArchive{std::move(*temp), total});
}

// Names the flushed archive, never over an existing file; its folder goes
// to `names` for the flush of the new name.
Status name_archive(WrittenArchive& archive, const fs::path& destination, const fs::path& folder,
                    durable::FolderSyncs& names) {
    if (auto persisted = archive.temp.persist(destination); !persisted) {
        return fail(Error(kCannotWriteDestination, std::move(persisted.error())));
    }
    names.add(folder);
    return {};
}

}  // namespace

Status export_archive(Engine& engine, std::string_view game_id, std::optional<std::string_view> snapshot_id,
                      const fs::path& destination, const Limits& limits) {
    if (holds_nul(destination)) {
        return fail(Error(kCannotWriteDestination, refused_path(destination)));
    }
    auto game = engine.game(game_id);
    if (!game) {
        return fail(game.error());
    }
    auto selected = select_snapshots(engine, game_id, snapshot_id);
    if (!selected) {
        return fail(selected.error());
    }
    const std::string manifest = manifest_text(*game, *selected);
    const std::vector<const SaveFile*> blobs = first_met_blobs(*selected);
    if (auto importable = check_importable(*selected, manifest, blobs.size(), limits); !importable) {
        return importable;
    }
    auto folder = destination_folder(destination);
    if (!folder) {
        return fail(folder.error());
    }
    // The archive is flushed before it takes its name, and its folder after,
    // so that the name too is on the device when the export reports
    // success. Once the name is given the export is done, whatever that
    // last flush answers: the whole archive stands under the chosen name,
    // and a failure reported now would be untrue (a retry would only find
    // the name taken). Removing the archive to make it true would not be
    // sounder: the removal waits on the same folder's flush, and throws
    // away a complete archive the user can use.
    durable::FolderSyncs names;
    bool named = false;
    auto published = durable::publish<WrittenArchive>(
        [&] { return write_archive(*folder, engine.data_dir(), manifest, blobs, limits); },
        [&](WrittenArchive& archive) {
            auto given = name_archive(archive, destination, *folder, names);
            named = given.has_value();
            return given;
        },
        names);
    if (!published && named) {
        return {};
    }
    return published;
}

// ---------------------------------------------------------------------------
// Import

void remove_stale_scratch(const fs::path& data_dir, const storage::KeptFolders& kept) {
    storage::remove_temp_dirs(data_dir, kScratchPrefix, kept);
}

Result<std::string> import_archive(Engine& engine, const fs::path& archive, const fs::path& target,
                                   const Limits& limits) {
    if (holds_nul(archive)) {
        return fail(refused_path(archive));
    }
    if (holds_nul(target)) {
        return fail(Error("Select an existing save directory for imported history", refused_path(target)));
    }
    auto scratch_path = storage::create_temp_dir(engine.data_dir(), kScratchPrefix, "", 0777);
    if (!scratch_path) {
        return fail(scratch_path.error());
    }
    Scratch scratch(std::move(*scratch_path));
    return import_from(engine, archive, target, scratch.path(), limits);
}

}  // namespace kestrove::archive

namespace kestrove {

Status Engine::export_archive(std::string_view game_id, std::optional<std::string_view> snapshot_id,
                              const std::filesystem::path& destination) {
    return archive::export_archive(*this, game_id, snapshot_id, destination);
}

Result<std::string> Engine::import_archive(const std::filesystem::path& archive,
                                           const std::filesystem::path& target) {
    return archive::import_archive(*this, archive, target);
}

}  // namespace kestrove
