#include "app/shell/shortcuts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrove::shell {
namespace {

struct KeyEvent {
    bool press;
    std::uint64_t time;
};

// Feeds one key's events to a fresh filter; the events it passes on.
std::vector<bool> passed(const std::vector<KeyEvent>& events) {
    KeyRepeatFilter filter;
    std::vector<bool> out;
    for (const KeyEvent& e : events) out.push_back(e.press ? filter.press(0, e.time) : filter.release(0, e.time));
    return out;
}

TEST(KeyRepeatFilter, OnePressPerPhysicalPress) {
    struct Case {
        const char* name;
        std::vector<KeyEvent> events;
        std::vector<bool> passed;
    };
    const Case cases[] = {
        {"a tap", {{true, 100}, {false, 180}}, {true, true}},
        {"held with detectable auto-repeat: presses only",
         {{true, 100}, {true, 600}, {true, 633}, {true, 666}, {false, 2100}},
         {true, false, false, false, true}},
        {"held with plain auto-repeat: release and press share a time",
         {{true, 100}, {false, 600}, {true, 600}, {false, 633}, {true, 633}, {false, 2100}},
         {true, true, false, true, false, true}},
        {"two taps", {{true, 100}, {false, 180}, {true, 400}, {false, 480}}, {true, true, true, true}},
        {"a release without its press (the grab began mid-press)", {{false, 50}, {true, 100}}, {false, true}},
    };
    for (const Case& c : cases) EXPECT_EQ(passed(c.events), c.passed) << c.name;
}

TEST(KeyRepeatFilter, KeysAreIndependent) {
    KeyRepeatFilter filter;
    EXPECT_TRUE(filter.press(0, 100));
    // Another shortcut pressed while the first is held is a press of its own.
    EXPECT_TRUE(filter.press(1, 150));
    EXPECT_FALSE(filter.press(0, 600));
    EXPECT_TRUE(filter.release(1, 700));
    EXPECT_FALSE(filter.press(0, 733));
    EXPECT_TRUE(filter.release(0, 900));
    EXPECT_TRUE(filter.press(0, 1000));
}

}  // namespace
}  // namespace kestrove::shell
