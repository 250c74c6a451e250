#pragma once

#include <ostream>

#include "kit/reach/listen_problem.hpp"

namespace veltrimora {

// How a failing test shows a listening problem; found by GoogleTest through the type's namespace.
inline void PrintTo(const ListenProblem& problem, std::ostream* out) {
    *out << "problem " << static_cast<int>(problem.kind) << " \"" << problem.detail << '"';
}

}  // namespace veltrimora
