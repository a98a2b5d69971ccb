/*
 * Lists the names of running programs by walking the numeric folders of a proc tree. Each process
 * can contribute two names, one from its first command-line argument and one from its executable
 * link, so the result may hold duplicates. Processes may end during the walk; what can no longer
 * be read comes back empty and is passed over.
 */
#include "core/os/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/utf8.hpp"

namespace kestrove::os {

namespace {

// Reads at most `limit` bytes of a small /proc file; empty on failure.
std::string read_small_file(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string out;
    std::array<char, 4096> buffer{};
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The last read may overshoot the limit by part of a buffer, so the surplus is cut off here.
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

std::string read_link(const std::string& path) {
    // readlink adds no terminating NUL and cuts a longer target silently, so the returned count
    // alone sets the length.
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) {
        return {};
    }
    target.resize(static_cast<std::size_t>(n));
    // The kernel marks an executable that was replaced or removed.
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) {
        target.resize(target.size() - deleted.size());
    }
    return target;
}

bool all_digits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view program_base_name(std::string_view path) {
    // Both separators count, so `C:\Games\a.exe` gives `a.exe` just as `/usr/bin/a` gives `a`. A
    // path ending in a separator gives an empty name.
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool same_process_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Folds ASCII letters only, independent of the locale; other bytes must match exactly.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> process_names_under(const std::string& proc_root) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (!all_digits(entry->d_name)) {
            continue;
        }
        const std::string base = proc_root + "/" + entry->d_name;
        // The first command-line argument ends at the first NUL.
        std::string cmdline = read_small_file(base + "/cmdline", 64 * 1024);
        // Without a NUL, find returns npos and the whole text is taken.
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        // The link can be unreadable, for instance for another user's process; the command line
        // then still supplies a name.
        std::string exe = read_link(base + "/exe");
        if (first.empty() && exe.empty()) {
            // A kernel thread or a process that ended meanwhile.
            continue;
        }
        if (!first.empty()) {
            names.push_back(utf8::lossy(program_base_name(first)));
        }
        if (!exe.empty()) {
            names.push_back(utf8::lossy(program_base_name(exe)));
        }
    }
    ::closedir(dir);
    return names;
}

std::vector<std::string> SystemProcessList::names() const {
    return process_names_under("/proc");
}

}  // namespace kestrove::os
