/*
 * Tests a string behind a lock that can be poisoned: locking gives a guard, or an empty result
 * once a holder has failed. Each first guard lives in an inner scope or a joined thread, so it is
 * destroyed before the test examines the state left behind.
 */
#include "core/shared_engine.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrove {
namespace {

using Shared = Poisonable<std::string>;

TEST(Poisonable, LockGivesTheValueAndReleasesItWithTheGuard) {
    Shared shared("start");
    {
        auto guard = shared.lock();
        ASSERT_TRUE(guard.has_value());
        **guard += "+1";
        // Held: another thread can neither take nor try it.
        EXPECT_FALSE(std::async(std::launch::async, [&] { return shared.try_lock().has_value(); }).get());
    }
    auto again = shared.try_lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, "start+1");
}

TEST(Poisonable, AHolderThatFailsInsidePoisonsTheLockForEveryone) {
    enum class How { Exception, Poison };
    for (How how : {How::Exception, How::Poison}) {
        Shared shared("value");
        // The join comes before the checks, so the guard's destructor has already run and decided
        // whether the lock stays healthy.
        std::thread([&] {
            try {
                auto guard = shared.lock();
                ASSERT_TRUE(guard.has_value());
                if (how == How::Poison) {
                    guard->poison();
                } else {
                    // The guard is declared inside the try block, so unwinding destroys it while
                    // the exception is still in flight.
                    throw std::runtime_error("failed while holding the lock");
                }
            } catch (const std::runtime_error&) {
            }
        }).join();
        EXPECT_TRUE(shared.is_poisoned());
        EXPECT_FALSE(shared.lock().has_value());
        EXPECT_FALSE(shared.try_lock().has_value());
        // The poisoned lock was released again: waiting would not hang.
        EXPECT_FALSE(std::async(std::launch::async, [&] { return shared.lock().has_value(); }).get());
    }
}

TEST(Poisonable, AnExceptionCaughtWhileHoldingTheLockLeavesItHealthy) {
    Shared shared("value");
    {
        // Here the guard is declared outside the try block, so it outlives the handled exception
        // and is destroyed by a normal scope exit.
        auto guard = shared.lock();
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(shared.is_poisoned());
    EXPECT_TRUE(shared.lock().has_value());
}

}  // namespace
}  // namespace kestrove
