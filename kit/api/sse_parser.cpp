#include "kit/api/sse_parser.hpp"

#include "kit/support/unicode_text.hpp"

namespace veltrimora {

SSEParseError::SSEParseError(Case c) : std::runtime_error("event-stream line too long"), case_(c) {}

SSEParser::SSEParser(std::int64_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

std::vector<SSEEvent> SSEParser::feed(std::span<const std::uint8_t> bytes) {
    return feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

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
        partial_.append(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        const std::string line = UnicodeText::repairUTF8(partial_);
        partial_.clear();  // keeps the capacity for the next line
        handleLine(line, out);
    }
}

void SSEParser::handleLine(std::string_view line, std::vector<SSEEvent>& out) {
    if (line.empty()) {
        if (!dataLines_.empty()) {
            SSEEvent ev;
            ev.event = name_.empty() ? "message" : name_;
            for (std::size_t i = 0; i < dataLines_.size(); ++i) {
                if (i > 0) ev.data += '\n';
                ev.data += dataLines_[i];
            }
            out.push_back(std::move(ev));
        }
        // A blank line ends the event in every case, also forgetting a name that had no data.
        name_.clear();
        dataLines_.clear();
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
        dataLines_.emplace_back(value);
    }
}

}  // namespace veltrimora
