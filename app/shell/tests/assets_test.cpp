#include "app/shell/assets.hpp"

#include <gtest/gtest.h>

#include "app/shell/config.hpp"
#include "core/tests/support/temp_dir.hpp"

#include <set>
#include <string>
#include <vector>

namespace kestrove::shell {
namespace {

// The index of a known twenty-file table: seed, displacement pairs and the
// slot each key must land on (slot = position in this list).
TEST(AssetIndex, KnownTableKeysLandOnTheirSlots) {
    const std::uint64_t seed = 0xe207de9eb6020399ULL;
    const Displacement displacements[] = {{9, 9}, {0, 2}, {0, 0}, {7, 11}};
    const std::vector<std::string> keys = {
        "/assets/index-DrtBNtuv.js",   "/fonts/manrope-LICENSE.txt",  "/fonts/manrope-bold.ttf",
        "/covers/1245620.jpg",         "/mark.svg",                   "/fonts/dm-sans-regular.ttf",
        "/covers/367520.jpg",          "/fonts/manrope-semibold.ttf", "/covers/1086940.jpg",
        "/covers/413150.jpg",          "/assets/index-JvJ7UZc8.css",  "/covers/1145360.jpg",
        "/index.html",                 "/fonts/dmsans-LICENSE.txt",   "/covers/1091500.jpg",
        "/fonts/dm-sans-semibold.ttf", "/fonts/manrope-extrabold.ttf", "/fonts/manrope-medium.ttf",
        "/fonts/dm-sans-medium.ttf",   "/fonts/dm-sans-bold.ttf",
    };
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
        EXPECT_EQ(slot_of(hash_key(seed, keys[slot]), displacements, keys.size()), slot) << keys[slot];
    }
}

TEST(AssetIndex, BuiltIndexGivesEveryKeyItsOwnSlot) {
    for (std::size_t count : {1u, 2u, 7u, 20u, 64u}) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) keys.push_back("/file-" + std::to_string(i * 7919) + ".txt");
        const PerfectHash index = build_perfect_hash(keys);
        ASSERT_EQ(index.slots.size(), count);
        std::set<std::size_t> seen(index.slots.begin(), index.slots.end());
        EXPECT_EQ(seen.size(), count);
        for (std::size_t slot = 0; slot < count; ++slot) {
            EXPECT_EQ(slot_of(hash_key(index.seed, keys[index.slots[slot]]), index.displacements, count), slot);
        }
    }
}

TEST(Brotli, RoundTripsAndRefusesDamagedStreams) {
    std::string big;
    for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>((i * 31) % 251));
    for (const std::string& bytes : {std::string(), std::string("a"), std::string(5000, 'x'), big}) {
        const std::string stream = brotli_encode(bytes);
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(brotli_decode(stream), bytes);
    }
    const std::string stream = brotli_encode(std::string(5000, 'x'));
    EXPECT_EQ(brotli_decode(stream.substr(0, stream.size() / 2)), std::nullopt);
    EXPECT_EQ(brotli_decode(stream + "trailing"), std::nullopt);
}

// A small table built the way the build step builds the real one.
class SmallTable : public ::testing::Test {
protected:
    SmallTable() {
        const std::vector<std::pair<std::string, std::string>> files = {
            {"/index.html", "<!doctype html><div id=\"root\"></div>"},
            {"/mark.svg", "<svg/>"},
            {"/covers/1145360.jpg", "\xff\xd8jpeg"},
            {"/fonts/dm-sans-bold.ttf", std::string("\0\1\0\0ttf", 7)},
            {"/about.html", "about"},
            {"/guide/index.html", "guide"},
        };
        for (const auto& [key, bytes] : files) keys_.push_back(key);
        const PerfectHash index = build_perfect_hash(keys_);
        displacements_ = index.displacements;
        for (std::size_t slot : index.slots) {
            streams_.push_back(brotli_encode(files[slot].second));
        }
        for (std::size_t i = 0; i < index.slots.size(); ++i) {
            entries_.push_back(AssetEntry{keys_[index.slots[i]], streams_[i]});
        }
        table_ = AssetTable{index.seed, displacements_, entries_};
        files_ = files;
    }

    std::vector<std::string> keys_;
    std::vector<std::string> streams_;
    std::vector<Displacement> displacements_;
    std::vector<AssetEntry> entries_;
    std::vector<std::pair<std::string, std::string>> files_;
    AssetTable table_;
};

