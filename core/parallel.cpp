#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrove::parallel {

std::optional<Failure> run_in_order(std::size_t count, std::size_t threads,
                                    const std::function<Status(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    // Lowest failed index so far; `count` while none failed.
    std::atomic<std::size_t> first_failure{count};
    // The error of the lowest failed index so far: only that one is ever
    // reported, so no slot per task is kept.
    std::optional<Failure> lowest;
    std::mutex lowest_mutex;

    auto worker = [&]() noexcept {
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= count || i > first_failure.load()) {
                return;
            }
            Status result;
            try {
                result = task(i);
            } catch (const std::exception& e) {
                result = fail(std::string("Unexpected failure: ") + e.what());
            } catch (...) {
                result = fail("Unexpected failure");
            }
            if (!result) {
                {
                    std::lock_guard lock(lowest_mutex);
                    if (!lowest || i < lowest->index) {
                        lowest.emplace(Failure{i, std::move(result.error())});
                    }
                }
                std::size_t seen = first_failure.load();
                while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                }
            }
        }
    };

    std::vector<std::thread> helpers;
    std::size_t wanted = std::min(threads, count);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(worker);
        } catch (...) {
            break;  // fewer threads: the calling thread still does the work
        }
    }
    worker();
    for (auto& h : helpers) {
        h.join();
    }
    return lowest;
}

}  // namespace kestrove::parallel
