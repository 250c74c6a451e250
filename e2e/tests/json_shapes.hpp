#pragma once

// JSON texts of a chosen depth or width for the tests of readers, built as text: the library's
// writer, being recursive, cannot write the deep ones.

#include <cstddef>
#include <string>

namespace veltrimora::testing {

// Arrays inside one another, `depth` levels, the innermost empty.
inline std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// One array of `count` zeros.
inline std::string arrayOfZeros(std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i)
        text += ",0";
    return text + "]";
}

}  // namespace veltrimora::testing
