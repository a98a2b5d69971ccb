/*
 * Checks run_in_order, which calls a task for the indices below a count on a given number of
 * threads and gives back nothing or one failure with its index and error. A table of cases covers
 * which failure is reported and how often tasks run; a second test covers a task that throws
 * instead of returning.
 */
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

namespace kestrove::parallel {
namespace {

TEST(Parallel, ReportsTheLowestFailureAndRunsEverythingBelowIt) {
    struct Case {
        std::size_t count, threads;
        std::set<std::size_t> failing;
        std::optional<std::size_t> reported;
    };
    const Case cases[] = {
        {0, 4, {}, std::nullopt},
        {200, 1, {}, std::nullopt},
        {200, 8, {}, std::nullopt},
        {200, 8, {150, 37, 80}, 37},
        {200, 1, {150, 37, 80}, 37},
        {5, 16, {0}, 0},
    };
    for (const auto& c : cases) {
        // Tasks on several threads write here while others run, so the counters are atomic.
        std::vector<std::atomic<int>> ran(c.count);
        auto failure = run_in_order(c.count, c.threads, [&](std::size_t i) -> Status {
            ran[i].fetch_add(1);
            if (c.failing.contains(i)) {
                return fail("task " + std::to_string(i));
            }
            return {};
        });
        ASSERT_EQ(failure.has_value(), c.reported.has_value());
        // Without a failure the limit is the count, so each index must have run; with {150, 37,
        // 80} it is 37, and tasks 80 and 150 may have run or not.
        std::size_t limit = c.reported.value_or(c.count);
        if (failure) {
            EXPECT_EQ(failure->index, *c.reported);
            EXPECT_EQ(failure->error.message(), "task " + std::to_string(*c.reported));
        }
        // Everything up to the reported failure ran exactly once; later
        // tasks ran at most once.
        for (std::size_t i = 0; i < c.count; ++i) {
            if (i <= limit) {
                EXPECT_EQ(ran[i].load(), 1) << i;
            } else {
                EXPECT_LE(ran[i].load(), 1) << i;
            }
        }
    }
}

TEST(Parallel, ExceptionBecomesTheTaskFailure) {
    auto failure = run_in_order(10, 4, [](std::size_t i) -> Status {
        if (i == 3) {
            throw std::runtime_error("boom");
        }
        return {};
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->index, 3u);
    EXPECT_EQ(failure->error.message(), "Unexpected failure: boom");
}

}  // namespace
}  // namespace kestrove::parallel
