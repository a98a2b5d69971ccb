/*
 * Tests exporting a game's history to a tar archive of zstd blobs, importing it into a library,
 * and refusing archives that break the rules. Exported and Transferred drive real engines over
 * stored snapshots, while Parts and TarBuilder put archive bytes together by hand, so that a case
 * can differ from a valid archive in one point. The tests built from case tables run their cases
 * against one shared library and compare its state before and after, so a refused import has to
 * leave rows and files as they were. The fault tests put a FaultySystem in place for one scope
 * through ScopedSystem, then check the order of the recorded calls or what is left on disk.
 */
#include "core/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/durable.hpp"
#include "core/engine.hpp"
#include "core/records.hpp"
#include "core/restore.hpp"
#include "core/storage.hpp"
#include "core/tar.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/faulty_system.hpp"
#include "core/tests/support/library.hpp"
#include "core/tests/support/restore_scene.hpp"
#include "core/tests/support/temp_dir.hpp"

namespace kestrove {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The hash is taken through a file because storage::hash_file works on a path. The scratch file is
// removed before the result is looked at, so the folder holds nothing extra afterwards, and a test
// that compares the folder's tree does not see it.
std::string hash_of(const TempDir& dir, const std::string& content) {
    const fs::path path = dir / ".hash-input";
    write_file(path, content);
    auto hash = storage::hash_file(path);
    fs::remove(path);
    EXPECT_TRUE(hash);
    return *hash;
}

// One call makes one complete frame, also for empty content: compress("") is a few bytes long, not
// zero. The tests for extra frames and for unlisted blobs depend on that, since they append or
// pack such a frame as a blob with no content.
std::string compress(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    // The buffer was sized for the worst case, so it is cut to the bytes really written. Without
    // this the blob would carry trailing zero bytes after its frame and would no longer be exactly
    // one frame.
    out.resize(n);
    return out;
}

// Streams the blob through a fixed output buffer, so it works without knowing the content's size
// beforehand. Each round starts with an empty output buffer and appends just the o.pos bytes that
// the call produced, while in.pos moves forward until the input is used up.
std::string decompress(const std::string& blob) {
    std::string out;
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ZSTD_inBuffer in{blob.data(), blob.size(), 0};
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        const std::size_t r = ZSTD_decompressStream(ctx, &o, &in);
        EXPECT_FALSE(ZSTD_isError(r));
        // A failed call need not move in.pos, so staying in the loop could repeat it without end.
        // Leaving by break still reaches the release of the context below.
        if (ZSTD_isError(r)) {
            break;
        }
        out.append(buffer.data(), o.pos);
    }
    ZSTD_freeDCtx(ctx);
    return out;
}

// Every path below `root`, relative, with file contents (folders as "/").
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives the same result as an empty folder. Without this test the directory
    // iterator would throw for a folder that was never made.
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        // is_regular_file follows a symbolic link, so the second test is needed to keep a link
        // from being read as the file it points to. Links and other special files therefore appear
        // as "/" too, and a stray one still changes the map.
        out[rel] = entry.is_regular_file() && !entry.is_symlink() ? read_file(entry.path()) : "/";
    }
    return out;
}

// The tree a save folder holding `files` has: each file and its folders.
std::map<std::string, std::string> tree_of(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : files) {
        out[path] = content;
        // Walks from the file up to the top: "profile/options.ini" adds "profile" and then stops,
        // because the parent of "profile" is empty. The paths must be relative, since the parent
        // of "/" is "/" again and the walk would never end. A folder shared by several files is
        // simply set again to the same value.
        for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path()) {
            out.insert_or_assign(parent.string(), std::string("/"));
        }
    }
    return out;
}

// A library in a temporary folder with helpers to fill it directly through
// the blob store and the database.
struct Library {
    // Declared before the engine because the engine's initialiser uses root. Members are destroyed
    // in reverse order, so the engine is also gone before its folder's owner is.
    TempDir root;
    Engine engine = testing::open_engine(root / "data");

    Game add_game(const std::string& name, const fs::path& save) {
        // The folder has to exist before fs::canonical below, which fails for a missing path. The
        // stored path is the canonical one, and the round-trip test builds its expected path in
        // the same way.
        fs::create_directories(save);
        Game game;
        game.id = *new_id();
        game.name = name;
        game.path = fs::canonical(save).string();
        game.steam_app_id = "42";
        game.retention = "smart";
        game.executables = {"game.bin"};
        EXPECT_TRUE(database::game(engine.db(), game));
        return game;
    }

    // Stores the files through the blob store and records a snapshot.
    Snapshot add_snapshot(Game& game, const std::map<std::string, std::string>& files, const std::string& created,
                          const std::string& label = "", const std::string& kind = "manual") {
        // The scratch folder lies beside "data" and not inside it, so data() never lists it, and
        // it is removed again before the snapshot is returned.
        const fs::path source = root / "source";
        Snapshot snapshot;
        snapshot.id = *new_id();
        snapshot.game_id = game.id;
        snapshot.created_at = created;
        snapshot.kind = kind;
        snapshot.label = label;
        snapshot.notes = "notes of " + label;
        snapshot.is_protected = kind == "panic";
        snapshot.source_path = game.path;
        // The map hands out its paths in byte order, and the snapshot's file list keeps that
        // order. Restore's list check refuses a list in any other order, so a plain insertion
        // order here would make snapshots that cannot be exported.
        for (const auto& [path, content] : files) {
            write_file(source / path, content);
            SaveFile file{path, *storage::hash_file(source / path), content.size(), "2024-05-06T07:08:09.123456789+00:00"};
            // Storing must also succeed for content that the store already holds: in Exported the
            // text "level 1" arrives twice under different names. The hash and size passed here
            // are the ones recorded in the file entry, so record and blob agree.
            EXPECT_TRUE(storage::store(engine.data_dir(), source / path, file.hash, file.size, 3));
            snapshot.files.push_back(file);
            snapshot.size += file.size;
        }
        snapshot.changed = files.size();
        EXPECT_TRUE(database::snapshot(engine.db(), snapshot));
        // The caller's game is changed through the reference, not just the row in the database.
        // That keeps the test's own copy equal to what an export reads, so manifest_text of that
        // copy can be compared byte for byte with the archive's manifest.
        game.last_activity = created;
        EXPECT_TRUE(database::game(engine.db(), game));
        fs::remove_all(source);
        return snapshot;
    }

    std::size_t game_count() { return engine.games()->size(); }
    std::size_t snapshot_count() { return engine.snapshots()->size(); }
    std::map<std::string, std::string> data() { return tree(engine.data_dir()); }
};

// A game with two snapshots: shared content, a nested path, an empty file.
struct Exported {
    Library library;
    Game game;
    Snapshot older;
    Snapshot newer;
    // Between them the two snapshots have six files but four different contents: "level 1", "level
    // 2", "volume=3" and the empty text. "level 1" even changes its name, from slot1.sav in the
    // older snapshot to slot2.sav in the newer, so sharing has to go by content and not by path.
    const std::map<std::string, std::string> older_files = {{"slot1.sav", "level 1"}, {"profile/options.ini", "volume=3"}};
    const std::map<std::string, std::string> newer_files = {
        {"slot1.sav", "level 2"}, {"slot2.sav", "level 1"}, {"profile/options.ini", "volume=3"}, {"empty", ""}};

    // The order of the steps matters. add_game has already written the row when running and error
    // are set, so these two values reach the database only with the second write that add_snapshot
    // makes. The newer snapshot is added last, which leaves its time as the game's last activity.
    Exported() {
        game = library.add_game("Hollow Fen", library.root / "saves");
        // Exported as stored; the import resets these.
        game.running = true;
        game.error = "Save directory unavailable";
        older = library.add_snapshot(game, older_files, "2024-05-01T10:00:00+00:00", "start");
        newer = library.add_snapshot(game, newer_files, "2024-05-02T10:00:00.500+00:00", "boss", "panic");
    }
};

// The command's standard output and error together; a failing exit status
// is added at the end, so a warning or a failure shows in comparisons.
std::string run(const std::string& command) {
    // Stays empty when the command cannot be started, so such a failure shows as a mismatch with
    // the expected text. The standard error is joined to the output by the shell redirection,
    // which is why one pipe is enough.
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    // pclose returns the wait status and not the bare exit code, so on Linux a command that exits
    // with 2 adds "[exit status 512]". A clean exit gives 0 and adds nothing, which lets the
    // callers compare the output exactly.
    if (const int status = ::pclose(pipe); status != 0) {
        out += "[exit status " + std::to_string(status) + "]";
    }
    return out;
}

// Builds the manifest as compact JSON, without spaces and with its keys in the order version,
// game, snapshots. The export tests compare the archive's bytes with this text, so key order and
// the order of the passed snapshots both count. The opening {"version":1 is 12 characters long,
// and the tests for version 2 replace exactly these with substr(12).
std::string manifest_text(const Game& game, const std::vector<Snapshot>& snapshots) {
    std::string text = "{\"version\":1,\"game\":" + to_text(game) + ",\"snapshots\":[";
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (i > 0) text += ',';
        text += to_text(snapshots[i]);
    }
    return text + "]}";
}

// Rebuilds the whole archive from the records and the stored blobs and compares it byte by byte:
// header, data, the next header and the end blocks. A change to any header field, to the order of
// the entries or to the padding fails here, even if other tar programs would still read the
// result.
TEST(ArchiveExport, WritesTheManifestAndEachBlobOnceInOrder) {
    Exported fixture;
    Library& library = fixture.library;
    const fs::path out = library.root / "out" / "history.kestrove";
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(library.engine.export_archive(fixture.game.id, std::nullopt, out));

    const std::string bytes = read_file(out);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Only the archive is left in the folder: no temporary file.
    EXPECT_EQ(tree(out.parent_path()).size(), 1u);

    // The manifest: first entry, exact text, newest snapshot first.
    const std::string manifest = manifest_text(fixture.game, {fixture.newer, fixture.older});
    // The manifest's header is not built like a blob's. No owner ids are set, so those fields stay
    // NUL bytes, the time is 0 and the type flag is '\0', while the blob headers below take the
    // status of the blob file and the type flag '0'.
    tar::HeaderFields header;
    header.name = "manifest.json";
    header.mode = 0600;
    header.size = manifest.size();
    header.type = '\0';
    const auto expected_header = tar::encode_header(header);
    ASSERT_TRUE(expected_header);
    // Guards the substr calls that follow, because substr throws when its start lies beyond the
    // end of the string.
    ASSERT_GT(bytes.size(), 1024u);
    EXPECT_EQ(bytes.substr(0, 512), std::string(reinterpret_cast<const char*>(expected_header->data()), 512));
    EXPECT_EQ(bytes.substr(512, manifest.size()), manifest);

    // The blobs, in the order their hashes are first met, each once, with
    // the blob file's own status in the header and its bytes unchanged.
    std::vector<std::string> order;
    std::set<std::string> seen;
    // Newer before older, the same order as in the manifest. The newer snapshot alone brings in
    // all four blobs, for "empty", "profile/options.ini", "slot1.sav" and "slot2.sav" in this
    // order, and the older one adds none. With the two snapshots swapped the expected order of
    // entries would be a different one.
    for (const Snapshot* s : {&fixture.newer, &fixture.older}) {
        for (const SaveFile& f : s->files) {
            if (seen.insert(f.hash).second) {
                order.push_back(f.hash);
            }
        }
    }
    EXPECT_EQ(order.size(), 4u);  // "level 1" and the options file are shared
    // Skips the manifest's header and its data rounded up to whole blocks. Adding 511 before the
    // division rounds up: 1 byte takes 512, 512 bytes take 512, and 513 bytes take 1024.
    std::size_t offset = 512 + (manifest.size() + 511) / 512 * 512;
    for (const std::string& hash : order) {
        const fs::path blob = *storage::blob_path(library.engine.data_dir(), hash);
        struct stat bs {};
        ASSERT_EQ(::stat(blob.c_str(), &bs), 0);
        tar::HeaderFields fields;
        fields.name = "blobs/" + hash + ".zst";
        // The mode goes in whole, with the file type bits that stat reports and not the permission
        // bits alone. Masking it here or in the export would change the header's digits and its
        // checksum.
        fields.mode = bs.st_mode;
        fields.uid = bs.st_uid;
        fields.gid = bs.st_gid;
        fields.size = static_cast<std::uint64_t>(bs.st_size);
        fields.mtime = bs.st_mtim.tv_sec;
        fields.type = '0';
        const auto h = tar::encode_header(fields);
        ASSERT_TRUE(h);
        EXPECT_EQ(bytes.substr(offset, 512), std::string(reinterpret_cast<const char*>(h->data()), 512)) << hash;
        EXPECT_EQ(bytes.substr(offset + 512, fields.size), read_file(blob));
        offset += 512 + (fields.size + 511) / 512 * 512;
    }
    // Then exactly two zero blocks and nothing else.
    EXPECT_EQ(bytes.size(), offset + 1024);
    // Checked together with the total size above: the size shows that nothing follows the end
    // blocks, and this comparison shows that the last blob's padding ended where the offset says.
    EXPECT_EQ(bytes.substr(offset), std::string(1024, '\0'));

    // The system's own tar reads it and finds the same entries.
    std::string expected_listing = "manifest.json\n";
    for (const std::string& hash : order) {
        expected_listing += "blobs/" + hash + ".zst\n";
    }
    EXPECT_EQ(run("tar -tf '" + out.string() + "'"), expected_listing);
    EXPECT_EQ(run("tar -xOf '" + out.string() + "' manifest.json"), manifest);
}

