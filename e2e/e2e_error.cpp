/*
 * Puts together the text that what() returns for a protocol error, once, in the constructor, from
 * the case's name and its payload.
 */
#include "e2e/e2e_error.hpp"

namespace veltrimora {

const char* caseName(E2EError::Case kind) {
    switch (kind) {
        case E2EError::Case::badEnvelope: return "badEnvelope";
        case E2EError::Case::unsupportedVersion: return "unsupportedVersion";
        case E2EError::Case::badPlaintext: return "badPlaintext";
        case E2EError::Case::badKey: return "badKey";
        case E2EError::Case::weakSharedSecret: return "weakSharedSecret";
        case E2EError::Case::wrongDevice: return "wrongDevice";
        case E2EError::Case::openFailed: return "openFailed";
        case E2EError::Case::idMismatch: return "idMismatch";
    }
    // Reached only by a value outside the enum; with no default label, a compiler can warn when a
    // new case is missing above.
    return "unknown";
}

E2EError::E2EError(Case kind, std::string text, std::int64_t version)
    : kind_(kind), text_(std::move(text)), version_(version) {
    // For test output and debugging only; it never holds key material.
    description_ = std::string("E2EError.") + caseName(kind_);
    // badEnvelope("n") thus reads "E2EError.badEnvelope(n)".
    if (!text_.empty()) description_ += "(" + text_ + ")";
    // Chosen by case, not by value, so a version of 0 is shown too.
    if (kind_ == Case::unsupportedVersion) description_ += "(" + std::to_string(version_) + ")";
}

}  // namespace veltrimora
