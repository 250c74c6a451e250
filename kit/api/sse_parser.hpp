#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrimora {

// One server-sent event of the hub's stream.
struct SSEEvent {
    std::string event;  // "message" when the stream named none
    std::string data;   // the data lines joined with "\n"
    friend bool operator==(const SSEEvent&, const SSEEvent&) = default;
};

class SSEParseError : public std::runtime_error {
  public:
    enum class Case {
        lineTooLong,    // more than the limit of an unended line held
        eventTooLarge,  // an event's data grew past its limit before its blank line came
    };
    explicit SSEParseError(Case c);
    Case kind() const { return case_; }
    friend bool operator==(const SSEParseError& a, const SSEParseError& b) {
        return a.case_ == b.case_;
    }

  private:
    Case case_;
};

// Turns the bytes of a "text/event-stream" body into events. Only "event" and "data" are read;
// every other field is ignored. Pure: no I/O, no clock.
class SSEParser {
  public:
    // `maxEventBytes` bounds the data of one event (its data lines joined with line feeds): a
    // sender that never ends its event would otherwise grow it without end, one line at a time.
    explicit SSEParser(std::int64_t maxLineBytes,
                       std::int64_t maxEventBytes = std::numeric_limits<std::int64_t>::max());

    // Events completed by these bytes, in order. A line may be split across calls. Throws
    // SSEParseError(lineTooLong) when more than maxLineBytes of an unterminated line are held,
    // and SSEParseError(eventTooLarge) when a data line would take the event under
    // construction past maxEventBytes; the events completed earlier in that call are then lost
    // with it, and the parser is not used again.
    std::vector<SSEEvent> feed(std::span<const std::uint8_t> bytes);
    std::vector<SSEEvent> feed(std::string_view bytes);

    std::int64_t maxLineBytes() const { return maxLineBytes_; }
    std::int64_t maxEventBytes() const { return maxEventBytes_; }

  private:
    void handleLine(std::string_view line, std::vector<SSEEvent>& out);

    std::int64_t maxLineBytes_;
    std::int64_t maxEventBytes_;
    std::string partial_;
    std::string name_;
    std::string data_;  // the data lines so far, joined with line feeds
    bool hasData_ = false;
};

}  // namespace veltrimora