// Exports single snapshots by id. Each archive has to carry the game's record with just the chosen
// snapshot and just its blobs, although the library holds two others.
TEST(ArchiveExport, OneSnapshotCarriesOnlyItsRecordAndBlobs) {
    Exported fixture;
    Library& library = fixture.library;
    // Adding this snapshot also moves the last activity in fixture.game to 2024-05-03. The
    // manifests compared below contain that game record, so the snapshot has to be added before
    // either export.
    Snapshot empty = library.add_snapshot(fixture.game, {}, "2024-05-03T00:00:00+00:00", "", "safety");
    const fs::path older = library.root / "older.kestrove";
    ASSERT_TRUE(library.engine.export_archive(fixture.game.id, fixture.older.id, older));
    std::string expected = "manifest.json\n";
    // No check for repeated hashes is needed here, because the older snapshot's two files, "level
    // 1" and "volume=3", have different contents.
    for (const SaveFile& f : fixture.older.files) {
        expected += "blobs/" + f.hash + ".zst\n";
    }
    EXPECT_EQ(run("tar -tf '" + older.string() + "'"), expected);
    EXPECT_EQ(run("tar -xOf '" + older.string() + "' manifest.json"), manifest_text(fixture.game, {fixture.older}));

    // A snapshot without files: its record and no blob entry.
    const fs::path none = library.root / "empty.kestrove";
    ASSERT_TRUE(library.engine.export_archive(fixture.game.id, empty.id, none));
    EXPECT_EQ(run("tar -tf '" + none.string() + "'"), "manifest.json\n");
}

// Runs through refusals of every stage, from unknown ids and bad destinations to limits,
// unrestorable lists, damaged blobs and failing writes. After them the output folder must still
// hold just the file that was there first, with its content, and no temporary file.
TEST(ArchiveExport, FailuresLeaveNothingAtTheDestination) {
    Exported fixture;
    Library& library = fixture.library;
    Game other = library.add_game("Other", library.root / "other-saves");
    const fs::path out_dir = library.root / "out";
    fs::create_directories(out_dir);
    write_file(out_dir / "taken.kestrove", "keep me");

    // Lower limits show that the export refuses what the import would.
    archive::Limits small_manifest;
    small_manifest.max_manifest = 100;
    // One byte short of the manifest and the blobs together.
    archive::Limits small_total;
    // The limit is the exact sum of the entries' data less one byte, with each shared blob counted
    // once as the export does. The sum has no headers and no padding in it. The loop below adds
    // the blob files' sizes, since the archive carries the compressed bytes and not the saves' own
    // length.
    small_total.max_total = manifest_text(fixture.game, {fixture.newer, fixture.older}).size() - 1;
    std::set<std::string> hashes;
    for (const Snapshot* s : {&fixture.newer, &fixture.older}) {
        for (const SaveFile& f : s->files) {
            if (hashes.insert(f.hash).second) {
                small_total.max_total += fs::file_size(*storage::blob_path(library.engine.data_dir(), f.hash));
            }
        }
    }
    archive::Limits few_entries;
    few_entries.max_entries = 4;  // the manifest and four blobs make five

    struct Case {
        const char* what;
        std::string game_id;
        std::optional<std::string> snapshot_id;
        fs::path destination;
        archive::Limits limits;
        std::string message;
    };
    // The cases can share the name a.kestrove because each of them has to leave nothing there.
    // Were one of them to write the file, the comparison of the folder's tree would already fail
    // in that round.
    const std::vector<Case> cases = {
        {"unknown game", "no-such-game", std::nullopt, out_dir / "a.kestrove", {}, "Game not found"},
        {"game without snapshots", other.id, std::nullopt, out_dir / "a.kestrove", {}, "No snapshots selected for export"},
        {"snapshot of another game", other.id, fixture.older.id, out_dir / "a.kestrove", {}, "No snapshots selected for export"},
        {"unknown snapshot", fixture.game.id, std::string("nope"), out_dir / "a.kestrove", {}, "No snapshots selected for export"},
        {"root as destination", fixture.game.id, std::nullopt, "/", {}, "Invalid export directory"},
        {"empty destination", fixture.game.id, std::nullopt, "", {}, "Invalid export directory"},
        {"existing file", fixture.game.id, std::nullopt, out_dir / "taken.kestrove", {},
         "Export destination already exists or cannot be written; choose a new filename: "},
        {"manifest over the import's limit", fixture.game.id, std::nullopt, out_dir / "a.kestrove", small_manifest,
         "Manifest is too large"},
        {"total over the import's limit", fixture.game.id, std::nullopt, out_dir / "a.kestrove", small_total,
         "Archive exceeds the 100 GB import limit"},
        {"more entries than the import takes", fixture.game.id, std::nullopt, out_dir / "a.kestrove", few_entries,
         "Archive holds too many entries"},
    };
    for (const Case& c : cases) {
        // A view into the case's own string. The case lives in the vector for the whole loop, so
        // the view stays valid during the call, and a missing id stays an empty optional, which
        // selects the entire history.
        std::optional<std::string_view> snapshot;
        if (c.snapshot_id) {
            snapshot = *c.snapshot_id;
        }
        auto result = archive::export_archive(library.engine, c.game_id, snapshot, c.destination, c.limits);
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(result.error().user_text().starts_with(c.message)) << c.what << ": " << result.error().user_text();
        EXPECT_EQ(tree(out_dir), (std::map<std::string, std::string>{{"taken.kestrove", "keep me"}})) << c.what;
    }

    // A snapshot whose file list restore (and so the import) would refuse
    // is not exported.
    Snapshot unrestorable = fixture.older;
    unrestorable.id = *new_id();
    // The older files are profile/options.ini and then slot1.sav, so the swap puts slot1.sav
    // first. The path that breaks the order is then profile/options.ini, now at the back, and it
    // is the one the expected message names. The database accepts such a list, so the refusal has
    // to come from the export.
    std::swap(unrestorable.files.front(), unrestorable.files.back());
    ASSERT_TRUE(database::snapshot(library.engine.db(), unrestorable));
    auto refused = library.engine.export_archive(fixture.game.id, std::nullopt, out_dir / "a.kestrove");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_text(), "Snapshot " + unrestorable.id + " (" + unrestorable.created_at +
                                               ") cannot be restored: Snapshot files are not in path order: " +
                                               unrestorable.files.back().path);
    EXPECT_EQ(tree(out_dir), (std::map<std::string, std::string>{{"taken.kestrove", "keep me"}}));
    // Removed again, because otherwise the exports below would already fail on this snapshot's
    // file list and never get as far as the blobs.
    ASSERT_TRUE(database::delete_snapshot(library.engine.db(), unrestorable.id));

    // A missing or corrupt blob fails the export with the store's check.
    const fs::path blob = *storage::blob_path(library.engine.data_dir(), fixture.older.files[0].hash);
    const std::string original = read_file(blob);
    // Write permission is added first, so that the file can be overwritten whatever mode the store
    // gave it. The replacement is itself a proper zstd frame with other content, so the failure
    // must come from comparing the content with the blob's name and not from unpacking it.
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    write_file(blob, compress("tampered"));
    auto corrupt = library.engine.export_archive(fixture.game.id, std::nullopt, out_dir / "b.kestrove");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message(), "Integrity check failed for blob " + fixture.older.files[0].hash);
    fs::remove(blob);
    auto missing = library.engine.export_archive(fixture.game.id, std::nullopt, out_dir / "b.kestrove");
    EXPECT_FALSE(missing);
    EXPECT_EQ(tree(out_dir).size(), 1u);
    // Puts the sound bytes back, so that the injected faults are the only reason left for the
    // exports below to fail.
    write_file(blob, original);

    // A write or flush that fails leaves no temporary file behind.
    for (os::Op op : {os::Op::write, os::Op::sync}) {
        os::FaultySystem faults;
        faults.fail(op, 1, ENOSPC, out_dir.string());
        os::ScopedSystem use(faults);
        EXPECT_FALSE(library.engine.export_archive(fixture.game.id, std::nullopt, out_dir / "c.kestrove"));
    }
    EXPECT_EQ(tree(out_dir).size(), 1u);
}

// A new name in a folder lasts through a power loss only once the folder itself is flushed, so a
// flush of the folder that came before the naming would be of no use. The test therefore looks at
// the order of the recorded calls and not just at their presence.
TEST(ArchiveExport, FlushesTheDestinationFolderAfterTheArchiveIsNamed) {
    Exported fixture;
    Library& library = fixture.library;
    const fs::path out_dir = library.root / "out";
    fs::create_directories(out_dir);
    const fs::path destination = out_dir / "history.kestrove";

    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        auto exported = library.engine.export_archive(fixture.game.id, std::nullopt, destination);
        ASSERT_TRUE(exported) << exported.error().user_text();
    }
    const auto history = faults.history();
    // The size of the history stands for "not found": no index can equal it, and the assertion
    // after the loop turns it into a failure. Both calls that can give the archive its name are
    // looked for, since which one is used depends on the file system.
    std::size_t named = history.size();
    for (std::size_t i = 0; i < history.size(); ++i) {
        if ((history[i].op == os::Op::rename_exclusive || history[i].op == os::Op::link) &&
            history[i].path == destination.string()) {
            named = i;
        }
    }
    ASSERT_LT(named, history.size());
    bool flushed = false;
    // The search begins after the naming, so a flush of the same folder made earlier does not
    // count.
    for (std::size_t i = named + 1; i < history.size(); ++i) {
        flushed = flushed || (history[i].op == os::Op::sync && history[i].path == out_dir.string());
    }
    EXPECT_TRUE(flushed);

}

