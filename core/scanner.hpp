#pragma once

// Game discovery: the built-in and user game definitions, the wildcard
// matcher over save-folder patterns, the Steam app manifests and the search
// for installed games.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/json.hpp"
#include "core/os/platform.hpp"

namespace kestrove::scanner {

// ---------------------------------------------------------------------------
// Game definitions

// What the system knows in advance about one game.
struct Definition {
    std::string name;
    std::optional<std::string> steam_app_id;
    // Whole process names that mean the game is running; empty when absent.
    std::vector<std::string> executables;
    // Platform name ("windows", "linux", "macos", or anything else) to its
    // save-folder patterns.
    std::map<std::string, std::vector<std::string>> paths;

    bool operator==(const Definition&) const = default;
};

// The user's definitions file, inside the data folder.
inline constexpr const char* kUserDefinitionsFile = "game-definitions.json";

// The seven built-in definitions, parsed from their JSON text.
Result<std::vector<Definition>> definitions();

// The built-in definitions followed by those of `user_file`. A missing user
// file (or none given) leaves the built-ins alone; a malformed one fails the
// whole load with the JSON reader's message. Nothing is cached.
Result<std::vector<Definition>> load_definitions(const std::optional<std::filesystem::path>& user_file);

// True when both names have the same bytes after mapping ASCII "A"-"Z" to
// "a"-"z"; every other byte must match exactly.
bool same_name(std::string_view a, std::string_view b);

// The first definition, in list order, whose name equals `name` by
// `same_name`; null when there is none.
const Definition* find_definition(std::span<const Definition> definitions, std::string_view name);

// ---------------------------------------------------------------------------
// Wildcard matcher

// One stretch of a path pattern: either pattern text, where "*", "?",
// "[...]" and a "**" component are wildcards, or literal text (a home folder,
// an environment value) that matches itself only. "/" separates components
// in both.
struct PatternPiece {
    std::string text;
    bool literal = false;
};

// The existing paths that match the pattern, in ascending byte order of
// names, folder by folder. Matching is case-sensitive; "*" and "?" also
// match names that begin with "."; "**" as a whole component matches zero
// or more folders and never descends through a symbolic link. Folders that
// cannot be read are passed over. A malformed pattern fails before the file
// system is touched.
Result<std::vector<std::string>> glob(std::span<const PatternPiece> pattern);
Result<std::vector<std::string>> glob(std::string_view pattern);

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The variables whose "%NAME%" placeholders patterns may hold, in the order
// they are filled in.
inline constexpr std::string_view kPatternVariables[] = {"USERPROFILE", "LOCALAPPDATA", "APPDATA",
                                                        "PROGRAMFILES(X86)"};

// Splits a definition's pattern into pattern and literal pieces: a leading
// "~" (alone or before "/") becomes the home folder, and each "%NAME%" of a
// set variable whose value is valid UTF-8 becomes that value. Placeholders
// of unset variables stay as they are.
std::vector<PatternPiece> expand_pattern(std::string_view pattern, std::string_view home, const EnvLookup& env);

// ---------------------------------------------------------------------------
// Steam app manifests

// Manifests larger than this are refused.
inline constexpr std::uint64_t kMaxManifestBytes = 1048576;

// Reads the next double-quoted token of `line` from `pos`, skipping Unicode
// white space first, and advances `pos` past it. Inside the quotes, \" is a
// quote and \\ a backslash; any other backslash is kept with the character
// after it. Nothing when no quoted token starts there (the offending
// character is consumed) or the quote is never closed.
std::optional<std::string> acf_token(std::string_view line, std::size_t& pos);

// The value of `key` in a manifest text: the second token of the first line
// (CRLF or LF endings, trimmed) whose first token equals `key`; nothing when
// no line starts with the key or that line has no second token.
std::optional<std::string> acf_value(std::string_view text, std::string_view key);

// ---------------------------------------------------------------------------
// Discovery

inline constexpr const char* kSourceSaveFolder = "saveFolder";
inline constexpr const char* kSourceSteamInstall = "steamInstall";

// One detected game: the shared record (its JSON form is `to_json`).
using DiscoveryCandidate = kestrove::DiscoveryCandidate;

// Installed games: existing save folders of every definition's patterns
// for the platform's "paths" key, then the Steam library's games that no
// save-folder candidate already names, sorted by lower-cased name. Reads the
// file system only.
Result<std::vector<DiscoveryCandidate>> discover(const std::optional<std::filesystem::path>& user_file,
                                                 const os::Platform& platform, const EnvLookup& env);
// The same on this machine, with the process environment.
Result<std::vector<DiscoveryCandidate>> discover(const std::optional<std::filesystem::path>& user_file);

// The games in a Steam library's "common" folder, named from the app
// manifests in its parent folder, sorted. A missing folder gives none.
Result<std::vector<DiscoveryCandidate>> discover_steam_installs(const std::filesystem::path& common);

// Sorts candidates by the Unicode lower-case form of their names, compared
// as UTF-8 bytes; equal keys keep their order.
void sort_candidates(std::vector<DiscoveryCandidate>& candidates);

}  // namespace kestrove::scanner
