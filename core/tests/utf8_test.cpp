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

}  // namespace
}  // namespace kestrove::utf8
