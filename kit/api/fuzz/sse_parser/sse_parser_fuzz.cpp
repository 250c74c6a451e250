// The event-stream parser fed one byte stream in pieces whose sizes come from the input: the
// pieces give the same events as the whole stream in one call; every event has a name and
// valid UTF-8; with a small limit, lineTooLong comes exactly when a call leaves more than the
// limit of an unended line, after events that the whole stream also gives, in order; and with a
// small event limit, only events within it come out, in order, and eventTooLarge comes whenever
// the whole stream has a larger one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "e2e/fuzz/fuzz_check.hpp"
#include "kit/api/sse_parser.hpp"
#include "kit/support/unicode_text.hpp"

using namespace veltrimora;
using fuzz::expect;

namespace {

bool isValidUTF8(const std::string& text) {
    return UnicodeText::repairUTF8(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes of set-up: the piece sizes' seed and the small limit; the rest is the stream.
    if (size < 2) return 0;
    std::uint32_t seed = data[0] + 1u;
    const std::int64_t smallLimit = data[1] % 64;
    const std::string_view stream = fuzz::textOf(data + 2, size - 2);

    SSEParser whole(static_cast<std::int64_t>(stream.size()) + 1);
    const std::vector<SSEEvent> all = whole.feed(stream);
    for (const SSEEvent& event : all) {
        expect(!event.event.empty(), "an event has a name");
        expect(isValidUTF8(event.event) && isValidUTF8(event.data), "events are valid UTF-8");
        expect(event.event.find('\n') == std::string::npos, "a name holds no line feed");
    }

    std::vector<std::size_t> pieces;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, stream.size() - at);
        pieces.push_back(n);
        at += n;
    }

    SSEParser split(static_cast<std::int64_t>(stream.size()) + 1);
    std::vector<SSEEvent> got;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
        for (SSEEvent& event : split.feed(stream.substr(at, n)))
            got.push_back(std::move(event));
        at += n;
    }
    expect(got == all, "pieces give the events of the whole stream");

    SSEParser limited(smallLimit);
    got.clear();
    at = 0;
    for (std::size_t n : pieces) {
        at += n;
        // What the parser must then hold: everything after the last line feed so far.
        std::size_t lastLF = stream.substr(0, at).rfind('\n');
        std::size_t held = lastLF == std::string_view::npos ? at : at - lastLF - 1;
        try {
            for (SSEEvent& event : limited.feed(stream.substr(at - n, n)))
                got.push_back(std::move(event));
        } catch (const SSEParseError& e) {
            expect(e.kind() == SSEParseError::Case::lineTooLong, "the only failure");
            expect(static_cast<std::int64_t>(held) > smallLimit, "thrown only over the limit");
            break;
        }
        expect(static_cast<std::int64_t>(held) <= smallLimit, "no more than the limit is held");
    }
    expect(got.size() <= all.size() && std::equal(got.begin(), got.end(), all.begin()),
           "a limited parser gives a prefix of the events");

    SSEParser eventLimited(static_cast<std::int64_t>(stream.size()) + 1, smallLimit);
    got.clear();
    bool tooLarge = false;
    at = 0;
    for (std::size_t n : pieces) {
        try {
            for (SSEEvent& event : eventLimited.feed(stream.substr(at, n)))
                got.push_back(std::move(event));
        } catch (const SSEParseError& e) {
            expect(e.kind() == SSEParseError::Case::eventTooLarge, "only the event limit");
            tooLarge = true;
            break;
        }
        at += n;
    }
    for (const SSEEvent& event : got)
        expect(static_cast<std::int64_t>(event.data.size()) <= smallLimit, "events within it");
    expect(got.size() <= all.size() && std::equal(got.begin(), got.end(), all.begin()),
           "an event-limited parser gives a prefix of the events");
    const bool anyLarger = std::any_of(all.begin(), all.end(), [&](const SSEEvent& event) {
        return static_cast<std::int64_t>(event.data.size()) > smallLimit;
    });
    if (anyLarger) expect(tooLarge, "a larger event ends the parse");
    if (!tooLarge) expect(got == all, "without a larger event, every event comes out");
    return 0;
}
