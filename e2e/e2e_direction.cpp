/*
 * Maps directions to their texts and back; both functions must keep the same three pairs, or a
 * written direction would not read back.
 */
#include "e2e/e2e_direction.hpp"

namespace veltrimora {

std::string_view directionValue(E2EDirection direction) {
    switch (direction) {
        case E2EDirection::request:
            return "req";
        case E2EDirection::response:
            return "res";
        case E2EDirection::push:
            return "push";
    }
    // Reached only by a value that matches no enumerator.
    return "req";
}

std::optional<E2EDirection> directionFromValue(std::string_view value) {
    if (value == "req") return E2EDirection::request;
    if (value == "res") return E2EDirection::response;
    if (value == "push") return E2EDirection::push;
    return std::nullopt;
}

}  // namespace veltrimora
