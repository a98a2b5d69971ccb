// Capture benchmark (not part of the tests). Builds a synthetic save folder
// of large files of mixed compressibility plus many small files, then times,
// in one run: the first capture, a capture with nothing changed, a capture
// with one file changed, the library integrity check and a restore of the
// first snapshot, each beside plain `b3sum`, `zstd -3` and `zstd -d` over the
// same data, and reports the peak memory.
//
//     cmake --build build --target capture_bench
//     build/core/capture_bench [--dir PATH] [--big-mib 1024] [--big-files 300]
//                              [--small-files 10000] [--threads N] [--keep]

#include <sys/resource.h>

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

#include "core/database.hpp"
#include "core/engine.hpp"
#include "core/os/hooks.hpp"
#include "core/records.hpp"
#include "core/snapshots.hpp"
#include "core/storage.hpp"

namespace fs = std::filesystem;
using namespace kestrove;

namespace {

// Drives the engine over a generated save folder and measures it against shell pipelines that read
// the same files. The steps in main depend on each other: the folder is built first, the shell
// baselines read it, then the captures, the library check and the restore run in that order, each
// relying on the library state the previous one left. Each timed step also checks its result and
// ends the process if it is not the expected one, so the table is printed only for a run that did
// the intended work. Rows gather the engine timings, and the restore's hooks append to a list of
// time marks that is printed as differences.
struct Options {
    fs::path dir;
    // Total for all large files together, not the size of each.
    std::uint64_t big_mib = 1024;
    int big_files = 300;
    int small_files = 10000;
    // 0 leaves the library's own parallelism in place.
    std::size_t threads = 0;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the loop's own i, so the value is consumed here and the loop does not read it
        // as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n";
                std::exit(2);
            }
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
        } else if (a == "--threads") {
            o.threads = std::stoull(next());
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::cerr << "usage: capture_bench [--dir PATH] [--big-mib N] [--big-files N] [--small-files N] "
                         "[--threads N] [--keep]\n";
            std::exit(2);
        }
    }
    // Resolved after the loop so that --dir wins. With TMPDIR unset the folder is
    // /tmp/kestrove-capture-bench.
    if (o.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        o.dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "kestrove-capture-bench";
    }
    return o;
}

