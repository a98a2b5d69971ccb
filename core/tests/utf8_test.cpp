#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace kestrove::utf8 {
namespace {

TEST(Utf8, ValidityAndReplacement) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", true, ""},
        {"save.dat", true, "save.dat"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},
        {"a\xFF" "b", false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                // overlong
        {"\xED\xA0\x80", false, r + r + r},        // surrogate
        {"\xE2\x82", false, r},                    // cut short at the end
        {"\xE2\x82x", false, r + "x"},
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Utf8, DecodeGivesCodePointsAndLoneInvalidBytes) {
    struct Case {
        std::string bytes;
        char32_t cp;
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"a", U'a', 1, true},
        {"\xC3\xA9", U'\u00E9', 2, true},
        {"\xE2\x82\xAC", U'\u20AC', 3, true},
        {"\xF0\x9F\x8E\xAE", U'\U0001F3AE', 4, true},
        {"\xFF", 0xFF, 1, false},
        {"\xE2\x82", 0xE2, 1, false},          // cut short
        {"\xED\xA0\x80", 0xED, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.bytes, 0);
        EXPECT_EQ(d.cp, c.cp) << c.bytes;
        EXPECT_EQ(d.length, c.length) << c.bytes;
        EXPECT_EQ(d.valid, c.valid) << c.bytes;
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85";
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  Hades \t", "Hades"},
        {nbsp + "Hades" + ideographic, "Hades"},
        {nel + "\xE2\x80\x83" "a b\xE2\x80\xAF" + nbsp, "a b"},
        {"a" + nbsp + "b", "a" + nbsp + "b"},  // inner white space stays
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
        {"a\xFF ", "a\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    }
}

}  // namespace
}  // namespace kestrove::utf8
