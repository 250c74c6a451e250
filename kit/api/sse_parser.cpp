#include "kit/api/sse_parser.hpp"

#include <algorithm>

#include "kit/support/unicode_text.hpp"

namespace veltrimora {

SSEParseError::SSEParseError(Case c)
    : std::runtime_error(c == Case::lineTooLong ? "event-stream line too long"
                                                : "event-stream event too large"),
      case_(c) {}

SSEParser::SSEParser(std::int64_t maxLineBytes, std::int64_t maxEventBytes)
    : maxLineBytes_(maxLineBytes), maxEventBytes_(maxEventBytes) {}

std::vector<SSEEvent> SSEParser::feed(std::span<const std::uint8_t> bytes) {
    return feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

bool isASCII(std::string_view text) {
    unsigned char any = 0;
    for (char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

}  // namespace

std::vector<SSEEvent> SSEParser::feed(std::string_view rest) {
    std::vector<SSEEvent> out;
    while (true) {
        const auto lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            partial_.append(rest);
            if (static_cast<std::int64_t>(partial_.size()) > maxLineBytes_) {
                throw SSEParseError(SSEParseError::Case::lineTooLong);
            }
            return out;
        }
        // A line that came whole is read where it lies; only a split one is gathered first.
        std::string_view line = rest.substr(0, lf);
        if (!partial_.empty()) {
            partial_.append(line);
            line = partial_;
        }
        rest.remove_prefix(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Text that is ASCII throughout is valid as it is; anything else is repaired.
        if (isASCII(line)) {
            handleLine(line, out);
        } else {
            handleLine(UnicodeText::repairUTF8(line), out);
        }
        partial_.clear();  // keeps the capacity for the next line
    }
}

void SSEParser::handleLine(std::string_view line, std::vector<SSEEvent>& out) {
    if (line.empty()) {
        if (hasData_) {
            out.push_back(SSEEvent{name_.empty() ? "message" : name_, std::move(data_)});
            data_.clear();
        }
        // A blank line ends the event in every case, also forgetting a name that had no data.
        name_.clear();
        data_.clear();
        hasData_ = false;
        return;
    }
    if (line.front() == ':') return;  // comment
    std::string_view field = line, value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
        name_ = value;
    } else if (field == "data") {
        // The data lines of one event, joined with line feeds; refused before they grow past
        // the limit.
        const std::size_t grown = data_.size() + (hasData_ ? 1 : 0) + value.size();
        if (grown > static_cast<std::uint64_t>(std::max<std::int64_t>(maxEventBytes_, 0))) {
            throw SSEParseError(SSEParseError::Case::eventTooLarge);
        }
        if (hasData_) data_ += '\n';
        data_ += value;
        hasData_ = true;
    }
}

}  // namespace veltrimora
