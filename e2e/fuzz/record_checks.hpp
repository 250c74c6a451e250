#pragma once

// Checks of the plaintext records, shared by the envelope and record targets: a text that a
// reader accepts must give the same record again once written and read back, the hand-written
// writers must give the general writer's bytes, and the headers a request passes on to the hub
// program must be ones that cannot forge a header line.

#include <algorithm>
#include <optional>

#include "e2e/e2e_json.hpp"
#include "e2e/e2e_pair_request.hpp"
#include "e2e/e2e_pair_response.hpp"
#include "e2e/e2e_push_payload.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_response.hpp"
#include "e2e/e2e_stream_event.hpp"
#include "e2e/fuzz/fuzz_check.hpp"

namespace veltrimora::fuzz {

template <typename Record>
std::optional<Record> readRecord(const Bytes& text) {
    try {
        return Record::decode(text);
    } catch (const E2EJSON::Error&) {
        return std::nullopt;
    }
}

// An empty header map is not written, so it reads back absent.
inline E2ERequest comparable(E2ERequest request) {
    if (request.hdr && request.hdr->empty()) request.hdr.reset();
    return request;
}
template <typename Record>
Record comparable(Record record) {
    return record;
}

template <typename Record>
std::optional<Record> checkRecord(const Bytes& text, const char* roundTrip) {
    std::optional<Record> record = readRecord<Record>(text);
    if (!record) return std::nullopt;
    Bytes written = record->encode();
    expect(written == E2EJSON::encode(record->toJson()),
           "a writer gives the general writer's bytes");
    std::optional<Record> back = readRecord<Record>(written);
    expect(back && comparable(*back) == comparable(*record), roundTrip);
    return record;
}

inline void checkForwardHeaders(const E2ERequest& request) {
    const auto& names = E2ERequest::forwardedHeaderNames;
    auto next = names.begin();
    for (const auto& [name, value] : request.forwardHeaders()) {
        auto listed = std::find(next, names.end(), name);
        expect(listed != names.end(), "forwarded headers are listed names, once, in list order");
        next = listed + 1;
        expect(!value.empty() && value.size() <= E2ERequest::maxForwardedHeaderValue,
               "a forwarded header value is 1 to 1024 bytes");
        expect(std::none_of(value.begin(), value.end(),
                            [](char c) {
                                auto b = static_cast<unsigned char>(c);
                                return b < 0x20 || b == 0x7f;
                            }),
               "a forwarded header value holds no control character");
    }
}

// The records a hub reads from a phone.
inline void checkHubReadRecords(const Bytes& text) {
    if (auto request = checkRecord<E2ERequest>(text, "E2ERequest round trip")) {
        checkForwardHeaders(*request);
    }
    checkRecord<E2EPairRequest>(text, "E2EPairRequest round trip");
}

}  // namespace veltrimora::fuzz
