#include "app/shell/tray_status.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/tests/support/library.hpp"

namespace kestrove::shell {
namespace {

Game game(std::string name, bool watching, std::optional<std::string> error = std::nullopt,
          std::string path = "/saves/present") {
    Game g;
    g.id = name;
    g.name = std::move(name);
    g.path = std::move(path);
    g.watching = watching;
    g.error = std::move(error);
    return g;
}

bool only_present(const std::filesystem::path& path) { return path == "/saves/present"; }

TEST(TrayStatus, ClassifiesAttentionBeforeWatchingBeforePaused) {
    struct Case {
        const char* what;
        std::vector<Game> games;
        TrayState state;
        const char* text;
        Rgba colour;
    };
    const Rgba red{233, 132, 103, 255}, green{145, 211, 92, 255}, grey{140, 145, 134, 255};
    const Case cases[] = {
        {"empty library", {}, TrayState::paused, "Monitoring paused", grey},
        {"nothing watched", {game("a", false), game("b", false)}, TrayState::paused, "Monitoring paused", grey},
        {"one watched", {game("a", true), game("b", false)}, TrayState::watching, "Watching 1 games", green},
        {"two watched", {game("a", true), game("b", true)}, TrayState::watching, "Watching 2 games", green},
        {"unwatched game with an error", {game("a", false, "Cannot monitor")}, TrayState::attention,
         "Needs attention", red},
        {"watched game's folder gone", {game("a", true), game("b", true, std::nullopt, "/saves/gone")},
         TrayState::attention, "Needs attention", red},
    };
    for (const Case& c : cases) {
        const TrayStatus status = tray_status(c.games, std::nullopt, only_present);
        EXPECT_EQ(status.state, c.state) << c.what;
        EXPECT_EQ(status.status_text, c.text) << c.what;
        EXPECT_EQ(status.colour, c.colour) << c.what;
    }
}

TEST(TrayStatus, WordsTooltipAndStatusItem) {
    const TrayStatus empty = tray_status({}, std::nullopt, only_present);
    EXPECT_EQ(empty.tooltip, "Kestrove · Monitoring paused\nLast snapshot: None yet");
    EXPECT_EQ(empty.item_text, "Monitoring paused · Last snapshot: None yet");

    const TrayStatus watching = tray_status({game("a", true)}, "2026-03-01T10:00:00+00:00", only_present);
    EXPECT_EQ(watching.tooltip, "Kestrove · Watching 1 games\nLast snapshot: 2026-03-01T10:00:00+00:00");
    EXPECT_EQ(watching.item_text, "Watching 1 games · Last snapshot: 2026-03-01T10:00:00+00:00");
}

TEST(TrayStatus, ReadsTheLibraryOnlyWhenTheEngineIsFree) {
    testing::TestLibrary library;
    const std::filesystem::path folder = library / "saves";
    std::filesystem::create_directories(folder);
    library.put_game("Hades", folder);
    library.close();
    Poisonable<Engine> shared(testing::open_engine(library.root() / "data"));

    auto status = read_tray_status(shared);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status_text, "Watching 1 games");
    EXPECT_EQ(status->item_text, "Watching 1 games · Last snapshot: None yet");

    {
        auto held = shared.lock();
        ASSERT_TRUE(held);
        std::optional<TrayStatus> while_busy = TrayStatus{};
        std::thread([&] { while_busy = read_tray_status(shared); }).join();
        EXPECT_FALSE(while_busy) << "a busy engine skips the refresh";
        held->poison();
    }
    EXPECT_FALSE(read_tray_status(shared)) << "a poisoned engine skips the refresh";
}

TEST(TrayStatus, LastSnapshotIsTheNewestOfTheLibraryAndNoneYetWhenAnyRowCannotBeRead) {
    testing::TestLibrary library;
    const std::filesystem::path folder = library / "saves";
    std::filesystem::create_directories(folder);
    const Game hades = library.put_game("Hades", folder);
    for (const char* when : {"2026-03-01T10:00:00+00:00", "2026-03-02T09:00:00.5+00:00", "2026-03-01T23:00:00+00:00"}) {
        library.put_snapshot(testing::make_snapshot(hades.id, when));
    }
    library.close();
    Poisonable<Engine> shared(testing::open_engine(library.root() / "data"));
    auto status = read_tray_status(shared);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->item_text, "Watching 1 games · Last snapshot: 2026-03-02T09:00:00.5+00:00");

