// Archive import as a whole: any file handed to the import of a library.
// A refused archive leaves no game behind; an accepted one leaves a library
// whose integrity check finds every blob present and sound, and the target
// folder untouched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/archive.hpp"
#include "core/engine.hpp"
#include "core/utf8.hpp"
#include "fuzz/support.hpp"

using namespace kestrove;
namespace fs = std::filesystem;

namespace {

// Small limits keep each run quick; the checks they guard are the same.
archive::Limits limits() {
    archive::Limits l;
    l.max_total = std::uint64_t{32} << 20;
    l.max_manifest = std::uint64_t{1} << 20;
    l.max_entries = 4096;
    return l;
}

std::unique_ptr<Engine> open_library(const fs::path& data_dir) {
    std::error_code ec;
    fs::remove_all(data_dir, ec);
    auto engine = Engine::open(data_dir);
    if (!engine) {
        fuzz::fault("cannot open a library: " + engine.error().user_text());
    }
    return std::make_unique<Engine>(std::move(*engine));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path data_dir = fuzz::scratch() / "library";
    static const fs::path archive = fuzz::scratch() / "incoming.tar";
    static const fs::path target = fuzz::scratch() / "target";
    static std::unique_ptr<Engine> engine = open_library(data_dir);

    fuzz::write_file(archive, std::string_view(reinterpret_cast<const char*>(data), size));
    std::error_code ec;
    fs::create_directories(target, ec);

    auto imported = archive::import_archive(*engine, archive, target, limits());
    if (!fs::is_empty(target, ec)) {
        fuzz::fault("the import wrote into its target folder");
    }
    auto games = engine->games();
    if (!games) {
        fuzz::fault("the library cannot list its games: " + games.error().user_text());
    }
    if (!imported) {
        if (!games->empty()) {
            fuzz::fault("a refused import left a game behind: " + imported.error().user_text());
        }
        for (const auto& entry : fs::directory_iterator(data_dir)) {
            if (entry.path().filename().string().starts_with(".tmp")) {
                fuzz::fault("a refused import left its scratch folder behind");
            }
        }
        return 0;
    }
    if (games->size() != 1 || games->front().id != *imported) {
        fuzz::fault("an accepted import did not add exactly its game");
    }
    auto health = engine->verify_library();
    if (!health) {
        fuzz::fault("the integrity check fails after an import: " + health.error().user_text());
    }
    if (!health->missing_blobs.empty() || !health->corrupt_blobs.empty()) {
        fuzz::fault("an accepted import left missing or corrupt blobs");
    }
    // Start the next input from an empty library again.
    engine.reset();
    engine = open_library(data_dir);
    return 0;
}
