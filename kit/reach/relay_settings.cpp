/*
 * Chooses the relay address the hub connects to and derives the web address that goes with it. A
 * stored setting passes through parseURL, and resolvedURL falls back to the built-in address when
 * it is missing or refused. The only state is two strings, each built on first use.
 */
#include "kit/reach/relay_settings.hpp"

#include <algorithm>

#include "e2e/ascii.hpp"
#include "e2e/url_components.hpp"
#include "kit/support/unicode_text.hpp"
#include "kit/support/user_settings.hpp"

#ifndef VELTRIMORA_RELAY_HOST
#error "VELTRIMORA_RELAY_HOST must name the relay service's host"
#endif

namespace veltrimora::RelaySettings {
namespace {

bool isLoopbackHost(std::string_view lowerHost) {
    return std::find(loopbackHosts.begin(), loopbackHosts.end(), lowerHost) != loopbackHosts.end();
}

}  // namespace

const std::string& defaultURL() {
    // Built once, even with concurrent first calls, so the returned reference stays valid while
    // the program runs.
    static const std::string url = std::string("wss://") + VELTRIMORA_RELAY_HOST + "/hub";
    return url;
}

const std::string& defaultWebBase() {
    static const std::string base = std::string("https://") + VELTRIMORA_RELAY_HOST;
    return base;
}

std::string resolvedURL(const UserSettings& defaults) {
    // Read afresh on every call; nothing is cached here.
    if (std::optional<std::string> stored = defaults.stringValue(key)) {
        if (std::optional<std::string> accepted = parseURL(*stored)) return *accepted;
    }
    return defaultURL();
}

std::optional<std::string> parseURL(std::string_view text) {
    // Spaces and tabs in the wide sense, as a pasted address may carry (a no-break space);
    // line breaks stay and make the address unusable.
    std::optional<URLComponents> parts =
        URLComponents::parse(UnicodeText::trimHorizontalSpace(text));
    if (!parts || !parts->scheme || !parts->host) return std::nullopt;
    std::string scheme = asciiLower(*parts->scheme);
    std::string host = asciiLower(*parts->host);
    if (host.empty()) return std::nullopt;
    // Presence is enough to refuse, even if the part is empty.
    if (parts->user || parts->password || parts->query || parts->fragment) return std::nullopt;
    if (scheme == "ws") {
        if (!isLoopbackHost(host)) return std::nullopt;
    } else if (scheme != "wss") {
        return std::nullopt;
    }
    // The relay client compares schemes as written; one spelling keeps that simple.
    parts->scheme = scheme;
    return parts->text();
}

std::string webBaseURL(std::string_view relayURL) {
    std::optional<URLComponents> parts = URLComponents::parse(relayURL);
    if (!parts) return defaultWebBase();
    bool plain = parts->scheme && asciiLower(*parts->scheme) == "ws";
    parts->scheme = plain ? "http" : "https";
    std::string& path = parts->path;
    // The order matters: "/a/hub" becomes "/a", but "/a/hub/" does not end in "/hub" and only
    // loses its slash.
    if (path.ends_with("/hub")) path.resize(path.size() - 4);
    while (path.ends_with('/'))
        path.pop_back();
    return parts->text().value_or(defaultWebBase());
}

}  // namespace veltrimora::RelaySettings
