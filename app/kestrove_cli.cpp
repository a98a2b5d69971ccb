// A test driver for the request interface: opens the library in the data
// folder that KESTROVE_DATA_DIR names, reads one JSON request object per
// line on standard input, runs each through the same "dispatch" road as the
// desktop shell, and prints one JSON line per answer: {"ok": reply} or
// {"error": text}. The reply text is written as the handler wrote it
// (compact, keys sorted), never read back into a value. Not installed; the shell's services do nothing here
// except notifications, which go to standard error.

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "core/engine.hpp"
#include "core/os/platform.hpp"
#include "core/os/system.hpp"

namespace {

using namespace kestrove;

class CliShell final : public Shell {
public:
    Status notify(std::string_view title, std::string_view body) override {
        std::fprintf(stderr, "notification: %.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                     static_cast<int>(body.size()), body.data());
        return {};
    }
    Status enable_launch_at_login() override { return {}; }
    Status disable_launch_at_login() override { return {}; }
    void refresh_tray_status() override {}
    void set_tray_tooltip(std::string_view) override {}
    void emit(std::string_view, const json::Value&) override {}
    void show_main_window() override {}
};

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// {"error": text} as one compact line.
std::string error_line(const std::string& text) {
    json::Object out;
    out.set("error", text);
    return json::write(json::Value(std::move(out)));
}

}  // namespace

int main() {
    // The allocator set up as in the desktop shell.
    os::tune_allocator();
    auto data_dir = os::env(os::kDataDirVariable);
    if (!data_dir || data_dir->empty()) {
        std::fprintf(stderr, "Set KESTROVE_DATA_DIR to the data folder\n");
        return 2;
    }
    auto engine = Engine::open(*data_dir);
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().user_text().c_str());
        return 1;
    }
    AppHandle app{std::make_shared<AppState>(AppState{std::make_shared<Poisonable<Engine>>(std::move(*engine))}),
                  std::make_shared<Preferences>(), std::make_shared<CliShell>()};
    WorkerPool pool(2);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string out;
        auto request = json::parse(line);
        if (!request) {
            out = error_line(request.error().user_text());
        } else {
            json::Object args;
            args.set("request", std::move(*request));
            std::promise<Answer> answer;
            auto future = answer.get_future();
            dispatch(json::Value(std::move(args)), app, pool,
                     [&answer](Answer a) { answer.set_value(std::move(a)); });
            Answer a = future.get();
            if (a) {
                // The reply is already compact JSON text with sorted keys:
                // wrapped as it is, it reads as the object {"ok": reply}.
                // Its pieces are written one after the other, never joined.
                write_out("{\"ok\":");
                for (const auto& piece : a->pieces()) write_out(*piece);
                out = "}";
            } else {
                out = error_line(a.error());
            }
        }
        out += '\n';
        write_out(out);
        std::fflush(stdout);
    }
    return 0;
}
