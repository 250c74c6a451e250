// Feeds arbitrary bytes to the request parser, split into deliveries at points taken from the
// input itself, and checks what must hold for any input: only HTTPParseError escapes, every
// request honours the limits, and the buffer never holds more than was fed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/http/http_request_parser.hpp"

using namespace veltrimora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks how the rest is cut into deliveries (1 to 256 bytes each).
    const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
    data += 1;
    size -= 1;
    const HTTPLimits limits{256, 1024};
    HTTPRequestParser parser(limits);
    std::size_t fed = 0, consumed = 0;
    try {
        for (std::size_t at = 0; at < size; at += step) {
            const std::size_t n = std::min(step, size - at);
            parser.feed(data + at, n);
            fed += n;
            while (auto request = parser.next()) {
                if (request->body.size() > limits.maxBodyBytes) std::abort();
                if (request->method.empty() || request->target.empty() ||
                    request->target[0] != '/') {
                    std::abort();
                }
                if (request->version != "HTTP/1.1" && request->version != "HTTP/1.0") std::abort();
                (void)request->keepAlive();
                (void)request->query();
                consumed += request->body.size();
            }
            if (parser.bufferedCount() > fed) std::abort();
            // What the server charges to its body budget: the bytes of a pending body that
            // arrived, never beyond its announced length, itself never beyond the limit.
            const auto pending = parser.pendingBodyLength();
            if (pending.has_value() == parser.awaitingHead()) std::abort();
            if (pending && *pending > limits.maxBodyBytes) std::abort();
            const auto received = parser.pendingBodyReceived();
            if (received.has_value() != pending.has_value()) std::abort();
            if (received && (*received > *pending || *received > parser.bufferedCount()))
                std::abort();
        }
    } catch (const HTTPParseError& error) {
        if (error.status() < 400 || error.code().empty()) std::abort();
    }
    (void)consumed;
    return 0;
}
