#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace kestrove::parallel {

// The failure of the task with the lowest index.
struct Failure {
    std::size_t index;
    Error error;
};

// Runs `task(i)` for every i in [0, count) on up to `threads` threads (the
// calling thread among them) and reports the failure with the lowest index,
// so the outcome is the one a loop in index order would give: every task
// below the reported index ran and succeeded. Tasks above a known failure
// are not started; some may already have run. An exception thrown by a task
// becomes its failure and never leaves its thread.
std::optional<Failure> run_in_order(std::size_t count, std::size_t threads,
                                    const std::function<Status(std::size_t)>& task);

}  // namespace kestrove::parallel
