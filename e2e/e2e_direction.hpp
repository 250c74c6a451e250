#pragma once

#include <optional>
#include <string_view>

namespace veltrimora {

// Which way a sealed message travels; its text is the last field of the authenticated data, so
// a message cannot be replayed in another direction.
enum class E2EDirection {
    request,   // "req": phone to hub, requests and pairing requests
    response,  // "res": hub to phone, replies, pairing replies and stream lines
    push,      // "push": hub to phone, push payloads
};

std::string_view directionValue(E2EDirection direction);
// Absent for any other text.
std::optional<E2EDirection> directionFromValue(std::string_view value);

}  // namespace veltrimora