// Once the archive has its name the export is done: a folder that cannot
// be flushed afterwards changes nothing of the complete archive that
// stands under that name, so no failure is reported for it.
TEST(ArchiveExport, AnArchiveThatHasItsNameIsDoneThoughItsFolderCannotBeFlushed) {
    Exported fixture;
    Library& library = fixture.library;
    const fs::path out_dir = library.root / "out";
    fs::create_directories(out_dir);
    const fs::path first = out_dir / "history.kestrove";
    const fs::path second = out_dir / "second.kestrove";
    // This archive is made without faults and serves as the reference. The history does not change
    // in between, so the second export has to give the very same bytes, which is compared further
    // down.
    ASSERT_TRUE(library.engine.export_archive(fixture.game.id, std::nullopt, first));

    os::FaultySystem failing;
    // Exact matching is needed here. The temporary archive lies in this folder, so its path begins
    // with the folder's path, and a looser match would hit the flush of the archive itself, which
    // has to succeed in this part of the test.
    failing.fail_exact(os::Op::sync, 1, EIO, out_dir.string());
    {
        os::ScopedSystem use(failing);
        auto result = library.engine.export_archive(fixture.game.id, std::nullopt, second);
        ASSERT_TRUE(result) << result.error().user_text();
    }
    EXPECT_EQ(failing.calls(os::Op::sync), 2) << "the archive's flush, then the folder's";
    const auto files = tree(out_dir);
    EXPECT_EQ(files.size(), 2u) << "no temporary file left";
    EXPECT_EQ(files.at("second.kestrove"), read_file(first));

    // A failure before the name is given still leaves nothing under it.
    os::FaultySystem failing_file;
    // Here the path is the beginning of the temporary file's name, so the fault hits the flush of
    // the archive's content. That comes before the naming, which is why this export has to report
    // the error and must leave nothing called third.kestrove.
    failing_file.fail(os::Op::sync, 1, EIO, (out_dir / ".tmp").string());
    {
        os::ScopedSystem use(failing_file);
        auto result = library.engine.export_archive(fixture.game.id, std::nullopt, out_dir / "third.kestrove");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().user_text().starts_with("Input/output error: " + (out_dir / ".tmp").string()))
            << result.error().user_text();
    }
    EXPECT_EQ(tree(out_dir).size(), 2u);
}

// A stick whose file system has neither exclusive rename (EINVAL) nor hard
// links (EPERM), as exFAT through FUSE: blobs are still stored in a data
// folder there and archives still exported, and an existing file is still
// never replaced.
TEST(ArchiveExport, WorksOnAFileSystemWithoutExclusiveRenameOrHardLinks) {
    os::reset_rename_probe();
    os::FaultySystem faults;
    faults.fail(os::Op::rename_exclusive, 0, EINVAL);
    faults.fail(os::Op::link, 0, EPERM);
    // Active until the test ends, and declared before the fixture, so the fixture is also
    // destroyed under it. Storing the blobs, exporting and verifying the library all run with both
    // calls failing.
    os::ScopedSystem use(faults);

    Exported fixture;  // its blobs are stored under these faults
    Library& library = fixture.library;
    // Shows that the faults were really met while the fixture stored its blobs. Without a refused
    // link the test could pass on the ordinary path and prove nothing about the fallback.
    EXPECT_GT(faults.calls(os::Op::link), 0);
    const fs::path out_dir = library.root / "stick";
    fs::create_directories(out_dir);
    write_file(out_dir / "taken.kestrove", "keep me");

    const fs::path destination = out_dir / "history.kestrove";
    auto exported = library.engine.export_archive(fixture.game.id, std::nullopt, destination);
    ASSERT_TRUE(exported) << exported.error().user_text();
    EXPECT_EQ(run("tar -xOf '" + destination.string() + "' manifest.json"),
              manifest_text(fixture.game, {fixture.newer, fixture.older}));

    // With neither call at hand the export must find the existing file in some other way. The text
    // after the semicolon is the system's own reason with the path, and the content of the file is
    // compared below to show that it was not touched.
    auto refused = library.engine.export_archive(fixture.game.id, std::nullopt, out_dir / "taken.kestrove");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_text(),
              "Export destination already exists or cannot be written; choose a new filename: File exists: " +
                  (out_dir / "taken.kestrove").string());
    auto files = tree(out_dir);
    EXPECT_EQ(files.size(), 2u);  // no temporary file left
    EXPECT_EQ(files["taken.kestrove"], "keep me");
    auto health = library.engine.verify_library();
    ASSERT_TRUE(health) << health.error().user_text();
    EXPECT_TRUE(health->corrupt_blobs.empty());
    EXPECT_TRUE(health->missing_blobs.empty());
    os::reset_rename_probe();
}

// The fixture's history exported and imported into a second library, into
// a folder that holds a file of the user's.
struct Transferred {
    // The order of the members is essential. The initialiser of id runs transfer(), which uses
    // fixture, second, out and target, so these must all be declared, and thereby built, before
    // it.
    Exported fixture;
    Library second;
    fs::path out = fixture.library.root / "history.kestrove";
    fs::path target = second.root / "new saves";
    Result<std::string> id = transfer();

    Result<std::string> transfer() {
        // An error of the export is passed on as the result, so a test's single check of id covers
        // both halves of the transfer.
        if (auto exported = fixture.library.engine.export_archive(fixture.game.id, std::nullopt, out); !exported) {
            return fail(exported.error());
        }
        fs::create_directories(target);
        write_file(target / "untouched.sav", "the user's own file");
        return second.engine.import_archive(out, target);
    }
};

// Compares the imported records with the originals field by field, then the stored blobs byte by
// byte, and finally imports the same archive again to show that the two games are independent
// while their blobs are shared.
TEST(ArchiveImport, RoundTripGivesTheSameHistoryAndContent) {
    Transferred t;
    ASSERT_TRUE(t.id) << t.id.error().user_text();
    Exported& fixture = t.fixture;
    Library& second = t.second;
    const fs::path& target = t.target;
    const fs::path& out = t.out;
    const auto& id = t.id;

    auto game = second.engine.game(*id);
    ASSERT_TRUE(game);
    // A UUID in text form has 36 characters: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(id->size(), 36u);
    EXPECT_NE(*id, fixture.game.id);
    // Starts as a full copy, so each field not changed below has to survive the transfer as it
    // was. The fixture set running to true and gave the game an error, so the last lines test a
    // real reset and not values that were already at rest.
    Game expected_game = fixture.game;
    expected_game.id = *id;
    expected_game.path = fs::canonical(target).string();
    expected_game.watching = false;
    expected_game.running = false;
    expected_game.error.reset();
    EXPECT_EQ(*game, expected_game);

    auto snapshots = second.engine.snapshots();
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->size(), 2u);
    const std::vector<Snapshot> originals = {fixture.newer, fixture.older};
    for (std::size_t i = 0; i < 2; ++i) {
        const Snapshot& imported = (*snapshots)[i];
        // The same approach as for the game: a copy of the original with just the ids and the
        // source path replaced. The new id is taken from the imported record after checking that
        // it differs, since its value cannot be known beforehand.
        Snapshot expected = originals[i];
        EXPECT_NE(imported.id, expected.id);
        expected.id = imported.id;
        expected.game_id = *id;
        expected.source_path = expected_game.path;
        EXPECT_EQ(imported, expected);
        // Every file's content comes back byte for byte from the new store.
        for (const SaveFile& file : imported.files) {
            const fs::path blob = *storage::blob_path(second.engine.data_dir(), file.hash);
            const fs::path original = *storage::blob_path(fixture.library.engine.data_dir(), file.hash);
            // The compressed bytes are compared, not just the content, so an import that packed
            // the blobs anew would fail here even if every file still unpacked correctly.
            EXPECT_EQ(read_file(blob), read_file(original));
            // Unpacks the blob and hashes the result, which shows that the blob's name still fits
            // its content. The scratch file of hash_of goes into the library's root and not into
            // its data folder, so the checks of the data folder below are not disturbed.
            EXPECT_EQ(hash_of(second.root, decompress(read_file(blob))), file.hash);
        }
    }
    for (const SaveFile& file : fixture.newer.files) {
        if (file.path == "slot1.sav") {
            EXPECT_EQ(decompress(read_file(*storage::blob_path(second.engine.data_dir(), file.hash))), "level 2");
        }
    }

    // The target folder was only read; no scratch folder is left.
    EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"untouched.sav", "the user's own file"}}));
    for (const auto& [path, content] : second.data()) {
        EXPECT_FALSE(path.starts_with(".tmp")) << path;
    }

    // A second import into another folder is an independent game and
    // writes no new blob.
    const auto blobs_before = tree(second.engine.data_dir() / "blobs");
    const fs::path target2 = second.root / "other saves";
    fs::create_directories(target2);
    auto id2 = second.engine.import_archive(out, target2);
    ASSERT_TRUE(id2) << id2.error().user_text();
    EXPECT_NE(*id2, *id);
    EXPECT_EQ(second.game_count(), 2u);
    EXPECT_EQ(second.snapshot_count(), 4u);
    EXPECT_EQ(tree(second.engine.data_dir() / "blobs"), blobs_before);
}

TEST(ArchiveImport, RestoringImportedSnapshotsGivesTheOriginalFiles) {
    Transferred t;
    ASSERT_TRUE(t.id) << t.id.error().user_text();
    auto snapshots = t.second.engine.snapshots();
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->size(), 2u);
    // Newest first: the panic save, then the first checkpoint.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> order = {
        {(*snapshots)[1].id, t.fixture.older_files}, {(*snapshots)[0].id, t.fixture.newer_files}};
    // The older snapshot is restored first, into a folder that still holds untouched.sav. The tree
    // must then equal the snapshot's files alone, so a restore also removes what the snapshot does
    // not contain. The second restore has to change slot1.sav and bring slot2.sav and the empty
    // file.
    for (const auto& [snapshot_id, files] : order) {
        auto report = t.second.engine.restore_report(snapshot_id);
        ASSERT_TRUE(report) << report.error().user_text();
        EXPECT_EQ(report->status, "restored");
        EXPECT_EQ(tree(t.target), tree_of(files));
    }
}

// Builds tar streams by hand, entry by entry.
struct TarBuilder {
    std::string bytes;

    TarBuilder& entry(const std::string& name, const std::string& data, char type = '0') {
        tar::HeaderFields fields;
        fields.name = name;
        fields.mode = 0644;
        fields.uid = 0;
        fields.gid = 0;
        fields.type = type;
        fields.size = data.size();
        // The padding fills the last block: 100 bytes of data get 412 zero bytes. The outer
        // remainder matters for full blocks and for empty data, where 512 - 0 would otherwise add
        // a whole block of zeros, which a reader takes for the end of the archive.
        return header(fields).raw(data + std::string((512 - data.size() % 512) % 512, '\0'));
    }
    // Writes the header alone, with no data behind it, so that a case can claim a size of 100 GiB
    // without having to supply the bytes. Names must stay below 100 bytes, since encode_header
    // refuses longer ones; a blob entry's name takes 6 + 64 + 4 = 74.
    TarBuilder& header(const tar::HeaderFields& fields) {
        auto block = tar::encode_header(fields);
        EXPECT_TRUE(block);
        return raw(std::string(reinterpret_cast<const char*>(block->data()), block->size()));
    }
    TarBuilder& raw(const std::string& data) {
        bytes += data;
        return *this;
    }
    // Two zero blocks, as Writer::finish writes them. It is a separate step so that cases can add
    // entries to a valid archive first, or leave the end out on purpose to get a truncated stream.
    TarBuilder& end() { return raw(std::string(1024, '\0')); }
};