// A fast deterministic generator for file content.
struct XorShift {
    // Must not be zero: shifts and xors of zero give zero, so the generator would return nothing
    // else.
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Content of mixed compressibility: random bytes, text-like data and long
// runs, chosen by `kind`.
void fill(std::string& buffer, int kind, XorShift& rng) {
    static const char* words[] = {"player ", "level ", "inventory ", "quest ", "gold=", "health=", "flag ",
                                  "checkpoint ", "\n", "{", "}", "0", "1", "true ", "false "};
    std::size_t i = 0;
    switch (kind) {
        case 0:
            // Copies eight bytes per step and stops before a partial one; up to seven bytes remain
            // for the loop after the switch. A buffer of 20 bytes gets 16 here and 4 there.
            for (; i + 8 <= buffer.size(); i += 8) {
                std::uint64_t v = rng.next();
                std::memcpy(buffer.data() + i, &v, 8);
            }
            break;
        case 1:
            while (i < buffer.size()) {
                const char* w = words[rng.next() % std::size(words)];
                // The size check also cuts a word short, so the last word of a buffer may be
                // incomplete.
                for (; *w != '\0' && i < buffer.size(); ++w) {
                    buffer[i++] = *w;
                }
            }
            break;
        default:
            while (i < buffer.size()) {
                char c = static_cast<char>(rng.next() & 0xff);
                // Runs are 1 to 4096 bytes long, and the last one is cut at the end of the buffer.
                std::size_t run = 1 + rng.next() % 4096;
                for (std::size_t k = 0; k < run && i < buffer.size(); ++k) {
                    buffer[i++] = c;
                }
            }
            break;
    }
    // Finishes the tail that the eight-byte steps leave. The other kinds arrive with i already at
    // the end, so it does nothing for them.
    for (; i < buffer.size(); ++i) {
        buffer[i] = static_cast<char>(rng.next());
    }
}

void write_content(const fs::path& path, std::uint64_t size, int kind, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The content depends only on seed, kind and size, so equal options give equal files in every
    // run. The + 1 keeps the state from being zero for seed 0.
    XorShift rng{seed * 2654435761u + 1};
    std::string buffer(1 << 20, '\0');
    while (size > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        // Shrinks the buffer only for the last piece, since fill works on the whole buffer. The
        // generator carries on between pieces, so a large file does not repeat its first MiB.
        buffer.resize(n);
        fill(buffer, kind, rng);
        out.write(buffer.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
}

std::uint64_t build_folder(const fs::path& folder, const Options& o) {
    std::uint64_t total = 0;
    const std::uint64_t big_total = o.big_mib << 20;
    // Guards the division, so --big-files 0 gives a folder of small files only.
    const std::uint64_t average = o.big_files > 0 ? big_total / static_cast<std::uint64_t>(o.big_files) : 0;
    for (int i = 0; i < o.big_files; ++i) {
        // Sizes from half to one and a half times the average.
        std::uint64_t size = average / 2 + (average * static_cast<std::uint64_t>((i * 37) % 100)) / 100;
        // As 37 and 100 share no factor, each 100 consecutive files take every percentage from 0
        // to 99 once. With the defaults the average is 3579139 bytes: file 0 gets 1789569 and file
        // 1 gets 1789569 + 1324281 = 3113850.
        write_content(folder / ("slot" + std::to_string(i % 10)) / ("save" + std::to_string(i) + ".dat"), size,
                      i % 3, static_cast<std::uint64_t>(i) + 1);
        total += size;
    }
    for (int i = 0; i < o.small_files; ++i) {
        // Sizes run from 200 to 4199 bytes; file 1 gets 200 + 3919 = 4119.
        std::uint64_t size = 200 + static_cast<std::uint64_t>((i * 7919) % 4000);
        // Kinds 1 and 2 alternate, so no small file is purely random bytes. Seeds start at 100000
        // to stay apart from those of the large files, as long as there are fewer than 100000 of
        // them.
        write_content(folder / "small" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".json"),
                      size, 1 + i % 2, static_cast<std::uint64_t>(i) + 100000);
        total += size;
    }
    return total;
}

double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns -1 when the command fails, which the callers tell apart from a time by its sign.
double shell_seconds(const std::string& command) {
    int status = 0;
    double s = seconds_of([&] { status = std::system(command.c_str()); });
    if (status != 0) {
        std::cerr << "command failed (" << status << "): " << command << "\n";
        return -1;
    }
    return s;
}

std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the string is closed, an
            // escaped quote added and the string reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::cerr << what << ": " << r.error().user_text() << "\n";
        // Exits without returning to main, so the working folder stays on disk after a failure,
        // even without --keep.
        std::exit(1);
    }
    return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    if (o.threads > 0) {
        snapshots::set_parallelism(o.threads);
    }
    // Deletes everything in the chosen folder, whatever put it there, so that the first capture
    // starts with an empty library.
    fs::remove_all(o.dir);
    const fs::path folder = o.dir / "saves";
    const fs::path data = o.dir / "data";

    std::printf("Building %d large files (%llu MiB in all) and %d small files in %s ...\n", o.big_files,
                static_cast<unsigned long long>(o.big_mib), o.small_files, folder.c_str());
    std::uint64_t bytes = build_folder(folder, o);
    std::printf("Save folder: %.1f MiB in %d files; %zu hashing threads\n\n", static_cast<double>(bytes) / (1 << 20),
                o.big_files + o.small_files, snapshots::parallelism());

    // Names are passed NUL-separated, so spaces or newlines in them cannot split an argument. The
    // library and the zstd files lie beside the save folder, not in it, so neither the baselines
    // nor the captures read them.
    const std::string list = "cd " + quoted(folder) + " && find . -type f -print0 | ";
    const double b3sum = shell_seconds(list + "xargs -0 b3sum > /dev/null");
    const double zstd = shell_seconds(list + "xargs -0 cat | zstd -3 -q -c > /dev/null");

    Engine engine = must(Engine::open(data), "open library");
    Game game;
    game.id = must(new_id(), "new id");
    game.name = "Benchmark";
    game.path = folder.string();
    // The game record has to be stored before the first capture, which refers to the game by this
    // id.
    if (auto written = database::game(engine.db(), game); !written) {
        std::cerr << written.error().user_text() << "\n";
        return 1;
    }

