// Capture and history benchmark (not part of the tests). One run builds
// synthetic save folders and reports, each with its time and the peak
// memory (resident set) of its own phase:
//
// - on a mixed folder (large files of every kind of content, sizes multiples
//   of 8 KiB, plus many small files at and around 8 KiB multiples): the
//   first capture, a manual capture with nothing changed, an automatic one
//   with nothing changed, a restore of the first snapshot including the
//   final flush, and the integrity check;
// - the first capture of a folder of 100,000 files of 1 KiB (--tiny-files);
// - on a folder of 10,000 small files with 1, 10 and 100 snapshots in its
//   library: the automatic capture with nothing changed and the "library"
//   request;
//
// each beside `b3sum`, `zstd` and, when installed, `restic` over the same
// data (their rows are left out when restic is missing).
//
//     cmake --build build --target capture_bench
//     build/app/capture_bench [--dir PATH] [--big-mib 1024] [--big-files 24]
//                             [--small-files 10000] [--tiny-files 100000]
//                             [--history-files 10000] [--threads N] [--keep]
//                             [--beside-writer | --beside-steady-writer]
//                             [--first-only]

#include <malloc.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/reply.hpp"
#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/os/system.hpp"
#include "core/records.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"
#include "core/tests/support/contents.hpp"
#include "core/tests/support/library.hpp"

namespace fs = std::filesystem;
using namespace kestrove;
using testing::ContentKind;

namespace {

struct Options {
    fs::path dir;
    std::uint64_t big_mib = 1024;
    int big_files = 24;
    int small_files = 10000;
    int tiny_files = 100000;
    int history_files = 10000;
    std::size_t threads = 0;
    bool keep = false;
    // Another process writing and flushing a large file the whole time:
    // "bulk" writes 2000 MiB and then flushes it, "steady" flushes each MiB
    // as it writes it; empty for none.
    std::string writer;
    // Only the first captures and the restore.
    bool first_only = false;
};

[[noreturn]] void usage() {
    std::cerr << "usage: capture_bench [--dir PATH] [--big-mib N] [--big-files N] [--small-files N] "
                 "[--tiny-files N] [--history-files N] [--threads N] [--keep] [--beside-writer] "
                 "[--beside-steady-writer] [--first-only]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--dir") {
            o.dir = next();
        } else if (a == "--big-mib") {
            o.big_mib = std::stoull(next());
        } else if (a == "--big-files") {
            o.big_files = std::stoi(next());
        } else if (a == "--small-files") {
            o.small_files = std::stoi(next());
        } else if (a == "--tiny-files") {
            o.tiny_files = std::stoi(next());
        } else if (a == "--history-files") {
            o.history_files = std::stoi(next());
        } else if (a == "--threads") {
            o.threads = std::stoull(next());
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--beside-writer") {
            o.writer = "bulk";
        } else if (a == "--beside-steady-writer") {
            o.writer = "steady";
        } else if (a == "--first-only") {
            o.first_only = true;
        } else {
            usage();
        }
    }
    if (o.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o.dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "kestrove-capture-bench";
    }
    return o;
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::cerr << what << ": " << r.error().user_text() << "\n";
        std::exit(1);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*r);
    }
}

