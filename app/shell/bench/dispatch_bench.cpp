// Request latency as the application sees it (not part of the tests): each
// request runs through the "dispatch" job, with the tray refresh that
// follows it, against a library of one game whose save folder holds 10,000
// small files and whose history holds 1, 10, 100 and 300 snapshots. For
// each history length: an automatic capture with nothing changed (what the
// watcher does), a checkpoint, a snapshot's favourite flag, the game's
// monitoring flag, a restore of the newest snapshot after one file changed,
// and the "library" request right after a favourite flag changed (one
// snapshot row rewritten) and then repeated unchanged; each the median of
// several runs.
//
//     cmake --build build --target dispatch_bench
//     build/app/shell/dispatch_bench [--dir PATH] [--files 10000] [--keep]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "app/shell/tray_status.hpp"
#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/system.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/library.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().user_text());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The shell's services as the desktop shell runs them, without a display:
// the tray refresh reads the status exactly as the real one does.
class BenchShell final : public Shell {
public:
    Status notify(std::string_view, std::string_view) override { return {}; }
    Status enable_launch_at_login() override { return {}; }
    Status disable_launch_at_login() override { return {}; }
    void refresh_tray_status() override {
        if (auto status = shell::read_tray_status(*engine)) last_item = status->item_text;
    }
    void set_tray_tooltip(std::string_view) override {}
    void emit(std::string_view, const json::Value&) override {}
    void show_main_window() override {}

    SharedEngine engine;
    std::string last_item;
};

void write_save(const fs::path& path, std::uint64_t size, std::uint32_t n) {
    testing::write_save(path, n % 9 == 0 ? testing::ContentKind::random : testing::ContentKind::text, size, n);
}

