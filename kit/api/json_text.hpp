#pragma once

// The writer of the small JSON messages that go to the relay service.

#include <string>

#include "e2e/e2e_json.hpp"

namespace veltrimora {

// The fields as compact JSON with keys in ascending byte order and "/" unescaped; "{}" when a
// value cannot be written (a string that is not valid UTF-8).
std::string jsonText(const E2EJSON::Json::object_t& fields);

}  // namespace veltrimora
