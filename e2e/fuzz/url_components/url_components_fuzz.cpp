// URL components under both host rules. A text either parser accepts builds back into a URL
// text that parses to the same components and builds to itself again; what the address rule
// accepts the syntax rule accepts too, with the same parts; the query splits at every "&".

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/url_components.hpp"

using namespace veltrimora;
using fuzz::expect;

namespace {

void roundTrips(const URLComponents& parts, URLHostRule rule) {
    std::optional<std::string> text = parts.text();
    expect(text.has_value(), "parsed components build a URL text");
    std::optional<URLComponents> again = URLComponents::parse(*text, rule);
    expect(again == parts, "the built text parses to the same components");
    expect(again->text() == text, "the built text builds to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::textOf(data, size);

    std::optional<URLComponents> address = URLComponents::parse(text, URLHostRule::address);
    std::optional<URLComponents> syntax = URLComponents::parse(text, URLHostRule::syntax);
    if (address) {
        expect(syntax == address, "the syntax rule accepts what the address rule does, alike");
        roundTrips(*address, URLHostRule::address);
    }
    if (syntax) {
        roundTrips(*syntax, URLHostRule::syntax);
        if (syntax->query) {
            std::size_t items = urlQueryItems(*syntax->query).size();
            expect(items == 1 + static_cast<std::size_t>(
                                    std::count(syntax->query->begin(), syntax->query->end(), '&')),
                   "a query splits into one item more than it has \"&\"");
        }
    }
    if (std::optional<std::string> decoded = percentDecode(text)) {
        expect(decoded->size() <= text.size(), "decoding never grows a text");
    }
    return 0;
}
