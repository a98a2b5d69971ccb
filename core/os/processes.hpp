#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrove::os {

// The names of the processes running on the system, as running-game
// detection compares them with a game's executable names.
class ProcessList {
public:
    virtual ~ProcessList() = default;
    // A fresh list of process names; may hold duplicates and empty names.
    // A list that cannot be read yields an empty list, never an error.
    virtual std::vector<std::string> names() const = 0;
};

// Reads /proc. Each process contributes the base name of its executable
// (the /proc/PID/exe link) and the base name of its first command-line
// argument; /proc/PID/comm alone is never used, being cut to 15 bytes.
class SystemProcessList final : public ProcessList {
public:
    std::vector<std::string> names() const override;
};

// The last component of a program path, split at both "/" and "\": programs
// run under Wine or Proton show Windows paths in their command line.
std::string_view program_base_name(std::string_view path);

// Equal names ignoring ASCII case: same length, and byte for byte equal once
// "A"-"Z" are mapped onto "a"-"z"; every other byte must match exactly.
bool same_process_name(std::string_view a, std::string_view b);

// The process names found below a /proc-like folder. Separate from
// SystemProcessList so that tests can point it at a fixture tree.
std::vector<std::string> process_names_under(const std::string& proc_root);

}  // namespace kestrove::os
