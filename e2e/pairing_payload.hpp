#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/bytes.hpp"

namespace veltrimora {

// Why a text is not a usable pairing link. Carries no text from the link itself.
class PairingPayloadError : public std::exception {
  public:
    enum class Case { notPairingURL, badCode, badHubKey, noURL };

    explicit PairingPayloadError(Case kind) : kind_(kind) {}
    Case kind() const { return kind_; }
    const char* what() const noexcept override;
    friend bool operator==(const PairingPayloadError& a, const PairingPayloadError& b) {
        return a.kind_ == b.kind_;
    }

  private:
    Case kind_;
};

// A pairing offer as the phone receives it: the six-digit code, the hub's public key and the
// addresses to try, written as one "veltrimora://pair?..." link for the QR code and the panel.
struct PairingPayload {
    static constexpr std::string_view scheme = "veltrimora";
    static constexpr std::string_view host = "pair";
    static constexpr std::size_t maxURLs = 10;

    std::string code;
    Bytes hubPublicKey;
    // Absolute URL texts, in order of preference.
    std::vector<std::string> urls;

    friend bool operator==(const PairingPayload&, const PairingPayload&) = default;

    // Base64URL of the key, and its key id.
    std::string hubKeyText() const;
    std::string hubId() const;

    // The link: "code", then "h", then one "u" per URL (every one of them), percent-encoded.
    std::string link() const;

    // The phone's reader of a link; throws PairingPayloadError for the first rule broken.
    static PairingPayload fromLink(std::string_view text);

    // Exactly six ASCII digits.
    static bool isValidCode(std::string_view text);
    // An http or https URL with a host and without user or password, its scheme lower-cased.
    static std::optional<std::string> serviceURL(std::string_view text);
};

}  // namespace veltrimora
