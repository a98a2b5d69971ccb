#include "core/tests/support/restore_scene.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "core/tests/support/temp_dir.hpp"

namespace kestrove::testing {

namespace fs = std::filesystem;

Tree read_tree(const fs::path& folder) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (it->is_symlink()) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = read_file(it->path());
        }
    }
    if (ec) {
        throw std::runtime_error("cannot read tree " + folder.string() + ": " + ec.message());
    }
    return tree;
}

RestoreScene::RestoreScene() {
    folder = lib / "saves";
    write_file(folder / "slot1.sav", "chapter 3");
    write_file(folder / "profile/settings.ini", "volume=3");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    if (::utimensat(AT_FDCWD, (folder / "slot1.sav").c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set time");
    }
    game = lib.put_game("Hades", folder);
    old_tree = read_tree(folder);
    auto captured = lib.engine().capture(game.id, "manual", "Act one");
    if (!captured || !*captured) {
        throw std::runtime_error("cannot capture the target snapshot");
    }
    target = **captured;

    write_file(folder / "slot1.sav", "chapter 9 boss");
    write_file(folder / "slot2.sav", "second slot");
    fs::remove(folder / "profile/settings.ini");
    write_file(folder / ".DS_Store", "finder view");
    fs::permissions(folder, fs::perms(0750));
    live_tree = read_tree(folder);

    restored_tree = old_tree;
    restored_tree[".DS_Store"] = "finder view";
}

std::vector<std::string> RestoreScene::beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(lib.root())) {
        std::string name = entry.path().filename().string();
        if (name != "data" && name != "saves") {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path RestoreScene::beside_with(std::string_view prefix) const {
    for (const auto& name : beside()) {
        if (name.starts_with(prefix)) {
            return lib.root() / name;
        }
    }
    return {};
}

std::vector<database::JournalRow> RestoreScene::journal() {
    auto rows = database::journal(lib.engine().db());
    if (!rows) {
        throw std::runtime_error("cannot read journal: " + rows.error().user_text());
    }
    return *rows;
}

void RestoreScene::make_running() {
    Game running = lib.game(game.id);
    running.executables = {program_invocation_short_name};
    if (!database::game(lib.engine().db(), running)) {
        throw std::runtime_error("cannot write game");
    }
}

}  // namespace kestrove::testing
