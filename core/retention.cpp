#include "core/retention.hpp"

#include <array>

namespace kestrove::retention {

Status validate(std::string_view policy) {
    static constexpr std::array<std::string_view, 5> policies = {"7d", "30d", "100", "smart", "unlimited"};
    for (std::string_view known : policies) {
        if (policy == known) {
            return {};
        }
    }
    return fail("Unknown retention policy");
}

}  // namespace kestrove::retention
