// The check of a stored relay address: an accepted text gives a "wss" URL to a host, or a "ws"
// URL to a loopback host, with nothing but host, port and path, which is accepted again as it
// stands; and any text gives a web base that is an http or https URL.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "e2e/ascii.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/url_components.hpp"
#include "kit/reach/relay_settings.hpp"

using namespace veltrimora;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);

    std::string webBase = RelaySettings::webBaseURL(text);
    std::optional<URLComponents> web = URLComponents::parse(webBase, URLHostRule::syntax);
    expect(web && (web->scheme == "http" || web->scheme == "https"),
           "a web base is an http or https URL");

    std::optional<std::string> url = RelaySettings::parseURL(text);
    if (!url) return 0;
    std::optional<URLComponents> parts = URLComponents::parse(*url);
    expect(parts && parts->host && !parts->host->empty(), "an accepted relay URL has a host");
    expect(!parts->user && !parts->password && !parts->query && !parts->fragment,
           "an accepted relay URL has only host, port and path");
    if (parts->scheme == "ws") {
        std::string host = asciiLower(*parts->host);
        expect(std::find(RelaySettings::loopbackHosts.begin(), RelaySettings::loopbackHosts.end(),
                         host) != RelaySettings::loopbackHosts.end(),
               "plain ws goes to a loopback host only");
    } else {
        expect(parts->scheme == "wss", "an accepted relay URL is ws or wss");
    }
    expect(RelaySettings::parseURL(*url) == url, "an accepted relay URL is accepted as it stands");
    return 0;
}
