/*
 * Writes and reads the pairing link, which carries a code, the hub's public key and one or more
 * service URLs in its query. fromLink() trims the text, checks scheme, host and path, then takes
 * the code, the key and the URLs in that order, so the first part that fails decides which error
 * is thrown. A bad or repeated URL is merely skipped, and reading fails only if none is left.
 * link() does no checking of its own and writes the fields as they are.
 */
#include "e2e/pairing_payload.hpp"

#include <algorithm>

#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/key_id.hpp"
#include "e2e/url_components.hpp"

namespace veltrimora {
namespace {

// Characters with a meaning in a query, such as '&', '=', '+', '#' and '%', are not in this set,
// so encodeValue() escapes them and a value cannot run into the next item.
bool isLinkValueChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
}

std::string encodeValue(std::string_view value) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // The shift below needs the unsigned value, since a negative char would give a negative
        // index. Byte 0xc3 becomes "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (isLinkValueChar(c)) {
            out += ch;
        } else {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0x0f];
        }
    }
    return out;
}

// Length of the Unicode white space or line break that starts (or, with fromEnd, ends) the
// text, or 0. Covers what a user may paste around a link: ASCII space and controls, NEL,
// no-break and typographic spaces, line and paragraph separators, the ideographic space.
std::size_t whiteSpaceAt(std::string_view text, bool fromEnd) {
    static constexpr std::string_view spaces[] = {
        "\t",           "\n",           "\v",
        "\f",           "\r",           " ",
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
        "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
        "\xe3\x80\x80",
    };
    // No entry is empty, so 0 can only mean no match, and each round of the loops in trimmed()
    // shortens the text.
    for (std::string_view space : spaces) {
        if (fromEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (std::size_t n = whiteSpaceAt(text, false))
        text.remove_prefix(n);
    while (std::size_t n = whiteSpaceAt(text, true))
        text.remove_suffix(n);
    return text;
}

// The one value of the item named `name`, when there is exactly one item so named.
std::optional<std::string> singleValue(const std::vector<URLQueryItem>& items,
                                       std::string_view name) {
    const URLQueryItem* found = nullptr;
    for (const auto& item : items) {
        if (item.name != name) continue;
        // A repeated item is refused rather than settled by position, so a link with two codes has
        // no valid code.
        if (found) return std::nullopt;
        found = &item;
    }
    if (!found) return std::nullopt;
    return found->value;
}

}  // namespace

const char* PairingPayloadError::what() const noexcept {
    switch (kind_) {
        case Case::notPairingURL:
            return "PairingPayloadError.notPairingURL";
        case Case::badCode:
            return "PairingPayloadError.badCode";
        case Case::badHubKey:
            return "PairingPayloadError.badHubKey";
        case Case::noURL:
            return "PairingPayloadError.noURL";
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return "PairingPayloadError";
}

std::string PairingPayload::hubKeyText() const {
    return Base64URL::encode(hubPublicKey);
}

std::string PairingPayload::hubId() const {
    return KeyId::of(hubPublicKey);
}

std::string PairingPayload::link() const {
    std::string out = std::string(scheme) + "://" + std::string(host) + "?";
    out += "code=" + encodeValue(code);
    out += "&h=" + encodeValue(hubKeyText());
    // Each URL gets its own "u" item, in list order, which is the order fromLink() collects them
    // in.
    for (const auto& url : urls)
        out += "&u=" + encodeValue(url);
    return out;
}

PairingPayload PairingPayload::fromLink(std::string_view text) {
    using Case = PairingPayloadError::Case;
    // Links may come from other writers: judge only the syntax, as for the URLs they carry.
    auto parts = URLComponents::parse(trimmed(text), URLHostRule::syntax);
    // The input is lowered before comparing, so the scheme matches in either case, as the host
    // does below.
    if (!parts || !parts->scheme || asciiLower(*parts->scheme) != scheme || !parts->host) {
        throw PairingPayloadError(Case::notPairingURL);
    }
    auto hostText = percentDecode(*parts->host);
    auto path = percentDecode(parts->path);
    // The path may be empty or a single slash; anything longer makes it a different link.
    if (!hostText || asciiLower(*hostText) != host || !path || (!path->empty() && *path != "/")) {
        throw PairingPayloadError(Case::notPairingURL);
    }

    std::vector<URLQueryItem> items;
    if (parts->query) items = urlQueryItems(*parts->query);

    auto code = singleValue(items, "code");
    if (!code || !isValidCode(*code)) throw PairingPayloadError(Case::badCode);

    auto keyText = singleValue(items, "h");
    // An absent item, a text that does not decode and a key of the wrong length all end in the
    // same error below.
    std::optional<Bytes> key = keyText ? Base64URL::decode(*keyText) : std::nullopt;
    if (!key || key->size() != crypto::x25519KeySize) throw PairingPayloadError(Case::badHubKey);

    std::vector<std::string> urls;
    for (const auto& item : items) {
        // The limit counts accepted URLs, not items, so skipped ones use up no place; once it is
        // reached, the rest are ignored without an error.
        if (urls.size() >= maxURLs) break;
        if (item.name != "u" || !item.value) continue;
        auto url = serviceURL(*item.value);
        if (!url || std::find(urls.begin(), urls.end(), *url) != urls.end()) continue;
        urls.push_back(std::move(*url));
    }
    if (urls.empty()) throw PairingPayloadError(Case::noURL);

    return PairingPayload{std::move(*code), std::move(*key), std::move(urls)};
}

bool PairingPayload::isValidCode(std::string_view text) {
    // The code stays text, so leading zeros count: "001234" is valid and "1234" is not.
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> PairingPayload::serviceURL(std::string_view text) {
    // The URL is handed on as written, so only its syntax is judged; whether its host and port
    // can be reached is for whoever connects to it.
    auto parts = URLComponents::parse(text, URLHostRule::syntax);
    if (!parts || !parts->scheme) return std::nullopt;
    std::string lowered = asciiLower(*parts->scheme);
    if (lowered != "http" && lowered != "https") return std::nullopt;
    if (!parts->host || parts->host->empty()) return std::nullopt;
    if (parts->user || parts->password) return std::nullopt;
    return lowered + std::string(text.substr(parts->scheme->size()));
}

}  // namespace veltrimora
