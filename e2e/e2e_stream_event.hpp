#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "e2e/bytes.hpp"
#include "e2e/e2e_json.hpp"

namespace veltrimora {

// One event of a reply stream; each is sealed as one line of the stream.
struct E2EStreamEvent {
    std::string event;  // the event's name
    std::optional<std::string> data;
    std::optional<std::string> id;
    std::optional<std::int64_t> seq;

    // The keep-alive line: {"event":"ping"}.
    static E2EStreamEvent ping() { return E2EStreamEvent{"ping", {}, {}, {}}; }

    // This event, numbered.
    E2EStreamEvent withId(std::string newId, std::int64_t newSeq) const;

    E2EJSON::Json toJson() const;
    // The bytes the general writer gives for toJson(), written directly: one per stream line.
    Bytes encode() const;
    // Throws E2EJSON::Error.
    static E2EStreamEvent fromJson(const E2EJSON::Json& json);
    static E2EStreamEvent decode(const Bytes& bytes);

    friend bool operator==(const E2EStreamEvent&, const E2EStreamEvent&) = default;
};

}  // namespace veltrimora