// A valid archive's parts, built without a library: the game, one
// snapshot, its blobs. Each hostile case changes one thing.
struct Parts {
    TempDir scratch;
    Game game;
    Snapshot snapshot;
    // Ordered by hash, which need not be the order of the file records. The first blob of the map
    // can therefore belong to either file, and tests that need the blob of a certain file must
    // take the hash from snapshot.files.
    std::map<std::string, std::string> blobs;  // hash -> blob bytes

    // Ids and times are fixed texts, so two objects made separately give the same manifest and the
    // same hashes. Tests use this to take a second object, change its blobs, and still compare
    // with the hashes of the first.
    Parts() {
        game.id = "11111111-2222-4333-8444-555555555555";
        game.name = "Imported";
        game.path = "/somewhere/else";
        game.retention = "100";
        game.executables = {};
        snapshot.id = "66666666-7777-4888-9999-000000000000";
        snapshot.game_id = game.id;
        snapshot.created_at = "2024-01-01T00:00:00+00:00";
        snapshot.kind = "automatic";
        // The contents are chosen so that the paths come out in byte order, alpha.sav before
        // beta.sav, as restore's list check requires. The sizes add up to 5 + 4 = 9 bytes.
        for (const std::string content : {"alpha", "beta"}) {
            const std::string hash = hash_of(scratch, content);
            blobs[hash] = compress(content);
            snapshot.files.push_back({content + ".sav", hash, content.size(), "2024-01-01T00:00:00+00:00"});
            snapshot.size += content.size();
        }
    }
    std::string manifest() const { return manifest_text(game, {snapshot}); }
    // An empty override means the object's own manifest. The end blocks are not written here, so
    // the caller can append further entries; a caller that wants a complete archive has to call
    // end() itself.
    TarBuilder builder(const std::string& manifest_text_override = "") const {
        TarBuilder b;
        b.entry("manifest.json", manifest_text_override.empty() ? manifest() : manifest_text_override);
        for (const auto& [hash, data] : blobs) {
            b.entry("blobs/" + hash + ".zst", data);
        }
        return b;
    }
};

// The error's whole text equals `message`, or begins with it when it ends
// in "..." (for texts that carry a path or an operating system's wording).
void expect_message(const Error& error, const std::string& message, const char* what) {
    const std::string text = error.user_text();
    // The three dots are cut off before the comparison, so they never have to appear in the error
    // itself. A message without them must match to its last character, which keeps an added or
    // lost detail from going unnoticed.
    if (message.ends_with("...")) {
        EXPECT_TRUE(text.starts_with(message.substr(0, message.size() - 3))) << what << ": " << text;
    } else {
        EXPECT_EQ(text, message) << what;
    }
}

// The library's state that an import must leave alone when it fails.
struct State {
    std::size_t games;
    std::size_t snapshots;
    std::map<std::string, std::string> data;
    // Compares all three members, so a difference in the number of rows, in the set of files or in
    // any file's bytes makes two states unequal.
    bool operator==(const State&) const = default;
};

State state_of(Library& library) {
    auto data = library.data();
    // The database files change on every read; their rows are compared.
    std::erase_if(data, [](const auto& e) { return e.first.starts_with("library.sqlite3"); });
    return {library.game_count(), library.snapshot_count(), data};
}

// Each case is an archive that breaks one rule or breaks two to show which is checked first. The
// import must fail with the expected message, and the library and the target folder must look as
// they did before.
TEST(ArchiveImport, RefusesHostileArchivesAndLeavesTheLibraryAsItWas) {
    Library library;
    // The library is given a game and a snapshot first, so that the comparison of states would
    // also show harm done to records and blobs that were there already.
    Game existing = library.add_game("Existing", library.root / "existing");
    library.add_snapshot(existing, {{"keep.sav", "keep"}}, "2024-02-02T00:00:00+00:00");
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    const fs::path archives = library.root / "archives";
    fs::create_directories(archives);

    const Parts parts;
    const std::string first_hash = parts.blobs.begin()->first;
    // The first blob holds other content of the same length.
    Parts mismatched;
    // Which file the smallest hash belongs to is not known here, so the replacement is chosen to
    // fit: "gamma" has the five bytes of "alpha", "ruby" the four bytes of "beta". With the length
    // right, the size rule cannot fire and just the comparison of the hash is left to fail.
    mismatched.blobs[first_hash] = compress(std::string(mismatched.snapshot.files[0].hash == first_hash ? "gamma" : "ruby"));
    // Has the proper form of a hash, 64 lower-case hexadecimal characters, but belongs to no file
    // record. It gets past the checks of the name's form and so reaches the later rules.
    const std::string other_hash = std::string(64, 'c');
    // Changes a copy of the snapshot and returns just the manifest's text. The blob entries that
    // the builder adds stay those of the unchanged parts, so an altered record meets the right
    // blobs.
    auto with_snapshot = [&](const std::function<void(Snapshot&)>& change) {
        Snapshot s = parts.snapshot;
        change(s);
        return manifest_text(parts.game, {s});
    };
    auto with_game = [&](const std::function<void(Game&)>& change) {
        Game g = parts.game;
        change(g);
        return manifest_text(g, {parts.snapshot});
    };
    auto valid = [&] { return parts.builder(); };
    // The manifest without the blob of the first file record: every blob an
    // archive carries must be one its manifest lists.
    auto without_first_blob = [&](const std::string& manifest) {
        TarBuilder b;
        b.entry("manifest.json", manifest);
        for (const auto& [hash, data] : parts.blobs) {
            // Compares with the hash in the first file record and not with the first key of the
            // map, since the two can name different blobs.
            if (hash != parts.snapshot.files[0].hash) b.entry("blobs/" + hash + ".zst", data);
        }
        return b;
    };
    tar::HeaderFields huge;
    huge.name = "blobs/" + other_hash + ".zst";
    huge.type = '0';
    // One byte over 100 GiB. Eleven octal digits end just below 8 GiB, so encode_header has to
    // write this size in the base-256 form, and the reader must decode that form before the limit
    // can be applied at all.
    huge.size = (std::uint64_t{100} << 30) + 1;
    // Exactly at the limit. Its case leaves the manifest out, because the manifest's own bytes
    // would already push the total over. The rule then lets the entry pass, and the import fails
    // later because the data is not there, which the message about truncation shows.
    tar::HeaderFields exact = huge;
    exact.size = std::uint64_t{100} << 30;
    // After the manifest, a size that no 64-bit total can add.
    tar::HeaderFields endless = huge;
    // The manifest's bytes come first, so adding this size to the running total passes the end of
    // 64 bits. An unchecked sum would wrap round to a small number and slip under the 100 GiB
    // limit.
    endless.size = UINT64_MAX;
    tar::HeaderFields big_manifest;
    big_manifest.name = "manifest.json";
    big_manifest.type = '0';
    // 64 MiB and one byte, 67108865. As with the total, the case beside it has the exact limit,
    // and its different error shows that the rule refuses only what lies above.
    big_manifest.size = (std::uint64_t{64} << 20) + 1;
    tar::HeaderFields manifest_at_limit = big_manifest;
    manifest_at_limit.size = std::uint64_t{64} << 20;
    std::string bad_checksum = valid().end().bytes;
    // Byte 3 is the "i" of manifest.json, which becomes "h". The header's sum changes by one while
    // its checksum field stays the same and is still well-formed, so the comparison of the two is
    // what has to fail.
    bad_checksum[3] ^= 1;
    const std::string whole = valid().end().bytes;
    const std::string blob0 = parts.blobs.begin()->second;

    struct Case {
        const char* what;
        std::string archive;
        std::string message;  // the whole message, or its beginning when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"directory entry", valid().entry("blobs/", "", '5').end().bytes, "Archive must contain only regular files"},
        {"symbolic link", valid().entry("link", "", '2').end().bytes, "Archive must contain only regular files"},
        {"hard link", valid().entry("hard", "", '1').end().bytes, "Archive must contain only regular files"},
        {"character device", valid().entry("dev", "", '3').end().bytes, "Archive must contain only regular files"},
        {"block device", valid().entry("dev", "", '4').end().bytes, "Archive must contain only regular files"},
        {"FIFO", valid().entry("fifo", "", '6').end().bytes, "Archive must contain only regular files"},
        {"contiguous file", valid().entry("c", "", '7').end().bytes, "Archive must contain only regular files"},
        {"pax extension header", valid().entry("pax", "20 path=manifest.json\n", 'x').end().bytes,
         "Archive must contain only regular files"},
        {"total over 100 GiB", valid().header(huge).end().bytes, "Archive exceeds the 100 GB import limit"},
        {"sizes beyond 64 bits", TarBuilder().entry("manifest.json", parts.manifest()).header(endless).end().bytes,
         "Archive size overflow"},
        {"total exactly 100 GiB passes the rule", TarBuilder().header(exact).end().bytes, "Archive is truncated"},
        {"name not UTF-8", valid().entry("blobs/\xff.zst", "").end().bytes, "Invalid archive filename"},
        {"parent step", valid().entry("../evil", "x").end().bytes, "Unsafe file path: ../evil"},
        {"parent step inside", valid().entry("blobs/../../evil.zst", "x").end().bytes, "Unsafe file path: blobs/../../evil.zst"},
        {"absolute path", valid().entry("/etc/evil", "x").end().bytes, "Unsafe file path: /etc/evil"},
        {"long name with a parent step",
         valid().entry("././@LongLink", "../" + std::string(120, 'x') + '\0', 'L').entry("short", "x").end().bytes,
         "Unsafe file path: ../" + std::string(120, 'x')},
        {"duplicate manifest", valid().entry("manifest.json", parts.manifest()).end().bytes, "Duplicate archive entry"},
        {"duplicate blob", valid().entry("blobs/" + first_hash + ".zst", blob0).end().bytes, "Duplicate archive entry"},
        {"extra file", valid().entry("notes.txt", "hi").end().bytes, "Unexpected archive entry"},
        {"blob outside the blobs folder", valid().entry(first_hash + ".zst", blob0).end().bytes, "Unexpected archive entry"},
        {"blob without suffix", valid().entry("blobs/" + other_hash, "").end().bytes, "Unexpected archive entry"},
        {"manifest over 64 MiB", TarBuilder().header(big_manifest).end().bytes, "Manifest is too large"},
        {"manifest of exactly 64 MiB passes the rule", TarBuilder().header(manifest_at_limit).end().bytes,
         "Archive is truncated"},
        {"one-character hash", valid().entry("blobs/a.zst", "").end().bytes, "Invalid content hash"},
        {"upper-case hash", valid().entry("blobs/" + std::string(64, 'A') + ".zst", "").end().bytes, "Invalid content hash"},
        {"truncated entry", whole.substr(0, 512 + 100), "Archive is truncated"},
        {"no end-of-archive block", valid().bytes, "Archive is truncated"},
        {"bad header checksum", bad_checksum, "Archive header checksum mismatch"},
        {"no manifest", TarBuilder().entry("blobs/" + first_hash + ".zst", blob0).end().bytes, "No such file or directory..."},
        {"manifest not JSON", parts.builder("{\"version\":1,").end().bytes, "EOF while parsing ..."},
        {"manifest without snapshots key",
         parts.builder("{\"version\":1,\"game\":" + to_text(parts.game) + "}").end().bytes,
         "missing field `snapshots` at line 1 column ..."},
        {"manifest version 2", parts.builder("{\"version\":2" + parts.manifest().substr(12)).end().bytes,
         "Unsupported or empty Kestrove archive"},
        {"no snapshots", TarBuilder().entry("manifest.json", manifest_text(parts.game, {})).end().bytes,
         "Unsupported or empty Kestrove archive"},
        {"bad time text", parts.builder(with_snapshot([](Snapshot& s) { s.created_at = "yesterday"; })).end().bytes,
         parse_time("yesterday").error().message()},
        {"bad modification time",
         parts.builder(with_snapshot([](Snapshot& s) { s.files[0].modified = "2024-13-01T00:00:00Z"; })).end().bytes,
         parse_time("2024-13-01T00:00:00Z").error().message()},
        {"kind in other case", parts.builder(with_snapshot([](Snapshot& s) { s.kind = "Manual"; })).end().bytes,
         "Unknown snapshot kind in archive"},
        {"unsafe file record", parts.builder(with_snapshot([](Snapshot& s) { s.files[0].path = "../up.sav"; })).end().bytes,
         "Unsafe file path: ../up.sav"},
        {"duplicate file record",
         parts.builder(with_snapshot([](Snapshot& s) { s.files[1].path = s.files[0].path; })).end().bytes,
         "Duplicate snapshot filename"},
        {"bad hash in a record",
         without_first_blob(with_snapshot([](Snapshot& s) { s.files[0].hash = "XYZ"; })).end().bytes,
         "Invalid content hash"},
        // The archive carries the blob under its right name, which the
        // manifest then does not list.
        {"upper-case hash in a record",
         parts.builder(with_snapshot([&](Snapshot& s) {
                           for (char& c : s.files[0].hash) c = static_cast<char>(std::toupper(c));
                       })).end().bytes,
         "Invalid content hash"},
        {"parent step as a record's hash",
         parts.builder(with_snapshot([](Snapshot& s) { s.files[0].hash = "../" + s.files[0].hash; })).end().bytes,
         "Invalid content hash"},
        {"repeated path after an unsafe one",
         parts.builder(with_snapshot([](Snapshot& s) {
                           // Both records get the same unsafe path, so two rules are broken at
                           // once. The expected message is the one about the unsafe path, so a
                           // path's safety has to be checked before its repetition.
                           s.files[0].path = "/abs.sav";
                           s.files[1].path = "/abs.sav";
                       })).end().bytes,
         "Unsafe file path: /abs.sav"},
        {"bad time before a bad path",
         parts.builder(with_snapshot([](Snapshot& s) {
                           // The time and the path of one record are both wrong, and the error
                           // about the time has to win. This fixes the order of the checks inside
                           // a single record.
                           s.files[0].modified = "noon";
                           s.files[0].path = "../up.sav";
                       })).end().bytes,
         parse_time("noon").error().message()},
        {"blob the archive does not carry",
         without_first_blob(with_snapshot([&](Snapshot& s) { s.files[0].hash = other_hash; })).end().bytes,
         "No such file or directory..."},
        {"blob content does not match its name", mismatched.builder().end().bytes,
         "Integrity check failed for blob " + first_hash},
        {"blob longer than recorded", parts.builder(with_snapshot([](Snapshot& s) { s.files[0].size -= 1; })).end().bytes,
         "Blob exceeds recorded size"},
        {"blob no record uses", valid().entry("blobs/" + other_hash + ".zst", compress("")).end().bytes,
         "Unexpected archive entry: no snapshot uses blobs/" + other_hash + ".zst"},
        {"unknown retention policy", parts.builder(with_game([](Game& g) { g.retention = "forever"; })).end().bytes,
         "Unknown retention policy"},
    };
    // Taken once, before the loop. Every case is compared with this first state, so something left
    // behind by one case cannot become the accepted starting point of the next.
    State before = state_of(library);
    int n = 0;
    for (const Case& c : cases) {
        const fs::path path = archives / ("case" + std::to_string(n++) + ".kestrove");
        write_file(path, c.archive);
        auto result = library.engine.import_archive(path, target);
        ASSERT_FALSE(result) << c.what;
        expect_message(result.error(), c.message, c.what);
        EXPECT_EQ(state_of(library), before) << c.what;
        EXPECT_TRUE(tree(target).empty()) << c.what;
    }
}