// Older snapshots until the game has `count`: copies of `newest` with a few
// files changed, each a little older than the last.
void grow_history(Engine& engine, const Snapshot& newest, std::size_t count) {
    must(testing::grow_history(engine, newest, count,
                               [](Snapshot& s, std::size_t n) {
                                   char when[64];
                                   std::snprintf(when, sizeof when, "2020-01-%02zuT%02zu:%02zu:00.250+00:00",
                                                 1 + n / 1440, (n / 60) % 24, n % 60);
                                   s.created_at = when;
                                   s.kind = "automatic";
                               }),
         "grow history");
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(int times, const std::function<void()>& work) {
    std::vector<double> all;
    for (int i = 0; i < times; ++i) all.push_back(seconds_of(work));
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    os::tune_allocator();
    fs::path dir;
    int files = 10000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--files" && i + 1 < argc) files = std::stoi(argv[++i]);
        else if (a == "--keep") keep = true;
        else die("usage: dispatch_bench [--dir PATH] [--files N] [--keep]");
    }
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "kestrove-dispatch-bench";
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    const fs::path saves = dir / "saves";
    for (int i = 0; i < files; ++i) {
        write_save(saves / ("d" + std::to_string(i % 200)) / ("f" + std::to_string(i) + ".sav"), testing::small_save_size(i),
                   900000 + static_cast<std::uint32_t>(i));
    }

    auto shell = std::make_shared<BenchShell>();
    auto shared = std::make_shared<Poisonable<Engine>>(must(Engine::open(dir / "data"), "open library"));
    shell->engine = shared;
    AppHandle app{std::make_shared<AppState>(AppState{shared}), std::make_shared<Preferences>(), shell};

    auto run = [&](const std::string& text) -> ReplyText {
        auto value = must(json::parse(text), "request text");
        auto request = must(deserialize_request(value), "request");
        auto answer = dispatch_blocking_job(std::move(request), app);
        if (!answer) die("request " + text + " failed: " + answer.error());
        return std::move(*answer);
    };
    const std::string added = run(R"({"action":"addGame","name":"History","path":")" + saves.string() + R"("})").text();
    const std::string game_id = must(json::parse(added), "game").as_object().find("id")->as_string();
    Snapshot newest;
    {
        auto engine = shared->lock();
        if (!engine) die("lock");
        auto latest = must((*engine)->latest_snapshot(game_id), "latest");
        if (!latest) die("no first snapshot");
        newest = std::move(*latest);
    }
    std::printf("one game, %d files; each row the median of several runs through dispatch with the tray refresh\n\n",
                files);
    std::printf("%-44s %10s %10s %10s %10s\n", "request", "1", "10", "100", "300");

    std::map<std::string, std::vector<double>> rows;
    const std::vector<std::string> order = {"automatic capture, nothing changed", "checkpoint (manual capture)",
                                            "favourite flag (patchSnapshot)", "monitoring flag",
                                            "restore of the newest snapshot", "library, after a favourite flag",
                                            "library, repeated unchanged"};
    bool favourite = false;
    bool watching = true;
    int edit = 0;
    std::size_t reply_bytes = 0;
    for (std::size_t count : {1u, 10u, 100u, 300u}) {
        {
            auto engine = shared->lock();
            if (!engine) die("lock");
            grow_history(**engine, newest, count);
        }
        // The folder as the newest snapshot holds it (a restore before
        // left a safety snapshot of the changed folder as the newest).
        run(R"({"action":"capture","gameId":")" + game_id + R"(","kind":"automatic","label":""})");
        rows[order[0]].push_back(median(5, [&] {
            if (run(R"({"action":"capture","gameId":")" + game_id + R"(","kind":"automatic","label":""})").text() != "null") {
                die("the unchanged automatic capture stored a snapshot");
            }
        }));
        std::string checkpoint_id;
        rows[order[1]].push_back(median(5, [&] {
            const std::string reply =
                run(R"({"action":"capture","gameId":")" + game_id + R"(","kind":"manual","label":"Bench"})").text();
            checkpoint_id = must(json::parse(reply), "checkpoint").as_object().find("id")->as_string();
        }));
        rows[order[2]].push_back(median(5, [&] {
            favourite = !favourite;
            run(R"({"action":"patchSnapshot","id":")" + checkpoint_id + R"(","label":"Bench","notes":"","favorite":)" +
                (favourite ? "true" : "false") + R"(,"protected":false})");
        }));
        rows[order[3]].push_back(median(5, [&] {
            watching = !watching;
            run(R"({"action":"monitoring","gameId":")" + game_id + R"(","watching":)" + (watching ? "true" : "false") +
                "}");
        }));
        rows[order[4]].push_back(median(3, [&] {
            write_save(saves / "d0" / "f0.sav", 8192, 5000 + static_cast<std::uint32_t>(++edit));
            run(R"({"action":"restore","id":")" + checkpoint_id + R"("})");
        }));
        {
            // A flag written before each: one snapshot row written anew.
            std::vector<double> built;
            for (int i = 0; i < 3; ++i) {
                favourite = !favourite;
                run(R"({"action":"patchSnapshot","id":")" + checkpoint_id +
                    R"(","label":"Bench","notes":"","favorite":)" + (favourite ? "true" : "false") +
                    R"(,"protected":false})");
                built.push_back(seconds_of([&] { reply_bytes = run(R"({"action":"library"})").size(); }));
            }
            std::sort(built.begin(), built.end());
            rows[order[5]].push_back(built[1]);
        }
        rows[order[6]].push_back(median(5, [&] { run(R"({"action":"library"})"); }));
        std::printf("  %zu snapshots: library reply %.1f MiB, tray: %s\n", count,
                    static_cast<double>(reply_bytes) / (1 << 20), shell->last_item.c_str());
    }
    std::printf("\n");
    for (const auto& name : order) {
        std::printf("%-44s", name.c_str());
        for (double s : rows[name]) std::printf(" %9.3fs", s);
        const auto& r = rows[name];
        std::printf("   300/1: %.2f\n", r.back() / r.front());
    }
    if (!keep) fs::remove_all(dir, ignored);
    return 0;
}
