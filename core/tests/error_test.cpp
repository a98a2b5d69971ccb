/*
 * Checks that an error chain reads from the newest context down to the root cause, and that a
 * Result holds either a value or an error.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace kestrove {
namespace {

TEST(Error, UserTextJoinsCausesOutermostFirst) {
    struct Case {
        Error error;
        std::string text;
    };
    const Case cases[] = {
        {Error("Database locked"), "Database locked"},
        {Error("Restore failed and was rolled back", Error("Could not move folder")),
         "Restore failed and was rolled back: Could not move folder"},
        {Error("a", Error("b", Error("c"))), "a: b: c"},
        {Error("outer").context("added"), "added: outer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.user_text(), c.text);
    }
}

TEST(Error, ResultCarriesErrorOrValue) {
    Result<int> ok = 4;
    Result<int> bad = fail("nope");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 4);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "nope");
    // An error made from text alone has a null cause, so code walking the chain must test for it.
    EXPECT_EQ(bad.error().cause(), nullptr);
}

}  // namespace
}  // namespace kestrove