// A snapshot whose file list restore would refuse is never imported: after
// its own checks of each file the import asks restore's list check, names
// the snapshot and the path, and leaves the library as it was.
TEST(ArchiveImport, RefusesSnapshotsThatRestoreWouldRefuse) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    const Parts parts;
    struct Case {
        const char* what;
        std::string first;   // the path of the "alpha" file
        std::string second;  // the path of the "beta" file
        std::string message;
        // The import's own words for what it checks itself; empty: the
        // restore's refusal, naming the snapshot.
        std::string import_message = "";
    };
    const std::vector<Case> cases = {
        {"repeated separator", "alpha.sav", "slot//beta.sav",
         "Snapshot file path is not in the form a scan records: slot//beta.sav"},
        {"dot step", "alpha.sav", "slot/./beta.sav", "Snapshot file path is not in the form a scan records: slot/./beta.sav"},
        {"dot step at the end", "alpha.sav", "slot/.", "Snapshot file path is not in the form a scan records: slot/."},
        {"trailing separator", "alpha.sav", "slot/", "Snapshot file path is not in the form a scan records: slot/"},
        {"not in path order", "beta.sav", "alpha.sav", "Snapshot files are not in path order: alpha.sav"},
        {"bytes order, not letters", "b.sav", "B.sav", "Snapshot files are not in path order: B.sav"},
        {"duplicate", "slot.sav", "slot.sav", "Snapshot has duplicate file paths", "Duplicate snapshot filename"},
        {"file inside a file", "slot", "slot/beta.sav", "Snapshot holds a file inside another file: slot/beta.sav"},
        {"backslash", "alpha.sav", "slot\\beta.sav", "Unsafe file path: slot\\beta.sav", "Unsafe file path: slot\\beta.sav"},
        {"parent step", "alpha.sav", "slot/../beta.sav", "Unsafe file path: slot/../beta.sav",
         "Unsafe file path: slot/../beta.sav"},
    };
    const State before = state_of(library);
    int n = 0;
    for (const Case& c : cases) {
        // Only the two paths differ from the valid snapshot. Hashes, sizes and blobs stay right,
        // so the refusal can come from nothing but the list of paths.
        Snapshot snapshot = parts.snapshot;
        snapshot.files[0].path = c.first;
        snapshot.files[1].path = c.second;
        // Restore refuses the same list with the same words.
        auto restorable = restore::check_files(snapshot.files);
        ASSERT_FALSE(restorable) << c.what;
        EXPECT_EQ(restorable.error().message(), c.message) << c.what;

        // A good snapshot before it does not let it through.
        Snapshot good = parts.snapshot;
        // The good snapshot needs an id of its own to stand beside the bad one. It comes first in
        // the manifest, so a check that looked at the first snapshot alone would let the archive
        // through.
        good.id = "77777777-7777-4777-8777-777777777777";
        const fs::path path = library.root / ("lists" + std::to_string(n++) + ".kestrove");
        write_file(path, parts.builder(manifest_text(parts.game, {good, snapshot})).end().bytes);
        auto result = library.engine.import_archive(path, target);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().user_text(),
                  !c.import_message.empty() ? c.import_message
                                            : "Archive snapshot " + parts.snapshot.id +
                                                  " (2024-01-01T00:00:00+00:00) cannot be restored: " + c.message)
            << c.what;
        EXPECT_EQ(state_of(library), before) << c.what;
    }

    // Nested paths in scan order import.
    Snapshot nested = parts.snapshot;
    // A close call that has to pass: "profile 1/slot.sav" is the beginning of the next path as
    // text, but slot.sav.bak is another name and no folder inside slot.sav. A check for a file
    // inside a file that left out the separator would refuse this list.
    nested.files[0].path = "profile 1/slot.sav";
    nested.files[1].path = "profile 1/slot.sav.bak/x";
    EXPECT_TRUE(restore::check_files(nested.files));
    const fs::path path = library.root / "nested.kestrove";
    write_file(path, parts.builder(manifest_text(parts.game, {nested})).end().bytes);
    auto imported = library.engine.import_archive(path, target);
    EXPECT_TRUE(imported) << imported.error().user_text();
}

TEST(ArchiveImport, ReadsTheManifestByTheRecordRules) {
    Library library;
    Parts parts;
    // The two records as valid JSON texts, from which the cases put together manifests by hand in
    // orders and shapes that manifest_text never makes.
    const std::string game = to_text(parts.game);
    const std::string snapshots = "[" + to_text(parts.snapshot) + "]";
    struct Case {
        const char* what;
        std::string manifest;
        std::string message;  // empty: the import succeeds
    };
    // The columns count characters from 1. In {"version":1,"version":1} the second key ends with
    // its quote at column 22, and in {"version":4294967296} the last digit stands at column 21.
    // That number is 2 to the power of 32, one more than an unsigned 32-bit value can hold. Cases
    // with a whole record in the text leave the column open, since it depends on the record's
    // length.
    const std::vector<Case> cases = {
        {"keys in another order, unknown keys skipped",
         "{\"snapshots\":" + snapshots + ",\"extra\":{\"a\":[1,null]},\"game\":" + game + ",\"version\":1}", ""},
        {"the three values by position", "[1," + game + "," + snapshots + "]", ""},
        {"too few values by position", "[1," + game + "]",
         "invalid length 2, expected struct Manifest with 3 elements at line 1 column ..."},
        {"missing keys, the version first", "{\"snapshots\":[],\"game\":" + game + "}",
         "missing field `version` at line 1 column ..."},
        {"missing game", "{\"version\":1,\"snapshots\":" + snapshots + "}", "missing field `game` at line 1 column ..."},
        {"key given twice", "{\"version\":1,\"version\":1}", "duplicate field `version` at line 1 column 22"},
        {"text at the top", "\"x\"", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        {"number at the top", "12", "invalid type: integer `12`, expected struct Manifest at line 1 column 2"},
        {"version beyond 32 bits", "{\"version\":4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"version as text", "{\"version\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 14"},
        {"snapshots null", "{\"version\":1,\"game\":" + game + ",\"snapshots\":null}",
         "invalid type: null, expected a sequence at line 1 column ..."},
        {"something after the object", parts.manifest() + " x", "trailing characters at line 1 column ..."},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(n++);
        // Each case gets a folder of its own. An import that succeeds makes its target a game's
        // folder, and a further import into the same one would be refused for that reason instead
        // of the one under test.
        const fs::path target = library.root / ("target" + name);
        fs::create_directories(target);
        const fs::path path = library.root / (name + ".kestrove");
        write_file(path, parts.builder(c.manifest).end().bytes);
        auto result = library.engine.import_archive(path, target);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().user_text();
            if (result) {
                EXPECT_EQ(library.engine.game(*result)->name, parts.game.name) << c.what;
            }
        } else {
            ASSERT_FALSE(result) << c.what;
            expect_message(result.error(), c.message, c.what);
        }
    }
}

// Uses entries written by the system's tar instead of TarBuilder, so the entry rules are also
// tried on headers that this code did not make.
TEST(ArchiveImport, RefusesLinksAndSpecialFilesPackedBySystemTar) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;
    const fs::path dir = library.root / "packed";
    write_file(dir / "manifest.json", parts.manifest());
    std::string blob_names;
    for (const auto& [hash, data] : parts.blobs) {
        write_file(dir / "blobs" / (hash + ".zst"), data);
        blob_names += " blobs/" + hash + ".zst";
    }
    const std::string first_blob = "blobs/" + parts.blobs.begin()->first + ".zst";
    fs::create_symlink("manifest.json", dir / "link");
    // tar stores the second name of a file it has already packed as a link entry. The blobs are
    // listed before copy.zst in the members, so it is copy.zst that becomes the hard link and the
    // blob that stays a regular file.
    fs::create_hard_link(dir / first_blob, dir / "copy.zst");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* what;
        std::string members;
    };
    const std::vector<Case> cases = {
        {"directory", "manifest.json blobs"},
        {"symbolic link", "manifest.json" + blob_names + " link"},
        {"hard link", "manifest.json" + blob_names + " copy.zst"},
        {"FIFO", "manifest.json" + blob_names + " fifo"},
    };
    const State before = state_of(library);
    for (const Case& c : cases) {
        const fs::path archive = library.root / "system.tar";
        fs::remove(archive);
        // The format is set explicitly because a pax archive can contain extension headers, which
        // the import refuses as well; the case would then no longer show which entry caused the
        // refusal. In the first case the folder is named instead of its files, so tar packs an
        // entry for the folder itself.
        ASSERT_EQ(std::system(("tar --format=gnu -cf '" + archive.string() + "' -C '" + dir.string() + "' " + c.members).c_str()), 0)
            << c.what;
        auto result = library.engine.import_archive(archive, target);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message(), "Archive must contain only regular files") << c.what;
        EXPECT_EQ(state_of(library), before) << c.what;
    }
    // The same files without the odd one import.
    const fs::path archive = library.root / "plain.tar";
    ASSERT_EQ(std::system(("tar --format=gnu -cf '" + archive.string() + "' -C '" + dir.string() + "' manifest.json" + blob_names).c_str()), 0);
    auto id = library.engine.import_archive(archive, target);
    EXPECT_TRUE(id) << id.error().user_text();
}

