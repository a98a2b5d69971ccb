#include "core/scanner.hpp"

#include <fcntl.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/os/system.hpp"
#include "core/storage.hpp"
#include "core/utf8.hpp"

namespace kestrove::scanner {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Code points above U+10FFFF stand for single bytes that are not part of a
// valid UTF-8 sequence, so that any byte string decodes.
constexpr char32_t kInvalidByteBase = 0x110000;

// A character of a pattern, a name or a manifest line; a byte that starts
// no valid sequence stands alone.
using utf8::Decoded;
Decoded decode(std::string_view s, std::size_t i) {
    Decoded d = utf8::decode(s, i);
    if (!d.valid) {
        d.cp += kInvalidByteBase;
    }
    return d;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string lower_case(std::string_view s) {
    // Full Unicode lower-casing in the root locale (final sigma included).
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) {
        return std::string(s);
    }
    std::string out(s.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                               static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::string(s);
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(s);
}

// Reads a whole file, opened without following a final symbolic link when
// `no_follow`; stops once more than `limit` bytes were read.
os::Expected<std::string> read_all(const fs::path& path, std::size_t limit, bool no_follow) {
    auto file = os::open_file(path, O_RDONLY | (no_follow ? O_NOFOLLOW : 0));
    if (!file) {
        return std::unexpected(file.error());
    }
    std::string text;
    std::string chunk(65536, '\0');
    while (text.size() <= limit) {
        auto n = os::read_full(file->fd(), std::as_writable_bytes(std::span(chunk)));
        if (!n) {
            return std::unexpected(n.error());
        }
        text.append(chunk, 0, *n);
        if (*n < chunk.size()) {
            break;
        }
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Game definitions

namespace {

// The built-in definitions, in the form of the user's file.
constexpr std::string_view kBuiltInDefinitions = R"json([
  {
    "name": "Baldur's Gate 3",
    "steamAppId": "1086940",
    "executables": ["bg3.exe", "bg3_dx11.exe", "Baldur's Gate 3"],
    "paths": {
      "windows": ["%LOCALAPPDATA%/Larian Studios/Baldur's Gate 3/PlayerProfiles/*/Savegames/Story"],
      "linux": ["~/.local/share/Steam/steamapps/compatdata/1086940/pfx/drive_c/users/steamuser/AppData/Local/Larian Studios/Baldur's Gate 3/PlayerProfiles/*/Savegames/Story"],
      "macos": ["~/Documents/Larian Studios/Baldur's Gate 3/PlayerProfiles/*/Savegames/Story"]
    }
  },
  {
    "name": "Elden Ring",
    "steamAppId": "1245620",
    "executables": ["eldenring.exe"],
    "paths": {
      "windows": ["%APPDATA%/EldenRing/*"],
      "linux": ["~/.local/share/Steam/steamapps/compatdata/1245620/pfx/drive_c/users/steamuser/AppData/Roaming/EldenRing/*"],
      "macos": []
    }
  },
  {
    "name": "Stardew Valley",
    "steamAppId": "413150",
    "executables": ["Stardew Valley.exe", "StardewValley", "Stardew Valley"],
    "paths": {
      "windows": ["%APPDATA%/StardewValley/Saves"],
      "linux": ["~/.config/StardewValley/Saves"],
      "macos": ["~/.config/StardewValley/Saves"]
    }
  },
  {
    "name": "Hollow Knight",
    "steamAppId": "367520",
    "executables": ["hollow_knight.exe", "hollow_knight", "Hollow Knight"],
    "paths": {
      "windows": ["%USERPROFILE%/AppData/LocalLow/Team Cherry/Hollow Knight"],
      "linux": ["~/.config/unity3d/Team Cherry/Hollow Knight"],
      "macos": ["~/Library/Application Support/unity.Team Cherry.Hollow Knight"]
    }
  },
  {
    "name": "Cyberpunk 2077",
    "steamAppId": "1091500",
    "executables": ["Cyberpunk2077.exe"],
    "paths": {
      "windows": ["%USERPROFILE%/Saved Games/CD Projekt Red/Cyberpunk 2077"],
      "linux": ["~/.local/share/Steam/steamapps/compatdata/1091500/pfx/drive_c/users/steamuser/Saved Games/CD Projekt Red/Cyberpunk 2077"],
      "macos": []
    }
  },
  {
    "name": "Hades",
    "steamAppId": "1145360",
    "executables": ["Hades.exe", "Hades"],
    "paths": {
      "windows": ["%USERPROFILE%/Documents/Saved Games/Hades"],
      "linux": ["~/.local/share/Steam/steamapps/compatdata/1145360/pfx/drive_c/users/steamuser/Documents/Saved Games/Hades"],
      "macos": ["~/Library/Application Support/Supergiant Games/Hades"]
    }
  },
  {
    "name": "Backpack Hero",
    "steamAppId": "1970580",
    "executables": ["Backpack Hero", "Backpack Hero.exe"],
    "paths": {
      "windows": ["%USERPROFILE%/AppData/LocalLow/TheJaspel/Backpack Hero"],
      "linux": [],
      "macos": ["~/Library/Application Support/TheJaspel/Backpack Hero"]
    }
  }
]
)json";

Status read_definition(json::Source& source, Definition& definition) {
    const json::Field fields[] = {
        json::text_field("name", definition.name),
        json::optional_text_field("steamAppId", definition.steam_app_id),
        json::texts_field("executables", definition.executables, json::Presence::defaulted),
        json::custom_field("paths",
                           [&definition](json::Source& value) {
                               // A repeated platform key keeps its last list.
                               return value.map([&definition](std::string key, json::Source& list) -> Status {
                                   auto patterns = list.strings();
                                   if (!patterns) {
                                       return std::unexpected(std::move(patterns.error()));
                                   }
                                   definition.paths.insert_or_assign(std::move(key), std::move(*patterns));
                                   return {};
                               });
                           }),
    };
    return source.record({"struct Definition", fields});
}

Result<std::vector<Definition>> parse_definitions(std::string_view text, json::Input input) {
    return json::read_text_as<std::vector<Definition>>(
        text, input, [](json::Source& source) -> Result<std::vector<Definition>> {
            std::vector<Definition> list;
            Status status = source.sequence([&list](json::Source& element) -> Status {
                Definition definition;
                if (Status s = read_definition(element, definition); !s) {
                    return s;
                }
                list.push_back(std::move(definition));
                return {};
            });
            if (!status) {
                return std::unexpected(std::move(status.error()));
            }
            return list;
        });
}

}  // namespace

Result<std::vector<Definition>> definitions() { return parse_definitions(kBuiltInDefinitions, json::Input::text); }

Result<std::vector<Definition>> load_definitions(const std::optional<fs::path>& user_file) {
    auto list = definitions();
    if (!list || !user_file) {
        return list;
    }
    // Any failure to look at the file counts as no file.
    if (!os::sys().status(*user_file, true)) {
        return list;
    }
    auto bytes = read_all(*user_file, std::numeric_limits<std::size_t>::max() - 1, false);
    if (!bytes) {
        return fail(os::to_error(bytes.error()));
    }
    auto user = parse_definitions(*bytes, json::Input::bytes);
    if (!user) {
        return std::unexpected(std::move(user.error()));
    }
    list->insert(list->end(), std::make_move_iterator(user->begin()), std::make_move_iterator(user->end()));
    return list;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

const Definition* find_definition(std::span<const Definition> definitions, std::string_view name) {
    for (const Definition& d : definitions) {
        if (same_name(d.name, name)) {
            return &d;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Wildcard matcher

namespace {

struct Token {
    enum Kind { character, any_one, any_run, set } kind = character;
    char32_t cp = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Component {
    enum Kind { literal, wildcard, recursive } kind = literal;
    // literal: the name's bytes.
    std::string text;
    // wildcard: the tokens a name must match.
    std::vector<Token> tokens;
};

struct Pattern {
    bool absolute = false;
    std::vector<Component> components;
};

// One character of the pattern with where it came from.
struct Unit {
    char32_t cp;
    std::string_view bytes;
    bool literal;
};

std::string display(std::span<const PatternPiece> pieces) {
    std::string out;
    for (const PatternPiece& p : pieces) {
        out += p.text;
    }
    return utf8::lossy(out);
}

Result<Component> parse_component(const std::vector<Unit>& units, std::string_view whole) {
    auto pattern_error = [&](std::string_view reason) {
        return fail("Invalid path pattern \"" + std::string(whole) + "\": " + std::string(reason));
    };
    Component component;
    if (units.size() == 2 && !units[0].literal && !units[1].literal && units[0].cp == '*' && units[1].cp == '*') {
        component.kind = Component::recursive;
        return component;
    }
    std::vector<Token>& tokens = component.tokens;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& u = units[i];
        if (u.literal || (u.cp != '*' && u.cp != '?' && u.cp != '[')) {
            tokens.push_back({Token::character, u.cp, false, {}});
        } else if (u.cp == '?') {
            tokens.push_back({Token::any_one, 0, false, {}});
        } else if (u.cp == '*') {
            if (i + 1 < units.size() && !units[i + 1].literal && units[i + 1].cp == '*') {
                return pattern_error("\"**\" must be a whole path component");
            }
            tokens.push_back({Token::any_run, 0, false, {}});
        } else {
            // "[" starts a set: an optional "!" negates it, a "]" right after
            // that is a member, "a-z" is a range, and a "]" of the pattern
            // text closes it.
            Token t{Token::set, 0, false, {}};
            std::size_t j = i + 1;
            if (j < units.size() && !units[j].literal && units[j].cp == '!') {
                t.negated = true;
                ++j;
            }
            bool closed = false;
            bool first = true;
            while (j < units.size()) {
                const Unit& m = units[j];
                if (!first && !m.literal && m.cp == ']') {
                    closed = true;
                    break;
                }
                first = false;
                if (!m.literal && j + 2 < units.size() && !units[j + 1].literal && units[j + 1].cp == '-' &&
                    !(!units[j + 2].literal && units[j + 2].cp == ']')) {
                    const char32_t from = m.cp;
                    const char32_t to = units[j + 2].cp;
                    if (to < from) {
                        return pattern_error("character range out of order");
                    }
                    t.ranges.emplace_back(from, to);
                    j += 3;
                } else {
                    t.ranges.emplace_back(m.cp, m.cp);
                    ++j;
                }
            }
            if (!closed) {
                return pattern_error("unclosed \"[\"");
            }
            tokens.push_back(std::move(t));
            i = j;
        }
    }
    // A name without wildcards is looked up directly, without listing its
    // folder.
    if (std::ranges::all_of(tokens, [](const Token& t) { return t.kind == Token::character; })) {
        component.kind = Component::literal;
        for (const Unit& u : units) {
            component.text += u.bytes;
        }
        component.tokens.clear();
    } else {
        component.kind = Component::wildcard;
    }
    return component;
}

Result<Pattern> compile(std::span<const PatternPiece> pieces) {
    const std::string whole = display(pieces);
    Pattern pattern;
    std::vector<Unit> units;
    bool at_start = true;
    auto finish = [&]() -> Status {
        if (!units.empty()) {
            auto component = parse_component(units, whole);
            if (!component) {
                return std::unexpected(component.error());
            }
            pattern.components.push_back(std::move(*component));
            units.clear();
        }
        return {};
    };
    for (const PatternPiece& piece : pieces) {
        const std::string_view text = piece.text;
        for (std::size_t i = 0; i < text.size();) {
            const Decoded d = decode(text, i);
            if (d.cp == '/') {
                if (at_start) {
                    pattern.absolute = true;
                }
                if (auto s = finish(); !s) {
                    return std::unexpected(s.error());
                }
            } else {
                units.push_back({d.cp, text.substr(i, d.length), piece.literal});
            }
            at_start = false;
            i += d.length;
        }
    }
    if (auto s = finish(); !s) {
        return std::unexpected(s.error());
    }
    return pattern;
}

bool set_contains(const Token& t, char32_t c) {
    bool found = std::ranges::any_of(t.ranges, [c](const auto& r) { return c >= r.first && c <= r.second; });
    return found != t.negated;
}

bool name_matches(const std::vector<Token>& tokens, std::string_view name) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < name.size();) {
        const Decoded d = decode(name, i);
        chars.push_back(d.cp);
        i += d.length;
    }
    // Classic wildcard matching: on a mismatch, let the latest "*" take one
    // more character and try again.
    std::size_t t = 0, c = 0;
    std::size_t star_t = tokens.size(), star_c = 0;
    while (c < chars.size()) {
        if (t < tokens.size()) {
            const Token& tok = tokens[t];
            if (tok.kind == Token::any_run) {
                star_t = t++;
                star_c = c;
                continue;
            }
            const bool ok = (tok.kind == Token::character && tok.cp == chars[c]) || tok.kind == Token::any_one ||
                            (tok.kind == Token::set && set_contains(tok, chars[c]));
            if (ok) {
                ++t, ++c;
                continue;
            }
        }
        if (star_t == tokens.size()) {
            return false;
        }
        t = star_t + 1;
        c = ++star_c;
    }
    while (t < tokens.size() && tokens[t].kind == Token::any_run) {
        ++t;
    }
    return t == tokens.size();
}

std::string join(const std::string& base, std::string_view name) {
    if (base.empty()) {
        return std::string(name);
    }
    if (base.back() == '/') {
        return base + std::string(name);
    }
    return base + "/" + std::string(name);
}

struct Entry {
    std::string name;
    // The entry's own type is a folder (symbolic links not followed).
    bool real_folder;
};

// The folder's entries in ascending byte order of names; none when it
// cannot be read.
std::vector<Entry> list_sorted(const std::string& folder) {
    std::vector<Entry> entries;
    auto listing = os::sys().list_dir(folder.empty() ? fs::path(".") : fs::path(folder));
    if (!listing) {
        return entries;
    }
    for (os::DirEntry& e : *listing) {
        entries.push_back({std::move(e.name), e.type == os::EntryType::directory});
    }
    std::ranges::sort(entries, {}, &Entry::name);
    return entries;
}

void walk(const Pattern& pattern, const std::string& base, std::size_t index, std::vector<std::string>& out) {
    if (index == pattern.components.size()) {
        if (!base.empty() && os::sys().status(base, false)) {
            out.push_back(base);
        }
        return;
    }
    const Component& component = pattern.components[index];
    switch (component.kind) {
        case Component::literal:
            walk(pattern, join(base, component.text), index + 1, out);
            break;
        case Component::wildcard:
            for (const Entry& e : list_sorted(base)) {
                if (name_matches(component.tokens, e.name)) {
                    walk(pattern, join(base, e.name), index + 1, out);
                }
            }
            break;
        case Component::recursive:
            // Zero folders first, then each real subfolder in name order;
            // symbolic links are never entered, so a link loop ends too.
            walk(pattern, base, index + 1, out);
            for (const Entry& e : list_sorted(base)) {
                if (e.real_folder) {
                    walk(pattern, join(base, e.name), index, out);
                }
            }
            break;
    }
}

}  // namespace

Result<std::vector<std::string>> glob(std::span<const PatternPiece> pieces) {
    auto pattern = compile(pieces);
    if (!pattern) {
        return std::unexpected(pattern.error());
    }
    std::vector<std::string> out;
    if (pattern->components.empty() && !pattern->absolute) {
        return out;
    }
    walk(*pattern, pattern->absolute ? "/" : "", 0, out);
    return out;
}

Result<std::vector<std::string>> glob(std::string_view pattern) {
    const PatternPiece piece{std::string(pattern), false};
    return glob(std::span<const PatternPiece>(&piece, 1));
}

std::vector<PatternPiece> expand_pattern(std::string_view pattern, std::string_view home, const EnvLookup& env) {
    std::vector<PatternPiece> pieces;
    // "~" stands for the home folder only at the start of the pattern.
    if (pattern == "~" || pattern.starts_with("~/")) {
        pieces.push_back({std::string(home), true});
        pattern.remove_prefix(1);
    }
    if (!pattern.empty()) {
        pieces.push_back({std::string(pattern), false});
    }
    for (std::string_view name : kPatternVariables) {
        const std::optional<std::string> value = env ? env(std::string(name)) : std::nullopt;
        if (!value || !utf8::valid(*value)) {
            continue;
        }
        const std::string placeholder = "%" + std::string(name) + "%";
        std::vector<PatternPiece> next;
        for (PatternPiece& piece : pieces) {
            if (piece.literal) {
                next.push_back(std::move(piece));
                continue;
            }
            std::string_view rest = piece.text;
            for (std::size_t at = rest.find(placeholder); at != std::string_view::npos; at = rest.find(placeholder)) {
                if (at > 0) {
                    next.push_back({std::string(rest.substr(0, at)), false});
                }
                next.push_back({*value, true});
                rest.remove_prefix(at + placeholder.size());
            }
            if (!rest.empty()) {
                next.push_back({std::string(rest), false});
            }
        }
        pieces = std::move(next);
    }
    return pieces;
}

// ---------------------------------------------------------------------------
// Steam app manifests

std::optional<std::string> acf_token(std::string_view line, std::size_t& pos) {
    while (pos < line.size()) {
        const Decoded d = decode(line, pos);
        if (!is_space(d.cp)) {
            break;
        }
        pos += d.length;
    }
    if (pos >= line.size()) {
        return std::nullopt;
    }
    if (line[pos] != '"') {
        pos += decode(line, pos).length;
        return std::nullopt;
    }
    ++pos;
    std::string token;
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"') {
            return token;
        }
        if (c == '\\') {
            if (pos >= line.size()) {
                return std::nullopt;
            }
            if (line[pos] == '"' || line[pos] == '\\') {
                token += line[pos++];
                continue;
            }
            // Any other escape keeps its backslash; the next character is
            // taken as it stands in the next round.
        }
        token += c;
    }
    return std::nullopt;
}

std::optional<std::string> acf_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = utf8::trim_white_space(line);
        std::size_t pos = 0;
        const std::optional<std::string> first = acf_token(line, pos);
        if (first && *first == key) {
            return acf_token(line, pos);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Discovery


void sort_candidates(std::vector<DiscoveryCandidate>& candidates) {
    std::vector<std::pair<std::string, DiscoveryCandidate>> keyed;
    keyed.reserve(candidates.size());
    for (DiscoveryCandidate& c : candidates) {
        std::string key = lower_case(c.name);
        keyed.emplace_back(std::move(key), std::move(c));
    }
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, DiscoveryCandidate>::first);
    candidates.clear();
    for (auto& [key, c] : keyed) {
        candidates.push_back(std::move(c));
    }
}

namespace {

struct ManifestEntry {
    std::string name;
    std::optional<std::string> app_id;
};

// A name of one path component: not empty, and after the safety check no
// "/" between two names.
bool single_component(std::string_view name) {
    int count = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && !(part == "." && count > 0)) {
            ++count;
        }
        start = end + 1;
    }
    return count == 1;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a manifest of at most kMaxManifestBytes as UTF-8 text.
Result<std::string> read_manifest(const fs::path& path) {
    const std::string shown = utf8::path_text(path);
    auto text = read_all(path, kMaxManifestBytes, true);
    if (!text) {
        return fail(Error("Cannot read Steam manifest " + shown, os::to_error(text.error())));
    }
    // The file may have grown since its size was checked.
    if (text->size() > kMaxManifestBytes) {
        return fail("Steam manifest is unexpectedly large: " + shown);
    }
    if (!utf8::valid(*text)) {
        return fail(Error("Cannot read Steam manifest " + shown, Error("stream did not contain valid UTF-8")));
    }
    return std::move(*text);
}

Result<std::unordered_map<std::string, ManifestEntry>> read_manifests(const fs::path& steamapps) {
    std::unordered_map<std::string, ManifestEntry> table;
    auto listing = os::sys().list_dir(steamapps);
    if (!listing) {
        return fail(Error("Cannot read Steam library " + utf8::path_text(steamapps), os::to_error(listing.error())));
    }
    for (const os::DirEntry& file : *listing) {
        if (!file.name.starts_with("appmanifest_") || !file.name.ends_with(".acf")) {
            continue;
        }
        // Regular files only; links are not followed.
        if (file.type != os::EntryType::file) {
            continue;
        }
        const fs::path path = steamapps / file.name;
        auto status = os::sys().status(path, false);
        if (!status) {
            return fail(os::to_error(status.error()));
        }
        if (status->size > kMaxManifestBytes) {
            return fail("Steam manifest is unexpectedly large: " + utf8::path_text(path));
        }
        auto text = read_manifest(path);
        if (!text) {
            return std::unexpected(text.error());
        }
        std::optional<std::string> install_dir = acf_value(*text, "installdir");
        // The install folder name must be one plain name inside "common".
        if (!install_dir || !storage::safe_relative(*install_dir) || !single_component(*install_dir)) {
            continue;
        }
        ManifestEntry entry;
        const std::optional<std::string> name = acf_value(*text, "name");
        entry.name = name && !utf8::trim_white_space(*name).empty() ? *name : *install_dir;
        if (std::optional<std::string> app_id = acf_value(*text, "appid"); app_id && all_digits(*app_id)) {
            entry.app_id = std::move(app_id);
        }
        table.insert_or_assign(std::move(*install_dir), std::move(entry));
    }
    return table;
}

}  // namespace

Result<std::vector<DiscoveryCandidate>> discover_steam_installs(const fs::path& common) {
    std::vector<DiscoveryCandidate> candidates;
    if (auto status = os::sys().status(common, true); !status) {
        if (status.error() == std::errc::no_such_file_or_directory || status.error() == std::errc::not_a_directory) {
            return candidates;
        }
        return fail(os::to_error(status.error()));
    }
    auto table = read_manifests(common.parent_path());
    if (!table) {
        return std::unexpected(table.error());
    }
    auto listing = os::sys().list_dir(common);
    if (!listing) {
        return fail(Error("Cannot read Steam game folder " + utf8::path_text(common), os::to_error(listing.error())));
    }
    for (const os::DirEntry& entry : *listing) {
        // Only real folders are games; links are not followed.
        if (entry.type != os::EntryType::directory) {
            continue;
        }
        const std::string& folder = entry.name;
        if (folder.starts_with('.') || folder == "Steam Controller Configs") {
            continue;
        }
        DiscoveryCandidate candidate;
        if (auto node = table->extract(folder)) {
            candidate.name = std::move(node.mapped().name);
            candidate.steam_app_id = std::move(node.mapped().app_id);
        } else {
            candidate.name = utf8::lossy(folder);
        }
        candidate.install_path = utf8::path_text(common / folder);
        candidate.source = kSourceSteamInstall;
        candidates.push_back(std::move(candidate));
    }
    sort_candidates(candidates);
    return candidates;
}

Result<std::vector<DiscoveryCandidate>> discover(const std::optional<fs::path>& user_file, const os::Platform& platform,
                                                 const EnvLookup& env) {
    auto defs = load_definitions(user_file);
    if (!defs) {
        return std::unexpected(defs.error());
    }
    auto home = platform.home_dir();
    if (!home) {
        return fail("Could not locate the current user's home directory");
    }
    std::vector<DiscoveryCandidate> candidates;
    std::set<std::string> found;
    for (const Definition& definition : *defs) {
        const auto patterns = definition.paths.find(platform.paths_key);
        if (patterns == definition.paths.end()) {
            continue;
        }
        for (const std::string& pattern : patterns->second) {
            const std::vector<PatternPiece> pieces = expand_pattern(pattern, home->native(), env);
            auto matches = glob(pieces);
            if (!matches) {
                return std::unexpected(matches.error());
            }
            for (const std::string& match : *matches) {
                // Only folders, symbolic links followed.
                if (auto status = os::sys().status(match, true);
                    !status || status->type != os::EntryType::directory) {
                    continue;
                }
                auto canonical = os::sys().canonical(match);
                if (!canonical) {
                    return fail(os::to_error(canonical.error()));
                }
                // One candidate per folder, however many patterns reach it.
                if (!found.insert(canonical->native()).second) {
                    continue;
                }
                candidates.push_back({definition.name, definition.steam_app_id, utf8::lossy(match), std::nullopt,
                                      kSourceSaveFolder});
            }
        }
    }
    if (!platform.steam_apps.empty()) {
        auto steam = discover_steam_installs(platform.steam_apps / "common");
        if (!steam) {
            return std::unexpected(steam.error());
        }
        for (DiscoveryCandidate& game : *steam) {
            const bool known = std::ranges::any_of(candidates, [&](const DiscoveryCandidate& c) {
                return same_name(c.name, game.name) || (game.steam_app_id && c.steam_app_id == game.steam_app_id);
            });
            if (!known) {
                candidates.push_back(std::move(game));
            }
        }
    }
    sort_candidates(candidates);
    return candidates;
}

Result<std::vector<DiscoveryCandidate>> discover(const std::optional<fs::path>& user_file) {
    return discover(user_file, os::Platform::current(), [](const std::string& name) { return os::env(name.c_str()); });
}

}  // namespace kestrove::scanner
