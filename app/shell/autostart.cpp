/*
 * Builds the text of a desktop entry and writes or removes it below the configuration folder.
 * Enabling and disabling both get the file's path from autostart_entry_path, so they meet the same
 * file only when given the same folder and product. A new entry is written to a temporary
 * neighbour, synced, and then renamed over the target, so a session reading the folder finds the
 * old entry or the complete new one. Failed system calls come back as errors that carry the
 * system's reason.
 */
#include "app/shell/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/shell/config.hpp"
#include "core/utf8.hpp"

namespace kestrove::shell {

namespace {

// The code is a parameter because close and unlink on the failure paths can overwrite errno before
// the error is built.
Error system_error(std::string message, int code) {
    return Error(std::move(message), Error(std::strerror(code)));
}

}  // namespace

Result<std::filesystem::path> config_home(const std::optional<std::string>& xdg_config_home,
                                          const std::filesystem::path& home) {
    // A relative value is passed over like an unset one. The home folder matters only then, so an
    // empty home is no error beside an absolute value.
    if (xdg_config_home && !xdg_config_home->empty() && std::filesystem::path(*xdg_config_home).is_absolute())
        return std::filesystem::path(*xdg_config_home);
    if (home.empty()) return fail("The home folder cannot be determined");
    return home / ".config";
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view product) {
    // The ending is appended as text, so a dot in the product stays: "a.b" gives "a.b.desktop".
    return config_home / "autostart" / (std::string(product) + ".desktop");
}

std::string string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each source character is looked at once, so a backslash added here is not escaped again.
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// For /opt/a $b the space and the dollar sign ask for quotes, giving "/opt/a \$b", and
// string_value then doubles the backslash: "/opt/a \\$b".
std::string exec_argument(std::string_view argument) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted because it would otherwise vanish from the line. A percent sign
    // alone needs no quotes: 50% becomes 50%%.
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    // First the quoting rules of the Exec key, then its field codes ("%%"
    // for a percent sign), then the escapes of a string value.
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    if (quote) quoted += '"';
    return string_value(quoted);
}

std::string autostart_entry(std::string_view product, const std::filesystem::path& program) {
    std::string out = "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=" + std::string(product) + "\n";
    // Sessions skip an entry whose program is gone (the package removed,
    // the build folder deleted) instead of failing to start it at login.
    out += "TryExec=" + string_value(program.native()) + "\n";
    // Exec is read as a command line, where an unquoted space would split the path; TryExec above
    // holds one bare path and takes only the string escapes.
    out += "Exec=" + exec_argument(program.native()) + "\n";
    out += "Icon=" + std::string(kIconName) + "\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

Status enable_autostart(const std::filesystem::path& config_home, std::string_view product,
                        const std::filesystem::path& program) {
    const std::filesystem::path target = autostart_entry_path(config_home, product);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error("Cannot create " + utf8::path_text(target.parent_path()), Error(ec.message())));

    const std::string text = autostart_entry(product, program);
    // The same folder keeps both names on one file system, which rename needs to replace the
    // target in one step.
    const std::filesystem::path temporary = target.parent_path() / (".tmp-" + target.filename().string());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(system_error("Cannot write " + utf8::path_text(temporary), errno));
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take only part of the text, so the loop goes on from what was accepted; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail(system_error("Cannot write " + utf8::path_text(temporary), code));
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so that a crash does not leave the final name on an
    // unwritten file. The descriptor is closed even when the sync failed, and the sync's error is
    // the one reported.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        ::unlink(temporary.c_str());
        return fail(system_error("Cannot write " + utf8::path_text(temporary), synced != 0 ? synced : closed));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(system_error("Cannot write " + utf8::path_text(target), code));
    }
    return {};
}

Status disable_autostart(const std::filesystem::path& config_home, std::string_view product) {
    const std::filesystem::path target = autostart_entry_path(config_home, product);
    // A missing autostart folder gives ENOENT as well and counts as removed.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return fail(system_error("Cannot remove " + utf8::path_text(target), errno));
    return {};
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // The link is resolved to a real path, which must still exist, so a program file deleted since
    // its start gives the error.
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail(Error("Cannot find the running program", Error(ec.message())));
    return path;
}

}  // namespace kestrove::shell