[[noreturn]] void die(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// ---------------------------------------------------------------------------
// Data

const ContentKind kKinds[] = {ContentKind::zeros, ContentKind::text, ContentKind::half_random, ContentKind::random};

// Most files carry their number in their first bytes, so that equal sizes
// do not make equal contents; every tenth file of zeros stays all zeros,
// like the empty slots games leave.
void write_game_file(const fs::path& path, ContentKind kind, std::uint64_t size, std::uint32_t n) {
    testing::write_save(path, kind, size, n, !(kind == ContentKind::zeros && n % 10 == 0));
}

// Small save files: sizes at and around 8 KiB multiples, mostly text.
std::uint64_t small_size(int i) { return testing::small_save_size(i); }
ContentKind small_kind(int i) { return i % 7 == 0 ? ContentKind::random : (i % 5 == 0 ? ContentKind::zeros : ContentKind::text); }

std::uint64_t build_mixed(const fs::path& folder, const Options& o) {
    std::uint64_t total = 0;
    const std::uint64_t blocks = (o.big_mib << 20) / 8192;
    const std::uint64_t average = o.big_files > 0 ? blocks / static_cast<std::uint64_t>(o.big_files) : 0;
    for (int i = 0; i < o.big_files; ++i) {
        // Half to one and a half times the average, in whole 8 KiB blocks.
        const std::uint64_t size = 8192 * (average / 2 + average * static_cast<std::uint64_t>((i * 37) % 100) / 100);
        write_game_file(folder / ("slot" + std::to_string(i % 10)) / ("save" + std::to_string(i) + ".dat"),
                   kKinds[static_cast<std::size_t>(i) % std::size(kKinds)], size, static_cast<std::uint32_t>(i + 1));
        total += size;
    }
    for (int i = 0; i < o.small_files; ++i) {
        write_game_file(folder / "world" / ("r" + std::to_string(i % 100)) / ("chunk" + std::to_string(i) + ".dat"),
                   small_kind(i), small_size(i), static_cast<std::uint32_t>(100000 + i));
        total += small_size(i);
    }
    return total;
}

void build_small(const fs::path& folder, int files, std::uint64_t size_or_zero, std::uint32_t seed) {
    for (int i = 0; i < files; ++i) {
        const std::uint64_t size = size_or_zero != 0 ? size_or_zero : small_size(i);
        write_game_file(folder / ("d" + std::to_string(i % 200)) / ("f" + std::to_string(i) + ".sav"),
                   i % 9 == 0 ? ContentKind::random : ContentKind::text, size, seed + static_cast<std::uint32_t>(i));
    }
}

// ---------------------------------------------------------------------------
// Measuring

struct Figures {
    double seconds = -1;
    double peak_mib = -1;  // -1: not known
};

// The resident set's high-water mark of this process, in MiB, and its
// reset to the current resident set (where the kernel allows it).
double peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
    }
    return -1;
}
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Runs `work` in this process: its time, and the peak resident set during
// it (the process's size when it starts included).
Figures measure(const std::function<void()>& work) {
    malloc_trim(0);
    const bool reset = reset_peak();
    const auto start = std::chrono::steady_clock::now();
    work();
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peak_mib = reset ? peak_mib() : -1;
    return f;
}

// `work` run `times` times: the median time and the largest peak, so that
// one run disturbed by other work on the machine does not decide.
Figures measure_median(int times, const std::function<void()>& work) {
    std::vector<double> seconds;
    Figures f;
    for (int i = 0; i < times; ++i) {
        const Figures one = measure(work);
        seconds.push_back(one.seconds);
        f.peak_mib = std::max(f.peak_mib, one.peak_mib);
    }
    std::sort(seconds.begin(), seconds.end());
    f.seconds = seconds[seconds.size() / 2];
    return f;
}

// Runs a shell command: its time, and the largest resident set of the
// command and every process it waited for.
std::optional<Figures> run(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "command failed: " << command << "\n";
        return std::nullopt;
    }
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    return f;
}

// Another program writing beside us: `dd` writing 2000 MiB of zeros and
// flushing them, over and over, in its own process group until `stop`.
struct ParallelWriter {
    pid_t group = -1;

    void start(const std::string& target, bool steady) {
        group = fork();
        if (group < 0) die("fork failed");
        if (group == 0) {
            setpgid(0, 0);
            const std::string loop = "while :; do dd if=/dev/zero of='" + target + "' bs=1M count=2000 " +
                                     (steady ? "oflag=dsync" : "conv=fsync") + " status=none; done";
            execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(group, group);
        sleep(3);  // the writer is under way before the first phase
    }
    void stop() {
        if (group <= 0) return;
        kill(-group, SIGTERM);
        int status = 0;
        waitpid(group, &status, 0);
        group = -1;
    }
};

std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// ---------------------------------------------------------------------------
// Report

struct Beside {
    std::string name;
    std::optional<Figures> figures;
    bool is_restic = false;
};

void print_figures(const std::string& name, const Figures& f, int indent) {
    std::printf("%*s%-*s %9.2f s", indent, "", 52 - indent, name.c_str(), f.seconds);
    if (f.peak_mib >= 0) {
        std::printf(" %9.1f MiB", f.peak_mib);
    } else {
        std::printf(" %13s", "-");
    }
}

void report(const std::string& name, const Figures& ours, const std::vector<Beside>& beside = {}) {
    print_figures(name, ours, 0);
    std::printf("\n");
    for (const auto& b : beside) {
        if (!b.figures) continue;
        print_figures(b.name, *b.figures, 2);
        if (b.is_restic && b.figures->seconds > 0) {
            std::printf("   Kestrove / restic: %.2f", ours.seconds / b.figures->seconds);
        }
        std::printf("\n");
    }
}

// 100000 as "100,000".
std::string with_thousands(int n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

Game put_game(Engine& engine, std::string name, const fs::path& folder) {
    Game game;
    game.id = must(new_id(), "new id");
    game.name = std::move(name);
    game.path = folder.string();
    must(database::game(engine.db(), game), "write game");
    return game;
}

// The "library" request's work: the reply text, with no start-up warnings.
ReplyText library_reply(Engine& engine) {
    return must(kestrove::library_reply(engine, [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); }),
                "library");
}

// Older snapshots of the history game until it has `count`: copies of its
// newest one with a few files changed, each a little older than the last.
void grow_history(Engine& engine, const Snapshot& newest, std::size_t count) {
    must(testing::grow_history(engine, newest, count,
                               [](Snapshot& s, std::size_t n) {
                                   char when[64];
                                   std::snprintf(when, sizeof when, "2020-01-01T%02zu:%02zu:00.250+00:00",
                                                 (n / 60) % 24, n % 60);
                                   s.created_at = when;
                               }),
         "grow history");
}

}  // namespace

