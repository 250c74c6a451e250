/*
 * Cuts the byte stream of one connection into HTTP requests. next() searches buffer_ for the blank
 * line that ends a head, passes the head to parseHead() and keeps the result in pending_ until the
 * announced body has arrived as well. consumed_ and the pending bodyStart are both indexes into
 * buffer_, so bytes may leave its front only while no head is pending. Every refusal is thrown as
 * an HTTPParseError, which maps its kind to a status and a code for the client.
 */
#include "kit/http/http_request_parser.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "e2e/ascii.hpp"
#include "kit/http/http_header.hpp"

namespace veltrimora {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The lead byte fixes how many continuation bytes follow, and cp gathers their payload bits: C3 A9
// starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. Leads C0 and C1 are refused at once, as they
// could only begin overlong forms.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so a sequence cut off by the end of the text fails here,
        // before text[i + k] could read past it.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Each byte one character, as ISO Latin-1 reads it; our text is UTF-8.
std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // The top two bits go into the lead byte and the low six into the continuation: E9
            // becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The result has at least one element, even for empty text, which is why parseHead() may call
// front() unchecked. The views point into `text`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

}  // namespace

// The base class is initialized first and still reads `detail`; only the last member moves it
// away.
HTTPParseError::HTTPParseError(Case kind, std::string detail)
    : std::runtime_error(detail.empty() ? "HTTP request refused"
                                        : "HTTP request refused: " + detail),
      kind_(kind),
      detail_(std::move(detail)) {}

int HTTPParseError::status() const {
    switch (kind_) {
        case Case::badRequest:
            return 400;
        case Case::notImplemented:
            return 501;
        case Case::headerTooLarge:
            return 431;
        case Case::bodyTooLarge:
            return 413;
        case Case::lengthRequired:
            return 411;
        case Case::versionNotSupported:
            return 505;
    }
    // Reached only if kind_ holds none of the enumerators; code() falls back to the same case.
    return 400;
}

std::string HTTPParseError::code() const {
    switch (kind_) {
        case Case::badRequest:
            return "bad_request";
        case Case::notImplemented:
            return "not_implemented";
        case Case::headerTooLarge:
            return "header_too_large";
        case Case::bodyTooLarge:
            return "too_large";
        case Case::lengthRequired:
            return "length_required";
        case Case::versionNotSupported:
            return "http_version";
    }
    return "bad_request";
}

std::optional<HTTPRequest> HTTPRequestParser::next() {
    if (!pending_) {
        // Blank lines before a request are tolerated.
        while (buffer_.size() - consumed_ >= 2 && buffer_[consumed_] == '\r' &&
               buffer_[consumed_ + 1] == '\n') {
            // A lone CR at the end stays in the buffer until the byte after it arrives.
            consumed_ += 2;
        }
        // This may erase or replace buffer_ and reset consumed_, so it has to come before the
        // iterators and counts below are taken.
        discardConsumed();

        const auto begin = buffer_.begin() + static_cast<long>(consumed_);
        const std::size_t available = buffer_.size() - consumed_;
        // The extra 4 bytes let a head of exactly maxHeaderBytes be found with its terminator.
        // With the default 16384 the window is 16388 bytes; once more than that is buffered and no
        // terminator lies inside, the head is too large.
        const auto windowEnd =
            begin + static_cast<long>(std::min(limits_.maxHeaderBytes + 4, available));
        auto found = std::search(begin, windowEnd, kHeadEnd.begin(), kHeadEnd.end());
        if (found == windowEnd) {
            if (available > limits_.maxHeaderBytes + 4) {
                throw HTTPParseError(HTTPParseError::Case::headerTooLarge);
            }
            return std::nullopt;
        }
        auto p = static_cast<std::size_t>(found - begin);
        std::string_view head(reinterpret_cast<const char*>(buffer_.data()) + consumed_, p);
        // The parsed request owns copies of its strings, so the reserve below may reallocate
        // buffer_ although `head` points into it. If this throws, pending_ stays empty.
        Head parsed = parseHead(head, limits_.maxBodyBytes);
        pending_ = Pending{std::move(parsed.request), consumed_ + p + 4, parsed.length};
        // Room for the whole body at once: a growing buffer would copy it several times over
        // and hold the old copies at its peak. Untouched room costs no memory.
        buffer_.reserve(pending_->bodyStart + pending_->length);
    }

    const std::size_t end = pending_->bodyStart + pending_->length;
    // pending_ is kept, so the next call skips the head and only checks the size again.
    if (buffer_.size() < end) return std::nullopt;
    HTTPRequest request = std::move(pending_->request);
    const std::size_t bodyStart = pending_->bodyStart;
    pending_.reset();
    if (end == buffer_.size()) {
        // Nothing waits behind this request (the usual case): its body takes the buffer's
        // memory instead of a second copy of itself.
        Bytes all = std::exchange(buffer_, {});
        all.erase(all.begin(), all.begin() + static_cast<long>(bodyStart));
        request.body = std::move(all);
        // With buffer_ empty, an old consumed_ would make the unsigned size() - consumed_ wrap
        // around.
        consumed_ = 0;
    } else {
        // Bytes behind `end` belong to the next request, so the body is copied out and they stay
        // buffered.
        request.body.assign(buffer_.begin() + static_cast<long>(bodyStart),
                            buffer_.begin() + static_cast<long>(end));
        consumed_ = end;
        discardConsumed();
    }
    return request;
}

