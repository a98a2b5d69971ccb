#pragma once

// Shared by the fuzz targets: a scratch folder for the whole run and small
// helpers. A target signals a fault by calling `fault`, which aborts, so the
// fuzzer and the replay both stop on it with the message.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrove::fuzz {

[[noreturn]] inline void fault(std::string_view what) {
    std::fprintf(stderr, "fuzz fault: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// A folder private to this process, removed when it ends normally.
inline const std::filesystem::path& scratch() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "kestrove-fuzz-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                fault("cannot create a scratch folder");
            }
            path = pattern;
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Folder folder;
    return folder.path;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        fault("cannot write " + path.string());
    }
}

// Reads little pieces off the front of the input: numbers that choose a
// case, then the rest as bytes.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    std::uint64_t number(std::size_t bytes) {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < bytes && !rest_.empty(); ++i) {
            n = (n << 8) | static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
        }
        return n;
    }
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

}  // namespace kestrove::fuzz