// The blob of `content` followed by `tail`: content and size still match,
// so only the frame structure is wrong.
TEST(ArchiveImport, RefusesBlobsThatAreNotOneZstdFrame) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;
    const std::string hash = parts.blobs.begin()->first;
    // The length is given because the text contains zero bytes: built from the bare pointer, the
    // string would end at the first of them.
    const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00junk", 12);
    struct Case {
        const char* what;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"a second frame", compress("")},
        {"a skippable frame", skippable},
    };
    const State before = state_of(library);
    for (const Case& c : cases) {
        // A fresh object for each case, so the tail of one case is not still attached in the next.
        // The hash is the same each time because the contents are fixed.
        Parts changed;
        changed.blobs[hash] += c.tail;
        const fs::path path = library.root / "frames.kestrove";
        write_file(path, changed.builder().end().bytes);
        auto result = library.engine.import_archive(path, target);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message(), "Archive blob is not a single zstd frame: blobs/" + hash + ".zst") << c.what;
        EXPECT_EQ(state_of(library), before) << c.what;
    }
    // The frame check follows frames with a content checksum and several
    // blocks, as other zstd writers make them.
    std::string content(300000, '\0');
    // 300000 bytes are more than two blocks of zstd's largest size, 131072 bytes, so the frame
    // must have at least three. The pattern repeats every 251 bytes, which keeps the content from
    // being one run of a single value.
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 7919) % 251);
    }
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    // The call returns the frame's length, and the buffer, sized for the worst case, is cut to it.
    // FrameCheck would otherwise be given the unused zero bytes as well, as something that follows
    // the frame.
    frame.resize(ZSTD_compress2(ctx, frame.data(), frame.size(), content.data(), content.size()));
    ZSTD_freeCCtx(ctx);
    archive::FrameCheck check;
    check.feed(std::as_bytes(std::span(frame.data(), frame.size())));
    EXPECT_TRUE(check.single_frame());
    archive::FrameCheck cut;
    // Just the last byte is missing, and it belongs to the checksum at the end of the frame. All
    // blocks are complete, so a check that stopped after the last block would wrongly call this a
    // whole frame.
    cut.feed(std::as_bytes(std::span(frame.data(), frame.size() - 1)));
    EXPECT_FALSE(cut.single_frame());
}

TEST(ArchiveImport, ChecksTheArchiveFileAndTheTargetFolder) {
    Library library;
    // The game's folder lies one level below "games", so that the cases can try the folder itself,
    // one inside it and the one that holds it.
    Game existing = library.add_game("Existing", library.root / "games" / "existing");
    Parts parts;
    const fs::path good = library.root / "good.kestrove";
    write_file(good, parts.builder().end().bytes);
    const fs::path fifo = library.root / "pipe.kestrove";
    // Opening a FIFO to read normally waits until someone opens it to write, and nobody does here.
    // The import has to refuse it without such a wait, or this test would never end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path a_file = library.root / "file.txt";
    write_file(a_file, "x");
    fs::create_directories(library.root / "games" / "existing" / "inner");
    fs::create_directories(library.engine.data_dir() / "inside");

    struct Case {
        const char* what;
        fs::path archive;
        fs::path target;
        std::string message;
    };
    // The cases about the archive file use the library's root as their target, which is itself not
    // allowed because it holds the data folder. The expected messages are still those about the
    // archive, so the archive file has to be checked before the target.
    const std::vector<Case> cases = {
        {"archive is a FIFO", fifo, library.root.path(), "The archive is not a regular file: " + fifo.string()},
        {"archive is a folder", library.root.path(), library.root.path(), "The archive is not a regular file: " + library.root.path().string()},
        {"archive missing", library.root / "missing.kestrove", library.root.path(), "No such file or directory..."},
        {"target missing", good, library.root / "missing", "Select an existing save directory for imported history: ..."},
        {"target is a file", good, a_file, "Unsafe import save directory"},
        {"target is the root", good, "/", "Unsafe import save directory"},
        {"target is the data folder", good, library.engine.data_dir(), "Unsafe import save directory"},
        {"target inside the data folder", good, library.engine.data_dir() / "inside", "Unsafe import save directory"},
        {"target holds the data folder", good, library.root.path(), "Unsafe import save directory"},
        {"target is a game's folder", good, library.root / "games" / "existing", "Import into a folder that is not already monitored"},
        {"target inside a game's folder", good, library.root / "games" / "existing" / "inner",
         "Import into a folder that is not already monitored"},
        {"target holds a game's folder", good, library.root / "games", "Import into a folder that is not already monitored"},
    };
    const State before = state_of(library);
    for (const Case& c : cases) {
        auto result = library.engine.import_archive(c.archive, c.target);
        ASSERT_FALSE(result) << c.what;
        expect_message(result.error(), c.message, c.what);
        EXPECT_EQ(state_of(library), before) << c.what;
    }

    // The same archive imports into a free folder.
    fs::create_directories(library.root / "free");
    EXPECT_TRUE(library.engine.import_archive(good, library.root / "free"));
}

TEST(ArchiveImport, BoundsTheNumberOfEntries) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;  // a manifest and two blobs
    const fs::path path = library.root / "many.kestrove";
    write_file(path, parts.builder().end().bytes);
    // The limits are passed to archive::import_archive directly, since the engine's own call takes
    // none. The archive has three entries, one more than allowed here, and is otherwise valid.
    archive::Limits limits;
    limits.max_entries = 2;
    const State before = state_of(library);
    auto result = archive::import_archive(library.engine, path, target, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Archive holds too many entries");
    EXPECT_EQ(state_of(library), before);
}

