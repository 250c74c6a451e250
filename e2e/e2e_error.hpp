#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltrimora {

// The protocol library's one error type, compared by case and payload. It carries no text
// meant for people: callers map each case to their own reply.
class E2EError : public std::exception {
public:
    enum class Case {
        badEnvelope,         // payload: the field ("JSON", "n", "c", "dev", "devPub", ...)
        unsupportedVersion,  // payload: the version found
        badPlaintext,        // payload: the record type expected
        badKey,
        weakSharedSecret,
        wrongDevice,
        openFailed,
        idMismatch,
    };

    static E2EError badEnvelope(std::string field) {
        return E2EError(Case::badEnvelope, std::move(field), 0);
    }
    static E2EError unsupportedVersion(std::int64_t version) {
        return E2EError(Case::unsupportedVersion, {}, version);
    }
    static E2EError badPlaintext(std::string recordType) {
        return E2EError(Case::badPlaintext, std::move(recordType), 0);
    }
    static E2EError badKey() { return E2EError(Case::badKey, {}, 0); }
    static E2EError weakSharedSecret() { return E2EError(Case::weakSharedSecret, {}, 0); }
    static E2EError wrongDevice() { return E2EError(Case::wrongDevice, {}, 0); }
    static E2EError openFailed() { return E2EError(Case::openFailed, {}, 0); }
    static E2EError idMismatch() { return E2EError(Case::idMismatch, {}, 0); }

    Case kind() const { return kind_; }
    // The field of badEnvelope or the record type of badPlaintext; empty otherwise.
    const std::string& text() const { return text_; }
    // The version of unsupportedVersion; 0 otherwise.
    std::int64_t version() const { return version_; }

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const E2EError& a, const E2EError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.version_ == b.version_;
    }

private:
    E2EError(Case kind, std::string text, std::int64_t version);

    Case kind_;
    std::string text_;
    std::int64_t version_;
    std::string description_;
};

const char* caseName(E2EError::Case kind);

}  // namespace veltrimora