int main(int argc, char** argv) {
    // The allocator set up as in the desktop shell.
    os::tune_allocator();
    Options o = parse(argc, argv);
    if (o.threads > 0) snapshots::set_parallelism(o.threads);
    std::error_code ignored;
    fs::remove_all(o.dir, ignored);
    const fs::path mixed = o.dir / "mixed";
    const fs::path tiny = o.dir / "tiny";
    const fs::path history = o.dir / "history";

    std::printf("Building the save folders in %s ...\n", o.dir.c_str());
    const std::uint64_t mixed_bytes = build_mixed(mixed, o);
    build_small(tiny, o.tiny_files, 1024, 500000);
    build_small(history, o.history_files, 0, 900000);
    std::printf("mixed: %s in %d files; tiny: %d files of 1 KiB; history: %d files; %zu worker threads\n\n",
                mib(mixed_bytes).c_str(), o.big_files + o.small_files, o.tiny_files, o.history_files,
                snapshots::parallelism());

    // The tools beside us.
    const bool has_restic = run("command -v restic > /dev/null").has_value();
    const std::string restic_env = "RESTIC_PASSWORD=kestrove-bench RESTIC_CACHE_DIR=" + quoted(o.dir / "restic-cache") +
                                   " restic -q -r ";
    auto restic = [&](const char* repo, const std::string& args) -> std::optional<Figures> {
        if (!has_restic) return std::nullopt;
        return run(restic_env + quoted(o.dir / repo) + " " + args + " > /dev/null");
    };
    if (has_restic) {
        if (!restic("restic-mixed", "init") || !restic("restic-tiny", "init")) return 1;
    } else {
        std::printf("restic is not installed: its rows are left out.\n\n");
    }
    const std::string all_files = "cd " + quoted(mixed) + " && find . -type f -print0 | ";
    // Left out when only the first captures are asked for.
    const auto tool = [&](const std::string& command) { return o.first_only ? std::nullopt : run(command); };
    const auto b3sum = tool(all_files + "xargs -0 b3sum > /dev/null");
    const auto zstd = tool(all_files + "xargs -0 cat | zstd -3 -q -T0 -c > " + quoted(o.dir / "all.zst"));
    const auto unzstd = tool("zstd -d -q -c " + quoted(o.dir / "all.zst") + " > " + quoted(o.dir / "all.out") +
                             " && sync");
    fs::remove(o.dir / "all.zst", ignored);
    fs::remove(o.dir / "all.out", ignored);
    run("sync");

    ParallelWriter writer;
    if (!o.writer.empty()) {
        const bool steady = o.writer == "steady";
        std::printf("beside a parallel writer: dd of 2000 MiB with %s in a loop\n\n",
                    steady ? "oflag=dsync (each MiB flushed as written)" : "conv=fsync");
        writer.start((o.dir / "writer.bin").string(), steady);
    }
    Engine engine = must(Engine::open(o.dir / "data"), "open library");
    const Game game = put_game(engine, "Mixed", mixed);

    // Every phase starts with nothing left to write back.
    std::printf("%-52s %11s %13s\n", "mixed folder", "time", "peak memory");
    std::string first_id;
    report("first capture",
           measure([&] {
               auto s = must(engine.capture(game.id, "automatic", ""), "first capture");
               if (!s) die("the first capture stored nothing");
               first_id = s->id;
           }),
           {{"restic backup, first", restic("restic-mixed", "backup " + quoted(mixed)), true},
            {"b3sum", b3sum},
            {"zstd -3 -T0 (one stream)", zstd}});
    if (!o.first_only) {
    report("manual capture, nothing changed",
           measure([&] {
               auto s = must(engine.capture(game.id, "manual", ""), "manual capture");
               if (!s || s->changed != 0) die("the manual capture did not store an unchanged snapshot");
           }),
           {{"restic backup, nothing changed", restic("restic-mixed", "backup " + quoted(mixed)), true}});
    report("automatic capture, nothing changed", measure([&] {
               if (must(engine.capture(game.id, "automatic", ""), "automatic capture")) {
                   die("the unchanged automatic capture stored a snapshot");
               }
           }));
    }
    {
        // One file changed, so that the restore has something to replace;
        // it rebuilds the whole folder all the same.
        std::fstream f(mixed / "slot0" / "save0.dat", std::ios::binary | std::ios::in | std::ios::out);
        f.write("changed!", 8);
    }
    run("sync");
    // The restore's own steps, timed at its step markers.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;
    for (const char* step : {"restore.staging-created", "restore.staged", "restore.safety-taken",
                             "restore.ignored-copied", "restore.checked", "restore.swapped", "restore.committed"}) {
        os::on_hook(step, [&marks, step] { marks.emplace_back(step, std::chrono::steady_clock::now()); });
    }
    report("restore of the first snapshot, with final flush",
           measure([&] {
               marks.emplace_back("start", std::chrono::steady_clock::now());
               auto r = must(engine.restore_report(first_id), "restore");
               if (r.status != "restored") die("the restore did not run");
               marks.emplace_back("restore.returned", std::chrono::steady_clock::now());
               ::sync();
               marks.emplace_back("restore.synced", std::chrono::steady_clock::now());
           }),
           {{"restic restore + sync", restic("restic-mixed", "restore latest --target " + quoted(o.dir / "restic-out") +
                                                                 " && sync"),
             true},
            {"zstd -d (one stream, to a file) + sync", unzstd}});
    std::printf("  restore steps:");
    for (std::size_t i = 1; i < marks.size(); ++i) {
        std::printf(" %s %.2f s;", marks[i].first.c_str() + 8,
                    std::chrono::duration<double>(marks[i].second - marks[i - 1].second).count());
    }
    std::printf("\n");
    fs::remove_all(o.dir / "restic-out", ignored);
    if (!o.first_only) {
    report("integrity check",
           measure([&] {
               auto h = must(engine.verify_library(), "verify");
               if (!h.missing_blobs.empty() || !h.corrupt_blobs.empty()) die("the integrity check found problems");
           }),
           {{"restic check --read-data", restic("restic-mixed", "check --read-data"), true}});
    }

    const std::string tiny_heading = with_thousands(o.tiny_files) + " files of 1 KiB";
    std::printf("\n%-46s %11s %13s\n", tiny_heading.c_str(), "time", "peak memory");
    const Game tiny_game = put_game(engine, "Tiny", tiny);
    report("first capture", measure([&] {
               if (!must(engine.capture(tiny_game.id, "automatic", ""), "tiny capture")) die("nothing stored");
           }),
           {{"restic backup, first", restic("restic-tiny", "backup " + quoted(tiny)), true}});
    std::printf("store on disk: %s\n", mib(storage::usage(engine.data_dir())).c_str());
    if (o.first_only) {
        writer.stop();
        if (!o.keep) fs::remove_all(o.dir, ignored);
        return 0;
    }
    // Every file rewritten (a seed that shifts the text and draws new random
    // bytes), then captured against a previous snapshot of as many files:
    // the most a capture holds with a long list behind it.
    build_small(tiny, o.tiny_files, 1024, 700001);
    report("capture with every file changed", measure([&] {
               if (!must(engine.capture(tiny_game.id, "automatic", ""), "tiny change capture")) {
                   die("the changed folder stored nothing");
               }
           }));

    // History: a library of its own holding one game of small files.
    std::printf("\n%-46s %11s %13s\n", "history of a folder of small files", "time", "peak memory");
    Engine library = must(Engine::open(o.dir / "history-data"), "open history library");
    const Game history_game = put_game(library, "History", history);
    auto newest = must(library.capture(history_game.id, "manual", ""), "history capture");
    if (!newest) die("the history capture stored nothing");
    Figures automatic_at_one;
    for (std::size_t count : {1u, 10u, 100u}) {
        grow_history(library, *newest, count);
        const Figures automatic = measure_median(5, [&] {
            if (must(library.capture(history_game.id, "automatic", ""), "automatic capture")) {
                die("the unchanged automatic capture stored a snapshot");
            }
        });
        if (count == 1) automatic_at_one = automatic;
        report("automatic capture, nothing changed, " + std::to_string(count) + " snapshots", automatic);
        if (count > 1 && automatic_at_one.seconds > 0) {
            std::printf("  time against 1 snapshot: %.2f\n", automatic.seconds / automatic_at_one.seconds);
        }
        std::size_t bytes = 0;
        report("library request, " + std::to_string(count) + " snapshots", measure_median(3, [&] {
                   bytes = library_reply(library).size();
               }));
        std::printf("  reply text: %s\n", mib(bytes).c_str());
    }

    writer.stop();
    if (!o.keep) fs::remove_all(o.dir, ignored);
    return 0;
}