// Must not run while pending_ is set, as its bodyStart would then point at the wrong byte. next()
// calls it before a head is read and after pending_ is reset.
void HTTPRequestParser::discardConsumed() {
    if (consumed_ == buffer_.size()) {
        // A buffer that once held a large body gives its memory back while the connection
        // waits for its next request.
        if (buffer_.capacity() > 65536) {
            buffer_ = Bytes();
        } else {
            buffer_.clear();
        }
        consumed_ = 0;
    } else if (consumed_ >= buffer_.size() - consumed_) {
        // Erasing moves the remaining bytes down. With 1000 buffered and 100 taken, 900 would
        // move, so nothing happens; from 500 taken on, at most 500 move.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed_));
        consumed_ = 0;
    }
}

// The first fault found decides the error: request line, then header lines, then body length.
HTTPRequestParser::Head HTTPRequestParser::parseHead(std::string_view rawHead,
                                                     std::size_t maxBody) {
    using E = HTTPParseError;
    // Header values may carry Latin-1 from older clients; the rules below are all on ASCII
    // bytes, so only values see the difference.
    std::string converted;
    // `head` and the views cut from it may point into `converted`, which is therefore declared
    // outside the branch. One invalid byte converts the whole head, including sequences that were
    // valid by themselves.
    std::string_view head = rawHead;
    if (!isValidUTF8(rawHead)) {
        converted = latin1ToUTF8(rawHead);
        head = converted;
    }

    auto lines = splitLines(head);
    std::string_view requestLine = lines.front();

    std::vector<std::string_view> pieces;
    // Each single space separates, so two in a row yield an empty piece and a count other than 3.
    for (std::size_t start = 0;;) {
        auto space = requestLine.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(requestLine.substr(start));
            break;
        }
        pieces.push_back(requestLine.substr(start, space - start));
        start = space + 1;
    }
    if (pieces.size() != 3) throw E::badRequest("request line");
    std::string_view method = pieces[0], target = pieces[1], version = pieces[2];

    if (method.empty() ||
        !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        throw E::badRequest("method");
    }
    if (target.empty() || target.front() != '/' || target.find('#') != std::string_view::npos ||
        !std::all_of(target.begin(), target.end(), [](char c) {
            auto b = static_cast<unsigned char>(c);
            return b >= 0x21 && b <= 0x7E;
        })) {
        throw E::badRequest("target");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // "HTTP/2.0" is answered with 505, while "FTP/1.0" is a plain bad request.
        if (version.substr(0, 5) == "HTTP/") throw E(E::Case::versionNotSupported);
        throw E::badRequest("version");
    }

    HTTPHeaders headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // next() ends the head at the first blank line, so this only concerns direct callers of
        // parseHead().
        if (line.empty()) throw E::badRequest("empty header line");
        if (line.front() == ' ' || line.front() == '\t') throw E::badRequest("obs-fold");
        // Only the first colon separates: "Host: a:80" keeps "a:80" as its value.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) throw E::badRequest("header");
        std::string_view name = line.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
            throw E::badRequest("header name");
        }
        headers.push_back(
            HTTPHeader{std::string(name), std::string(trimSpacesAndTabs(line.substr(colon + 1)))});
    }

    // A set, so that a repeated identical Content-Length counts once, while "5" and "05" remain
    // two entries and are refused.
    std::set<std::string> lengths;
    for (const auto& h : headers) {
        if (headerNameEquals(h.name, "transfer-encoding")) {
            // Refused whatever its value: bodies are framed by Content-Length alone, and chunked
            // data left unread would be taken for the next request.
            throw E::notImplemented("transfer-encoding");
        }
    }
    for (const auto& h : headers) {
        if (headerNameEquals(h.name, "content-length")) lengths.insert(h.value);
    }

    std::size_t length = 0;
    if (!lengths.empty()) {
        const std::string& text = *lengths.begin();
        // 15 digits keep the value far inside 64 bits; two different spellings of one number
        // are as suspicious as two numbers.
        if (lengths.size() != 1 || text.empty() || text.size() > 15 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw E::badRequest("content-length");
        }
        std::uint64_t value = 0;
        for (char c : text)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Compared before the cast to size_t; a length equal to maxBody is still accepted.
        if (value > maxBody) throw E(E::Case::bodyTooLarge);
        length = static_cast<std::size_t>(value);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        // An explicit "Content-Length: 0" passes. Other methods without the header get length 0,
        // so next() returns them as soon as their head is complete.
        throw E(E::Case::lengthRequired);
    }

    return Head{
        HTTPRequest{
            std::string(method), std::string(target), std::string(version), std::move(headers), {}},
        length};
}

}  // namespace veltrimora
