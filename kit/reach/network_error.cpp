/*
 * Turns a std::error_code into a NetworkError with a family, a number and a readable text. from()
 * picks the family by comparing categories, and describe() words the POSIX and DNS-service ones
 * through their category's message().
 */
#include "kit/reach/network_error.hpp"

namespace veltrimora {

namespace {

class DNSServiceCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "DNS service"; }
    std::string message(int code) const override {
        switch (code) {
            case NetworkError::dnsPolicyDenied:
                return "policy denied";
            case NetworkError::dnsNotAuthorised:
                return "not authorised";
            default:
                return "DNS service failure";
        }
    }
};

// Kind::other has no category to ask, so only the number is given: code 7 becomes "network error
// 7".
std::string describe(NetworkError::Kind kind, int code) {
    switch (kind) {
        case NetworkError::Kind::posix:
            return "POSIX error " + std::to_string(code) + ": " +
                   std::generic_category().message(code);
        case NetworkError::Kind::dns:
            return "DNS service error " + std::to_string(code) + ": " +
                   dnsServiceCategory().message(code);
        case NetworkError::Kind::other:
            break;
    }
    return "network error " + std::to_string(code);
}

}  // namespace

const std::error_category& dnsServiceCategory() {
    // Categories compare by address, so from() recognises DNS-service codes only because every
    // caller shares this one object.
    static const DNSServiceCategory category;
    return category;
}

NetworkError::NetworkError(Kind kind, int code, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind), code_(code) {}

NetworkError::NetworkError(Kind kind, int code) : NetworkError(kind, code, describe(kind, code)) {}

NetworkError NetworkError::from(std::error_code error) {
    const std::error_category& category = error.category();
    // Both standard categories count as errno values here, so the same number from either gives
    // equal errors.
    if (category == std::system_category() || category == std::generic_category()) {
        return NetworkError(Kind::posix, error.value());
    }
    if (category == dnsServiceCategory()) return NetworkError(Kind::dns, error.value());
    // The category is lost after this, so its name and message go into the text now.
    return NetworkError(Kind::other, error.value(),
                        std::string(category.name()) + " error " + std::to_string(error.value()) +
                            ": " + error.message());
}

}  // namespace veltrimora
