// What a library reply costs on its way to the page (not part of the
// tests): a library of one game with 40 snapshots of 10,000 files each,
// made of parts as the request handler makes it. For the reply with
// nothing kept, repeated unchanged, and with one snapshot's favourite flag
// changed: the bytes that travel and the time to build the delivery and
// its page call, the median of several runs; beside them what the same
// change cost when the whole text travelled (its digest and its text).
//
//     cmake --build build --target bridge_bench
//     build/app/shell/bridge_bench [--snapshots 40] [--files 10000] [--page DIR]
//
// With --page, the page calls of the whole reply and of the change are
// written into DIR for app/shell/bench/bridge_page_bench.js, which times
// the page's side in Node.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/tests/library_parts.hpp"

using namespace kestrove;
using namespace kestrove::shell;

namespace {

double median_ms(int runs, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::size_t travelling_bytes(const PageCall& call) {
    std::size_t bytes = 0;
    for (const auto& [name, value] : call.arguments) {
        if (const auto* text = std::get_if<std::string>(&value)) bytes += text->size();
    }
    return bytes;
}

void write_page_call(const std::filesystem::path& path, const PageCall& call) {
    json::Object args;
    for (const auto& [name, value] : call.arguments) {
        if (const double* number = std::get_if<double>(&value)) args.set(name, *number);
        else args.set(name, std::get<std::string>(value));
    }
    json::Object out;
    out.set("body", std::string(call.body));
    out.set("args", json::Value(std::move(args)));
    std::ofstream(path, std::ios::binary) << json::write(json::Value(std::move(out)));
}

}  // namespace

int main(int argc, char** argv) {
    int snapshots = 40;
    int files = 10000;
    std::filesystem::path page;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--snapshots") == 0) snapshots = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--page") == 0) page = argv[i + 1];
    }
    const int runs = 7;

    ReplyText::LibraryParts parts = testing::library_parts(snapshots, files);
    const ReplyText before(parts);
    Snapshot flagged = testing::library_snapshot(snapshots / 2, files);
    flagged.favorite = true;
    parts.snapshots[static_cast<std::size_t>(snapshots - 1 - snapshots / 2)] = testing::snapshot_piece(flagged);
    const ReplyText after(parts);
    std::printf("library reply: %d snapshots x %d files, %.1f MB\n", snapshots, files, before.size() / 1e6);

    // Nothing kept: every part's digest is figured, the whole text travels.
    Delivery whole;
    const double first = median_ms(runs, [&] {
        LibraryReplies replies;
        whole = replies.deliver(Answer(before), {});
        (void)settle_call(1, whole);
    });
    std::printf("nothing kept:     %10zu bytes  %8.1f ms (digests of all parts, the text joined)\n",
                travelling_bytes(settle_call(1, whole)), first);

    LibraryReplies replies;
    (void)replies.deliver(Answer(before), {});
    Delivery same;
    const double repeat = median_ms(runs, [&] {
        same = replies.deliver(Answer(before), whole.keep);
        (void)settle_call(2, same);
    });
    std::printf("unchanged:        %10zu bytes  %8.3f ms\n", travelling_bytes(settle_call(2, same)), repeat);

    Delivery patch;
    // Each run starts from a shell that knows the reply before only; the
    // time is the changed reply's alone.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        LibraryReplies fresh;
        (void)fresh.deliver(Answer(before), {});
        const auto start = std::chrono::steady_clock::now();
        patch = fresh.deliver(Answer(after), whole.keep);
        (void)settle_call(3, patch);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("one flag changed: %10zu bytes  %8.3f ms (patch)\n", travelling_bytes(settle_call(3, patch)),
                times[times.size() / 2]);

    // As it was: the digest over every piece, and the whole text.
    ReplyText pieces;
    for (const auto& piece : after.pieces()) pieces.append(piece);
    const double old = median_ms(runs, [&] {
        (void)reply_token(pieces);
        (void)settle_call(3, Delivery{.answer = Answer(pieces)});
    });
    std::printf("one flag changed, whole text: %10zu bytes  %8.1f ms (digest of the text, the text joined)\n",
                after.size(), old);

    if (!page.empty()) {
        std::filesystem::create_directories(page);
        std::ofstream(page / "bridge.js", std::ios::binary) << bridge_script();
        write_page_call(page / "whole.json", settle_call(1, whole));
        write_page_call(page / "patch.json", settle_call(2, patch));
        std::printf("page calls written to %s\n", page.c_str());
    }
    return 0;
}
