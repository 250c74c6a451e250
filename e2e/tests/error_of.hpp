#pragma once

#include <optional>

#include "e2e/e2e_error.hpp"

namespace veltrimora::testing {

// The E2EError that `f` throws, or nothing when it returns normally.
template <typename F>
std::optional<E2EError> errorOf(F&& f) {
    try {
        f();
    } catch (const E2EError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace veltrimora::testing