// A hostile stream is refused at the entry that shows it, not after every
// entry was unpacked, once a manifest was read that passes every check but
// those of the blobs: a blob entry the manifest does not list, and more
// blob entries before the manifest than the limit allows. Blobs before the
// manifest stay welcome. Until such a manifest is read, the stream is read
// to its end under the entry rules alone, so that a manifest that is itself
// wrong gets its own message.
TEST(ArchiveImport, RefusesHostileStreamsAtTheEntryThatShowsThem) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    const Parts parts;
    const std::string unlisted = std::string(64, 'e');
    // A real frame with 8192 zero bytes as its content, so an unlisted blob in the cases is
    // refused for not being listed and not for being damaged.
    const std::string frame = compress(std::string(8192, '\0'));
    // Blobs first, the manifest last: what another tar writer may make.
    auto blobs_first = [&] {
        // Returned without end blocks, so that each case can put a manifest, another blob or a
        // broken header behind the blobs.
        TarBuilder b;
        for (const auto& [hash, data] : parts.blobs) b.entry("blobs/" + hash + ".zst", data);
        return b;
    };
    auto with_snapshot = [&](const std::function<void(Snapshot&)>& change) {
        Snapshot snapshot = parts.snapshot;
        change(snapshot);
        return manifest_text(parts.game, {snapshot});
    };
    // The JSON is complete and every record can be read; just the kind is unknown. The manifest
    // therefore fails in the checks after parsing, which is a different point from the cut-off
    // JSON of the other cases.
    const std::string wrong_kind = with_snapshot([](Snapshot& s) { s.kind = "checkpoint"; });
    // Entries that follow the refused one are never read: a stream that
    // goes on with a broken header would otherwise give the tar reader's
    // error.
    const std::string cut = std::string(512, 'x');
    // The message tells how far the reader got. An "x" is no digit, so the header's number fields
    // cannot be read at all, whereas a header with one changed letter still has readable fields
    // and gives the checksum message. When this text is expected, the stream must have been read
    // up to the broken block.
    const std::string broken_header = "Malformed archive header";
    struct Case {
        const char* what;
        std::string archive;
        // 1u << 15 is 32768, far above the few entries used here, so the limit plays no part in
        // those cases. With 1 it is passed by the second of the two blobs that come before the
        // manifest.
        std::uint64_t before_manifest;  // the limit
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unlisted blob after the manifest",
         parts.builder().entry("blobs/" + unlisted + ".zst", frame).raw(cut).bytes, 1u << 15,
         "Unexpected archive entry: no snapshot uses blobs/" + unlisted + ".zst"},
        {"unlisted blob before the manifest",
         blobs_first().entry("blobs/" + unlisted + ".zst", frame).entry("manifest.json", parts.manifest()).raw(cut).bytes,
         1u << 15, "Unexpected archive entry: no snapshot uses blobs/" + unlisted + ".zst"},
        {"one entry too many before the manifest", blobs_first().entry("manifest.json", parts.manifest()).raw(cut).bytes,
         1, "Archive holds too many entries before its manifest"},
        // Without a manifest that passed its checks, the stream is read on.
        {"empty blob entry, no manifest yet", TarBuilder().entry("blobs/" + unlisted + ".zst", "").raw(cut).bytes,
         1u << 15, broken_header},
        {"text as a blob, no manifest yet",
         TarBuilder().entry("blobs/" + unlisted + ".zst", std::string(8192, 'x')).raw(cut).bytes, 1u << 15,
         broken_header},
        {"too many entries, no manifest yet", blobs_first().raw(cut).bytes, 1, broken_header},
        {"a broken manifest does not end the stream", parts.builder("{\"version\":").raw(cut).bytes, 1u << 15,
         broken_header},
        {"a wrong manifest does not end the stream",
         parts.builder(wrong_kind).entry("blobs/" + unlisted + ".zst", frame).raw(cut).bytes, 1u << 15, broken_header},
        // The manifest's own failure comes before the blobs' refusals, and
        // every entry's rules before the manifest's failure.
        {"a broken manifest, then an unlisted blob",
         parts.builder("{\"version\":").entry("blobs/" + unlisted + ".zst", frame).end().bytes, 1u << 15,
         "EOF while parsing a value at line 1 column 11"},
        {"version 2, then an unlisted blob",
         parts.builder("{\"version\":2" + parts.manifest().substr(12)).entry("blobs/" + unlisted + ".zst", frame).end().bytes,
         1u << 15, "Unsupported or empty Kestrove archive"},
        {"a wrong kind, then an unlisted blob",
         parts.builder(wrong_kind).entry("blobs/" + unlisted + ".zst", frame).end().bytes, 1u << 15,
         "Unknown snapshot kind in archive"},
        {"a wrong kind after too many blobs", blobs_first().entry("manifest.json", wrong_kind).end().bytes, 1,
         "Unknown snapshot kind in archive"},
        {"a wrong kind, then a folder entry",
         parts.builder(wrong_kind).entry("blobs/", "", '5').end().bytes, 1u << 15,
         "Archive must contain only regular files"},
        {"a wrong retention policy, then an unlisted blob",
         [&] {
             // The changed game is built inside a lambda that is called on the spot, since the
             // list of cases needs a finished string and the game must be altered first.
             Game game = parts.game;
             game.retention = "forever";
             return parts.builder(manifest_text(game, {parts.snapshot}))
                 .entry("blobs/" + unlisted + ".zst", frame)
                 .end()
                 .bytes;
         }(),
         1u << 15, "Unknown retention policy"},
    };
    const State before = state_of(library);
    int n = 0;
    for (const Case& c : cases) {
        const fs::path path = library.root / ("hostile" + std::to_string(n++) + ".kestrove");
        write_file(path, c.archive);
        archive::Limits limits;
        limits.max_entries_before_manifest = c.before_manifest;
        auto result = archive::import_archive(library.engine, path, target, limits);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().user_text(), c.message) << c.what;
        EXPECT_EQ(state_of(library), before) << c.what;
    }

    // The target is checked with the manifest: a good manifest and an
    // unlisted blob with a target that cannot take the history give the
    // target's message.
    const fs::path path = library.root / "unlisted.kestrove";
    // This archive is complete, with end blocks, and breaks just one rule. Together with the
    // unusable target there are two reasons to refuse it, and the message shows which one is found
    // first.
    write_file(path, parts.builder().entry("blobs/" + unlisted + ".zst", frame).end().bytes);
    const fs::path a_file = library.root / "a-file";
    write_file(a_file, "not a folder");
    auto refused = library.engine.import_archive(path, a_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().user_text(), "Unsafe import save directory");
    EXPECT_EQ(state_of(library), before);

    // Blobs before the manifest, as many as the limit allows, import.
    const fs::path first = library.root / "blobs-first.kestrove";
    write_file(first, blobs_first().entry("manifest.json", parts.manifest()).end().bytes);
    archive::Limits limits;
    // Equal to the number of blobs, two, so the limit itself is still allowed and only one more
    // would be refused. The case above with a limit of 1 covers the other side.
    limits.max_entries_before_manifest = parts.blobs.size();
    auto imported = archive::import_archive(library.engine, first, target, limits);
    EXPECT_TRUE(imported) << imported.error().user_text();
}

// A blob that is not exactly one zstd frame is refused where the first file
// record naming it has its blob checked, after the blob check itself.
TEST(ArchiveImport, RefusesAFrameProblemWhereTheBlobIsChecked) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;
    // The blob of an empty file as an empty entry: no frame at all, which
    // the blob check itself finds.
    const std::string empty_hash = hash_of(library.root, "");
    Snapshot with_empty = parts.snapshot;
    // Put at the front because "a-empty.sav" sorts before "alpha.sav": the hyphen comes before "l"
    // in byte order. At the end of the list it would break the path order, and the import would
    // refuse the snapshot for that instead.
    with_empty.files.insert(with_empty.files.begin(), SaveFile{"a-empty.sav", empty_hash, 0, "2024-01-01T00:00:00+00:00"});
    // Taken from the file records and not from the blob map, because the cases are about the order
    // of the records. In the map, and so in the archive, the two blobs may stand the other way
    // round.
    const std::string first_hash = parts.snapshot.files[0].hash;
    const std::string second_hash = parts.snapshot.files[1].hash;
    struct Case {
        const char* what;
        std::string archive;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty entry as a blob",
         parts.builder(manifest_text(parts.game, {with_empty})).entry("blobs/" + empty_hash + ".zst", "").end().bytes,
         "Incomplete zstd frame"},
        // Text where the second file's blob should be, and an extra frame
        // after the first file's blob: the first file comes first.
        {"first file's blob has a second frame",
         [&] {
             Parts changed;
             // Both blobs are wrong, each in its own way, so the message tells which was looked at
             // first. The case after this one swaps the two faults and expects the other message,
             // which rules out that one kind of fault simply always wins.
             changed.blobs[first_hash] += compress("");
             changed.blobs[second_hash] = std::string(8192, 'x');
             return changed.builder().end().bytes;
         }(),
         "Archive blob is not a single zstd frame: blobs/" + first_hash + ".zst"},
        // Text where the first file's blob should be: the blob check's own
        // error.
        {"text as the first file's blob",
         [&] {
             Parts changed;
             changed.blobs[first_hash] = std::string(8192, 'x');
             changed.blobs[second_hash] += compress("");
             return changed.builder().end().bytes;
         }(),
         "Unknown frame descriptor"},
    };
    const State before = state_of(library);
    int n = 0;
    for (const Case& c : cases) {
        const fs::path path = library.root / ("frames" + std::to_string(n++) + ".kestrove");
        write_file(path, c.archive);
        auto result = library.engine.import_archive(path, target);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().user_text(), c.message) << c.what;
        EXPECT_EQ(state_of(library), before) << c.what;
    }
}

// The inputs write the same kind of time in several valid ways, and the stored texts must all be
// in UTC with the offset +00:00. The shape matters because records are compared as text elsewhere
// in these tests.
TEST(ArchiveImport, StoresTimesInTheLibrarysOwnForm) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;
    parts.game.last_activity = "2024-03-04T05:06:07.250Z";
    // One hour ahead of UTC, so 06:06:07.25 becomes 05:06:07.250; the fraction is filled up to
    // three digits. For the file time above the second, nine digits with three trailing zeros are
    // cut down to six, and a time without a fraction stays without one.
    parts.snapshot.created_at = "2024-03-04T06:06:07.25+01:00";
    parts.snapshot.files[0].modified = "2024-03-04T05:06:07.000001000Z";
    // Deliberately not the sum of the files. The import has to store 9, the five bytes of "alpha"
    // and the four of "beta", instead of trusting this number.
    parts.snapshot.size = 12345;
    const fs::path path = library.root / "times.kestrove";
    write_file(path, parts.builder().end().bytes);
    auto id = library.engine.import_archive(path, target);
    ASSERT_TRUE(id) << id.error().user_text();
    auto game = library.engine.game(*id);
    ASSERT_TRUE(game);
    EXPECT_EQ(game->last_activity, "2024-03-04T05:06:07.250+00:00");
    auto snapshots = library.engine.snapshots();
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->size(), 1u);
    EXPECT_EQ((*snapshots)[0].created_at, "2024-03-04T05:06:07.250+00:00");
    EXPECT_EQ((*snapshots)[0].files[0].modified, "2024-03-04T05:06:07.000001+00:00");
    EXPECT_EQ((*snapshots)[0].files[1].modified, "2024-01-01T00:00:00+00:00");
    // The recorded size is computed again from the files.
    EXPECT_EQ((*snapshots)[0].size, 9u);
}

// A blob of the archive that the store holds damaged is taken from the
// archive, as a capture would store it anew: the damaged file is kept aside
// in its shard, as it was, and the import succeeds.
TEST(ArchiveImport, ADamagedStoredBlobIsKeptAsideAndReplacedFromTheArchive) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    const std::string content = testing::make_content(testing::ContentKind::text, 2 * 8192 + 1);
    Game game = library.add_game("Source", library.root / "source-saves");
    const Snapshot snapshot = library.add_snapshot(game, {{"slot1.sav", content}, {"zeros.bin", std::string(8192, '\0')}},
                                                   "2024-05-01T10:00:00+00:00");
    const fs::path archive = library.root / "history.kestrove";
    // The export has to come before the damage, since exporting checks the blobs and would fail on
    // a corrupt one. The archive thus keeps the sound copy.
    ASSERT_TRUE(library.engine.export_archive(game.id, std::nullopt, archive));

    const SaveFile& file = snapshot.files[0];
    const fs::path blob = *storage::blob_path(library.engine.data_dir(), file.hash);
    const std::string sound = read_file(blob);
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    // The content without its first byte, packed as a proper frame. It can be unpacked without an
    // error, so the damage shows only when the content is compared with the recorded size and
    // hash.
    const std::string damaged = compress(content.substr(1));
    write_file(blob, damaged);
    // Makes sure of the starting point: if the store still took this blob for sound, the import
    // could keep it and the rest of the test would show nothing.
    ASSERT_FALSE(storage::verify(library.engine.data_dir(), file.hash, file.size));

    auto id = library.engine.import_archive(archive, target);
    ASSERT_TRUE(id) << id.error().user_text();
    EXPECT_EQ(read_file(blob), sound);
    EXPECT_TRUE(storage::verify(library.engine.data_dir(), file.hash, file.size));
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(blob.parent_path())) {
        if (entry.path() != blob) aside.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with(storage::damaged_prefix(file.hash))) << aside[0];
    EXPECT_EQ(read_file(blob.parent_path() / aside[0]), damaged);
    // Both games' snapshots find their blobs sound.
    auto health = library.engine.verify_library();
    ASSERT_TRUE(health) << health.error().user_text();
    // Two, because the import went into the same library: the source game's snapshot and the
    // imported one both use the blob, so replacing it mends the older snapshot as well.
    EXPECT_EQ(health->healthy_snapshots, 2u);
    EXPECT_TRUE(health->corrupt_blobs.empty());
    EXPECT_TRUE(health->missing_blobs.empty());
}

