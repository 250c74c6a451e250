#include "kit/api/sse_parser.hpp"

#include <cstring>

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
        const std::string line = repairUTF8(partial_);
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

std::string repairUTF8(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (rules of well-formed UTF-8: no
        // overlong forms, no surrogates, nothing above U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // A maximal valid prefix of an incomplete sequence becomes one replacement character.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            const unsigned char b = p[i + k];
            const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (b < l || b > h) break;
            ++k;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        i += k;
    }
    return out;
}

}  // namespace veltrimora