TEST_F(SmallTable, LookupGivesEachFileByteForByte) {
    for (const auto& [key, bytes] : files_) EXPECT_EQ(lookup_asset(table_, key), bytes) << key;
    for (const char* missing : {"", "/", "/MARK.SVG", "/mark.svg/", "mark.svg", "/nothing"}) {
        EXPECT_EQ(lookup_asset(table_, missing), std::nullopt) << missing;
    }
}

TEST_F(SmallTable, AddressesResolveToKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"kestrove://localhost", "/index.html"},
        {"kestrove://localhost/", "/index.html"},
        {"kestrove://localhost/index.html?x=1#top", "/index.html"},
        {"kestrove://localhost/library", "/index.html"},
        {"kestrove://localhost/settings/advanced", "/index.html"},
        {"kestrove://localhost/covers/1145360.jpg/", "/covers/1145360.jpg"},
        {"kestrove://localhost/fonts/dm%2Dsans-bold.ttf", "/fonts/dm-sans-bold.ttf"},
        {"kestrove://localhost/MARK.SVG", "/index.html"},
        {"kestrove://localhost/about", "/about.html"},
        {"kestrove://localhost/guide", "/guide/index.html"},
        {"kestrove://localhost/guide/", "/guide/index.html"},
        {"kestrove://localhost/%ff%fe", "/index.html"},
        {"kestrove://localhost/%zz", "/index.html"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(resolve_asset_key(table_, address), key) << address;
}

TEST_F(SmallTable, PagesCarryThePolicyWithTheBridgeHash) {
    auto page = serve_asset(table_, "kestrove://localhost/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    ASSERT_TRUE(page->policy);
    const auto hashes = page_policy_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].size(), 53u);
    EXPECT_TRUE(hashes[0].starts_with("'sha256-") && hashes[0].ends_with("='"));
    EXPECT_EQ(*page->policy,
              "default-src 'self'; img-src 'self' kestrove: data:; style-src 'self' 'unsafe-inline'; "
              "connect-src 'none'; script-src 'self' " + hashes[0]);

    auto image = serve_asset(table_, "kestrove://localhost/covers/1145360.jpg");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->body, "\xff\xd8jpeg");
    EXPECT_EQ(image->content_type, "image/jpeg");
    EXPECT_FALSE(image->policy);
}

TEST(ContentSecurity, ScriptHashIsTheBase64Sha256) {
    // SHA-256("abc") in base64.
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_EQ(content_security_policy({}),
              "default-src 'self'; img-src 'self' kestrove: data:; style-src 'self' 'unsafe-inline'; "
              "connect-src 'none'");
}

TEST(ContentType, ChosenByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-1.js", "text/javascript; charset=utf-8"},
        {"/assets/index-1.css", "text/css; charset=utf-8"},
        {"/mark.svg", "image/svg+xml"},
        {"/covers/1.jpg", "image/jpeg"},
        {"/fonts/a.ttf", "font/ttf"},
        {"/fonts/LICENSE.txt", "text/plain; charset=utf-8"},
        {"/data.bin", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type(key), type) << key;
}

#ifdef KESTROVE_HAVE_EMBEDDED_ASSETS
TEST(EmbeddedAssets, EveryEntryIsFoundByItsKeyAndDecodes) {
    const AssetTable& table = embedded_assets();
    ASSERT_FALSE(table.entries.empty());
    for (const AssetEntry& entry : table.entries) {
        EXPECT_EQ(find_asset(table, entry.key), &entry) << entry.key;
        // Byte for byte the file of the interface's build output.
        EXPECT_EQ(brotli_decode(entry.brotli),
                  testing::read_file(std::string(KESTROVE_UI_DIST) + std::string(entry.key)))
            << entry.key;
    }
    auto page = lookup_asset(table, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_TRUE(lookup_asset(table, "/mark.svg").has_value());
}

// The window and tray icon: the product mark as 32 by 32 RGBA pixels.
TEST(EmbeddedAssets, WindowIconIsTheMarkAtThirtyTwoPixels) {
    const WindowIcon icon = default_window_icon();
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto pixel = [&](int x, int y) {
        const std::size_t at = static_cast<std::size_t>((y * 32 + x) * 4);
        return std::vector<int>(icon.rgba.begin() + static_cast<std::ptrdiff_t>(at),
                                icon.rgba.begin() + static_cast<std::ptrdiff_t>(at + 4));
    };
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}}) {
        EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y << ": rounded corners are transparent";
    }
    EXPECT_EQ(pixel(2, 16), (std::vector<int>{193, 238, 141, 255})) << "the square's fill";
}
#endif

}  // namespace
}  // namespace kestrove::shell