    struct Row {
        std::string name;
        double seconds;
    };
    std::vector<Row> rows;
    std::string first_id;
    rows.push_back({"first capture", seconds_of([&] {
                        auto s = must(engine.capture(game.id, "automatic", ""), "first capture");
                        if (!s) {
                            std::cerr << "first capture stored nothing\n";
                            std::exit(1);
                        }
                        first_id = s->id;
                    })});
    rows.push_back({"capture, nothing changed", seconds_of([&] {
                        auto s = must(engine.capture(game.id, "automatic", ""), "unchanged capture");
                        if (s) {
                            std::cerr << "unchanged capture stored a snapshot\n";
                            std::exit(1);
                        }
                    })});
    {
        // Overwrite the start of one large file, keeping its size.
        fs::path changed = folder / "slot0" / "save0.dat";
        // Opening for both reading and writing keeps the existing content, where output alone
        // would truncate the file. The run needs at least one large file, because this mode does
        // not create a missing one.
        std::fstream f(changed, std::ios::binary | std::ios::in | std::ios::out);
        f.write("changed!", 8);
    }
    rows.push_back({"capture, one file changed", seconds_of([&] {
                        auto s = must(engine.capture(game.id, "automatic", ""), "capture after change");
                        if (!s || s->changed != 1) {
                            std::cerr << "capture after change did not record one change\n";
                            std::exit(1);
                        }
                    })});
    rows.push_back({"verify_library", seconds_of([&] {
                        auto report = must(engine.verify_library(), "verify");
                        // Two snapshots are expected: the first capture and the one after the
                        // change. The unchanged capture stored none.
                        if (report.healthy_snapshots != 2 || !report.corrupt_blobs.empty() ||
                            !report.missing_blobs.empty()) {
                            std::cerr << "verify_library found problems\n";
                            std::exit(1);
                        }
                    })});

    // A restore of the first snapshot rebuilds the whole folder (and takes a
    // safety snapshot of the changed one) beside `zstd -d` of the same data
    // as one stream written to a file.
    const fs::path stream = o.dir / "all.zst";
    if (shell_seconds(list + "xargs -0 cat | zstd -3 -q -c > " + quoted(stream)) < 0) {
        return 1;
    }
    const double unzstd = shell_seconds("zstd -d -q -c " + quoted(stream) + " > " + quoted(o.dir / "all.out"));
    fs::remove(o.dir / "all.out");
    // The restore's own steps, timed at its step markers.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;
    for (const char* step : {"restore.staging-created", "restore.staged", "restore.safety-taken",
                             "restore.ignored-copied", "restore.checked", "restore.swapped", "restore.committed"}) {
        // The step pointer is copied because the loop variable is gone when the hook runs; marks
        // is held by reference and must outlive the restore.
        os::on_hook(step, [&marks, step] { marks.emplace_back(step, std::chrono::steady_clock::now()); });
    }
    // Added last before the restore, so it is element 0 and the first step is measured from it.
    marks.emplace_back("start", std::chrono::steady_clock::now());
    rows.push_back({"restore first snapshot", seconds_of([&] {
                        auto report = must(engine.restore_report(first_id), "restore");
                        // Only save0.dat differs from the first snapshot, hence exactly one
                        // changed file.
                        if (report.status != "restored" || report.changed_files != 1) {
                            std::cerr << "restore did not replace the changed file\n";
                            std::exit(1);
                        }
                    })});

    std::printf("%-28s %10s %12s %12s %12s\n", "operation", "seconds", "x b3sum", "x zstd -3", "x zstd -d");
    for (const auto& r : rows) {
        // A ratio of 2.00 means twice the baseline's time. A baseline that failed is -1 and prints
        // as 0.00.
        std::printf("%-28s %10.2f %12.2f %12.2f %12.2f\n", r.name.c_str(), r.seconds,
                    b3sum > 0 ? r.seconds / b3sum : 0.0, zstd > 0 ? r.seconds / zstd : 0.0,
                    unzstd > 0 ? r.seconds / unzstd : 0.0);
    }
    std::printf("%-28s %10.2f\n", "b3sum (all files)", b3sum);
    std::printf("%-28s %10.2f\n", "zstd -3 (all files, 1 stream)", zstd);
    std::printf("%-28s %10.2f\n", "zstd -d (1 stream, to a file)", unzstd);
    std::printf("restore steps:");
    // Each step is charged the time since the mark before it. Adding 8 skips the prefix
    // "restore.", so "restore.staged" prints as "staged".
    for (std::size_t i = 1; i < marks.size(); ++i) {
        std::printf(" %s %.2f s;", marks[i].first.c_str() + 8,
                    std::chrono::duration<double>(marks[i].second - marks[i - 1].second).count());
    }
    std::printf("\n");
    std::printf("store on disk: %.1f MiB\n", static_cast<double>(storage::usage(engine.data_dir())) / (1 << 20));

    rusage usage{};
    // Counts this process only, not the b3sum and zstd children. Linux reports ru_maxrss in KiB,
    // so dividing by 1024 gives MiB.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);

    if (!o.keep) {
        std::error_code ignored;
        fs::remove_all(o.dir, ignored);
    }
    return 0;
}
