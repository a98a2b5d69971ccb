// Replays fuzz inputs without the fuzzing engine: every file named on the
// command line, and every regular file inside each folder named there, is
// handed to LLVMFuzzerTestOneInput once. A fault shows as a crash or a
// sanitizer report, as it would under the fuzzer. Used by CTest so that the
// seed inputs and every input that once found a fault stay checked with any
// compiler. A folder given after "--optional" may be absent (the crash
// inputs of a target that never had one).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    bool optional = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--optional") {
            optional = true;
            continue;
        }
        fs::path arg = argv[i];
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else if (fs::exists(arg, ec)) {
            inputs.push_back(arg);
        } else if (!optional) {
            std::fprintf(stderr, "replay: %s does not exist\n", arg.c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        // A copy of exactly the input's size, so that reading past its end
        // is caught by AddressSanitizer as under the fuzzer.
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
    }
    std::printf("replay: %zu inputs passed\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