    // An unreadable row, even an old one, makes the text "None yet".
    {
        auto held = shared.lock();
        ASSERT_TRUE(held);
        ASSERT_TRUE((**held).db().execute(
            "INSERT INTO snapshots VALUES ('bad','x','2000-01-01T00:00:00+00:00','{\"id\":\"bad\"}')"));
    }
    status = read_tray_status(shared);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->item_text, "Watching 1 games · Last snapshot: None yet");
}

TEST(StatusDot, RadiusFollowsTheWidth) {
    for (const auto& [size, radius] : {std::pair{12, 2}, std::pair{17, 2}, std::pair{18, 3}, std::pair{32, 5}}) {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size * size * 4), 0);
        draw_status_dot(pixels, size, size, {1, 2, 3, 4});
        // The disc's widest row is the centre row: 2r + 1 pixels ending at the right edge.
        const int centre = size - 1 - radius;
        int painted = 0;
        for (int x = 0; x < size; ++x) painted += pixels[static_cast<std::size_t>((centre * size + x) * 4)] == 1;
        EXPECT_EQ(painted, 2 * radius + 1) << size;
        EXPECT_EQ(pixels[static_cast<std::size_t>((centre * size + size - 1) * 4 + 3)], 4) << size;
    }
}

TEST(StatusDot, CoversEightyOnePixelsOfTheWindowIcon) {
    std::vector<std::uint8_t> pixels(32 * 32 * 4, 0);
    const Rgba colour{233, 132, 103, 255};
    draw_status_dot(pixels, 32, 32, colour);
    int painted = 0;
    std::set<int> columns, rows;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::uint8_t* p = &pixels[static_cast<std::size_t>((y * 32 + x) * 4)];
            if (p[3] == 0) continue;
            EXPECT_TRUE(p[0] == 233 && p[1] == 132 && p[2] == 103 && p[3] == 255);
            ++painted;
            columns.insert(x);
            rows.insert(y);
        }
    }
    EXPECT_EQ(painted, 81);
    EXPECT_EQ(*columns.rbegin(), 31);
    EXPECT_EQ(*rows.rbegin(), 31);
    EXPECT_EQ(*columns.begin(), 21);
}

TEST(StatusDot, EachRefreshDrawsOnAFreshCopyOfTheIcon) {
    const std::vector<std::uint8_t> icon(32 * 32 * 4, 0);
    const Rgba red{233, 132, 103, 255}, green{145, 211, 92, 255};
    const auto count = [](const std::vector<std::uint8_t>& pixels, const Rgba& colour) {
        int n = 0;
        for (std::size_t at = 0; at < pixels.size(); at += 4) {
            n += pixels[at] == colour[0] && pixels[at + 1] == colour[1] && pixels[at + 2] == colour[2] &&
                 pixels[at + 3] == colour[3];
        }
        return n;
    };
    EXPECT_EQ(tray_icon_pixels(icon, 32, 32, std::nullopt), icon) << "no refresh yet: no dot";
    EXPECT_EQ(count(tray_icon_pixels(icon, 32, 32, red), red), 81);
    const auto second = tray_icon_pixels(icon, 32, 32, green);
    EXPECT_EQ(count(second, green), 81);
    EXPECT_EQ(count(second, red), 0) << "the earlier dot is gone";
    EXPECT_EQ(count(icon, red) + count(icon, green), 0) << "the window icon itself is untouched";
}

TEST(StatusDot, StaysInsideTheBuffer) {
    std::vector<std::uint8_t> none;
    draw_status_dot(none, 0, 0, {1, 1, 1, 1});
    draw_status_dot(none, 32, 32, {1, 1, 1, 1});  // a buffer too small is left alone
    std::vector<std::uint8_t> short_buffer(10 * 4, 7);
    draw_status_dot(short_buffer, 32, 32, {1, 1, 1, 1});
    EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(10 * 4, 7));
}

}  // namespace
}  // namespace kestrove::shell