TEST(ArchiveImport, NewBlobNamesAreFlushedBeforeTheImportSucceeds) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;
    const fs::path path = library.root / "good.kestrove";
    write_file(path, parts.builder().end().bytes);
    const fs::path data_dir = library.engine.data_dir();

    // A folder that cannot be flushed fails the import: no game.
    {
        // A blob's shard folder is named by the first two characters of its hash. The fault is
        // tied to exactly this folder, so the flushes of the blob files inside it still succeed
        // and only the flush that makes their names last fails.
        const fs::path shard = data_dir / "blobs" / parts.blobs.begin()->first.substr(0, 2);
        os::FaultySystem faults;
        faults.fail_exact(os::Op::sync, 1, EIO, shard.string());
        os::ScopedSystem use(faults);
        auto result = library.engine.import_archive(path, target);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().user_text(), "Input/output error: " + shard.string());
    }
    EXPECT_EQ(library.game_count(), 0u);
    // The blob tree made by that attempt goes, so that it is made anew.
    fs::remove_all(data_dir / "blobs");

    // No fault is set on this one; it just records the calls while they go through, so that their
    // order can be checked afterwards.
    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        auto id = library.engine.import_archive(path, target);
        ASSERT_TRUE(id) << id.error().user_text();
    }
    const auto history = faults.history();
    // Each new blob's name is followed by a flush of its shard folder.
    for (const auto& [hash, blob] : parts.blobs) {
        const fs::path blob_path = *storage::blob_path(data_dir, hash);
        std::size_t named = history.size();
        for (std::size_t i = 0; i < history.size(); ++i) {
            if ((history[i].op == os::Op::rename_exclusive || history[i].op == os::Op::link) &&
                history[i].path == blob_path.string()) {
                named = i;
                break;
            }
        }
        ASSERT_LT(named, history.size()) << hash;
        bool flushed = false;
        for (std::size_t i = named + 1; i < history.size() && !flushed; ++i) {
            flushed = history[i].op == os::Op::sync && history[i].path == blob_path.parent_path().string();
        }
        EXPECT_TRUE(flushed) << hash;
    }
    // So are the folders made for them: the blob tree and the data folder.
    for (const fs::path& folder : {data_dir / "blobs", data_dir}) {
        bool flushed = false;
        for (const auto& call : history) {
            flushed = flushed || (call.op == os::Op::sync && call.path == folder.string());
        }
        EXPECT_TRUE(flushed) << folder;
    }
    // Each folder once, however many blobs it received. Each blob is
    // flushed once, after its write-back was started and before any blob of
    // its batch (here the only one) takes its name; the file system as a
    // whole is never flushed.
    std::map<std::string, int> folder_flushes;
    // The loop reduces the history to three marks: the last start of a write-back, the flushes of
    // blob files and the first naming. For two blobs a valid order is start, start, flush, flush,
    // name, name, and the comparisons at the end hold for nothing that mixes these three groups.
    std::size_t last_started = 0;
    std::size_t first_named = history.size();
    std::vector<std::size_t> blob_flushes;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const auto& call = history[i];
        // A blob is flushed while it still has its temporary name, which begins with .tmp. Every
        // other flush must then be that of a folder, which the check below confirms, so a flush of
        // some other file would be noticed.
        const bool blob_flush =
            call.op == os::Op::sync && fs::path(call.path).filename().string().starts_with(".tmp");
        if (call.op == os::Op::sync && !blob_flush) {
            EXPECT_TRUE(fs::is_directory(call.path)) << call.path;
            ++folder_flushes[call.path];
        }
        if (call.op == os::Op::start_writeback) last_started = i;
        if (blob_flush) {
            EXPECT_TRUE(call.path.starts_with((data_dir / "blobs").string())) << call.path;
            blob_flushes.push_back(i);
        }
        if ((call.op == os::Op::rename_exclusive || call.op == os::Op::link) &&
            call.path.find("/blobs/") != std::string::npos) {
            first_named = std::min(first_named, i);
        }
    }
    for (const auto& [folder, count] : folder_flushes) {
        EXPECT_EQ(count, 1) << folder;
    }
    EXPECT_EQ(faults.calls(os::Op::start_writeback), static_cast<int>(parts.blobs.size()));
    EXPECT_EQ(faults.calls(os::Op::syncfs), 0);
    ASSERT_EQ(blob_flushes.size(), parts.blobs.size());
    EXPECT_GT(blob_flushes.front(), last_started);
    EXPECT_LT(blob_flushes.back(), first_named);
}

// An import of more blobs than one batch holds flushes each blob once and
// names each batch only after its flushes.
TEST(ArchiveImport, ManyBlobsAreFlushedOncePerBatch) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    // Batches of 256 files, so that the import needs two.
    durable::set_batch_files(256);
    // The batch size outlives this test because it is not held by a local object, so the
    // destructor sets it back. That also happens when an assertion leaves the test early, which a
    // plain call at the end would miss.
    struct Default {
        ~Default() { durable::set_batch_files(0); }
    } restore_default;
    // 256 + 44 = 300 blobs: one full batch and a second one that is only partly filled, so the
    // last, short batch is tested too.
    const std::size_t count = durable::batch_files() + 44;
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < count; ++i) {
        // The number at the end and the growing length make each content different. Equal contents
        // would share one blob, and the counts at the end, which expect one flush and one name per
        // file, would come out too small.
        files["world/region" + std::to_string(i) + ".dat"] =
            testing::make_content(i % 2 == 0 ? testing::ContentKind::text : testing::ContentKind::zeros, 100 + i) +
            std::to_string(i);
    }
    Game game = library.add_game("World", library.root / "world");
    library.add_snapshot(game, files, "2024-05-06T07:08:09.123456789+00:00");
    const fs::path archive = library.root / "world.kestrove";
    ASSERT_TRUE(library.engine.export_archive(game.id, std::nullopt, archive));
    // The import goes into the same library, which would otherwise find every blob already in its
    // store and write none.
    fs::remove_all(library.engine.data_dir() / "blobs");

    os::FaultySystem faults;
    {
        os::ScopedSystem use(faults);
        auto id = library.engine.import_archive(archive, target);
        ASSERT_TRUE(id) << id.error().user_text();
    }
    EXPECT_EQ(faults.calls(os::Op::syncfs), 0);
    std::size_t started = 0;
    std::size_t flushed = 0;
    std::size_t names = 0;
    // Running counts check the order at every single call. A flush may never get ahead of the
    // started write-backs, nor a name ahead of the flushes. After the first batch all three can
    // stand at 256, and the second has to bring them to 300 in the same order.
    for (const auto& call : faults.history()) {
        if (call.op == os::Op::start_writeback) ++started;
        if (call.op == os::Op::sync && fs::path(call.path).filename().string().starts_with(".tmp")) {
            EXPECT_LE(++flushed, started) << call.path;
        }
        if ((call.op == os::Op::rename_exclusive || call.op == os::Op::link) &&
            call.path.find("/blobs/") != std::string::npos) {
            EXPECT_LE(++names, flushed) << call.path;
        }
    }
    EXPECT_EQ(flushed, count);
    EXPECT_EQ(names, count);
}

TEST(ArchiveImport, FailureWhileWritingLeavesNoGame) {
    Library library;
    const fs::path target = library.root / "target";
    fs::create_directories(target);
    Parts parts;
    const fs::path path = library.root / "good.kestrove";
    write_file(path, parts.builder().end().bytes);
    const std::size_t games = library.game_count();
    {
        // The second blob cannot be given its name: the first stays in the
        // store, referenced by nothing; the records are rolled back.
        os::FaultySystem faults;
        faults.fail(os::Op::rename_exclusive, 2, EIO, "blobs");
        // Where the kernel lacks the exclusive rename, persisting links.
        faults.fail(os::Op::link, 2, EIO, "blobs");
        os::ScopedSystem use(faults);
        auto result = library.engine.import_archive(path, target);
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(library.game_count(), games);
    EXPECT_EQ(library.snapshot_count(), 0u);
    std::size_t blob_files = 0;
    for (const auto& [name, content] : library.data()) {
        EXPECT_FALSE(name.starts_with(".tmp")) << name;
        // Adds 1 for a name that ends in .zst and 0 for others. The loop also looks for scratch
        // folders at the top of the data folder, which a failed import must not leave.
        blob_files += name.ends_with(".zst");
    }
    EXPECT_EQ(blob_files, 1u);
    // The same import succeeds afterwards and reuses that blob.
    EXPECT_TRUE(library.engine.import_archive(path, target));
}

TEST(ArchiveImport, AFailedFlushOfANewBlobLeavesNoGame) {
    const auto text = [](int e) { return std::error_code(e, std::generic_category()).message(); };
    // The two steps are tried separately because they fail at different moments: starting the
    // write-back as a blob is written, and the flush once the batch is complete. In neither case
    // may a blob have been recorded in a game.
    for (os::Op op : {os::Op::start_writeback, os::Op::sync}) {
        SCOPED_TRACE(os::op_name(op));
        Library library;
        const fs::path target = library.root / "target";
        fs::create_directories(target);
        Parts parts;
        const fs::path path = library.root / "good.kestrove";
        write_file(path, parts.builder().end().bytes);
        {
            os::FaultySystem faults;
            // The second blob's write-back start, or the first blob's flush.
            faults.fail(op, op == os::Op::sync ? 1 : 2, EIO,
                        op == os::Op::sync ? (library.engine.data_dir() / "blobs").string() + "/"
                                           : library.engine.data_dir().string());
            // Placed in an inner scope, so the counts and the listing of the data folder below run
            // on the real system again and are not affected by the fault.
            os::ScopedSystem use(faults);
            auto result = library.engine.import_archive(path, target);
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().user_text().starts_with(text(EIO))) << result.error().user_text();
        }
        EXPECT_EQ(library.game_count(), 0u);
        EXPECT_EQ(library.snapshot_count(), 0u);
        for (const auto& [name, content] : library.data()) {
            // Looks for temporary files at any depth: "/.tmp" finds those in the shard folders,
            // and the beginning of the name finds those at the top of the data folder.
            EXPECT_FALSE(name.find("/.tmp") != std::string::npos || name.starts_with(".tmp")) << name;
        }
    }
}

// A history of every content kind at the sizes around 8 KiB multiples goes
// out and comes into another library whole: the import verifies each blob,
// the integrity check finds them sound, and a restore there gives back the
// captured bytes.
TEST(ArchiveContents, EveryKindAtBufferBoundariesSurvivesExportAndImport) {
    Library from;
    const fs::path saves = from.root / "saves";
    testing::write_content_folder(saves, testing::content_table());
    // Read before the capture and kept in memory, so the comparison at the end is made with the
    // files as they were written and not with anything that passed through the store.
    const testing::Tree captured = testing::read_tree(saves);
    Game game = from.add_game("Celeste", saves);
    // Two tests in one: the call must not have failed, and its result must really hold a snapshot.
    auto snapshot = from.engine.capture(game.id, "manual", "");
    ASSERT_TRUE(snapshot && *snapshot);
    const fs::path archive = from.root / "history.kestrove";
    ASSERT_TRUE(from.engine.export_archive(game.id, std::nullopt, archive));

    Library to;
    const fs::path target = to.root / "target";
    fs::create_directories(target);
    auto imported = to.engine.import_archive(archive, target);
    ASSERT_TRUE(imported) << imported.error().user_text();
    auto health = to.engine.verify_library();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->healthy_snapshots, 1u);
    EXPECT_TRUE(health->missing_blobs.empty());
    EXPECT_TRUE(health->corrupt_blobs.empty());
    // No orphans: every blob that the import stored is used by a file record. Together with the
    // two checks above this shows that the archive's blobs and its manifest cover each other
    // exactly.
    EXPECT_TRUE(health->orphaned_blobs.empty());

    auto rows = to.engine.snapshots();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    auto report = to.engine.restore_report(rows->front().id);
    ASSERT_TRUE(report) << report.error().user_text();
    EXPECT_TRUE(testing::read_tree(target) == captured);
}

}  // namespace
}  // namespace kestrove
