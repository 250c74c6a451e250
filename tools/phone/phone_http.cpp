/*
 * A small HTTP/1.1 client for plain http addresses that looks blocking to its caller but bounds
 * each wait by a deadline. It starts one asynchronous Boost.Asio operation at a time and runs the
 * loop until that one is done. Bytes travel from the socket into pending, where the head is
 * parsed; pullBody then strips the body's framing and moves the content into decoded, from which
 * send takes the whole body and readLine single lines. One client is one connection, opened by the
 * constructor, and a reply has to be read to its end before the next request can go out.
 */
#include "tools/phone/phone_http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace veltrimora::phone {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Limits a response head and also a single line of the chunked framing. It is compared before the
// next read, so pending can grow past it by one read of up to 65536 bytes.
constexpr std::size_t maxHeadBytes = 65536;
// Far above anything the hub sends (its own limit is 48 MiB, a relay reply 60 MiB); only a
// guard against a peer that never stops.
constexpr std::size_t maxBodyBytes = 256u * 1024 * 1024;

// Used for comparing only. The parameter is unsigned char because std::tolower is undefined for
// negative values, which a plain char above 127 may have.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips spaces and tabs at both ends: " 12 " gives "12". Text of blanks alone gives an empty
// string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

BaseURL BaseURL::parse(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (text.size() < scheme.size() || lower(text.substr(0, scheme.size())) != scheme)
        throw std::invalid_argument("only http:// addresses are supported");
    std::string_view rest = text.substr(scheme.size());
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos)
        throw std::invalid_argument("addresses with a user name are not supported");
    BaseURL url;
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so it stands in brackets and the port is looked for
    // only after the closing one: "[::1]:8080" gives host "::1" and port "8080". The host is kept
    // without brackets, as the resolver wants it.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw std::invalid_argument("bad address after ']'");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) throw std::invalid_argument("the address has no host");
    url.host = std::string(host);
    // Without a port, or with nothing after the colon, url.port keeps its initial value.
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The number must use up all of the text, so "80a" is refused. The range is checked before
        // the narrowing below, where 65536 would turn into 0.
        if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            throw std::invalid_argument("bad port in the address");
        url.port = static_cast<std::uint16_t>(value);
    }
    const auto cut = path.find_first_of("?#");
    path = path.substr(0, cut);
    // Request paths start with a slash and are appended directly to the prefix. Dropping the
    // trailing ones makes "/api/" and "/e2e" join as "/api/e2e"; a lone "/" becomes an empty
    // prefix.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    url.prefix = std::string(path);
    return url;
}

// Puts the brackets back around a host with a colon and always writes the port, so the text shows
// where the connection really goes.
std::string BaseURL::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + prefix;
}

// Header names are compared without regard to case. When a name occurs more than once, the first
// value wins.
std::optional<std::string> HTTPResult::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

// The state of one connection. pending may hold bytes beyond the part being parsed, so each step
// removes exactly what it used and leaves the rest for the next one.
struct HTTPClient::Impl {
    // How the end of the body is found: by a byte count, by the chunk of size zero, or by the end
    // of the connection. none holds until the first head has been read.
    enum class Framing { none, length, chunked, untilClose };

    asio::io_context io;
    tcp::socket socket{io};
    BaseURL url;
    std::string pending;  // bytes read from the socket and not yet used
    // Set once the peer's end was seen. pending can still hold bytes to parse after that.
    bool eof = false;
    bool keepAlive = false;
    // Set by fail and never cleared: after such an error it is unknown where the next response
    // would begin.
    bool broken = false;

    // The body being read.
    Framing framing = Framing::none;
    std::size_t remaining = 0;  // of a Content-Length body or of the current chunk
    bool bodyDone = true;
    std::string decoded;  // body bytes not yet handed out as lines

    // Runs the loop until `done` or the deadline; on the deadline cancels the operation, lets
    // it finish and throws a timeout.
    void runUntil(const bool& done, Deadline deadline) {
        // An io_context that ran out of work stays stopped and would run nothing more until it is
        // restarted, so each operation begins with this.
        io.restart();
        while (!done) {
            if (io.run_one_until(deadline) == 0 && !done) {
                if (std::chrono::steady_clock::now() < deadline) continue;
                boost::system::error_code ignored;
                socket.cancel(ignored);
                io.restart();
                // The handler writes into local variables of the calling method, and a read also
                // fills a buffer there. Leaving before it has run would let it write to a stack
                // frame that is gone.
                while (!done)
                    io.run_one();
                throw HTTPFailure(HTTPFailure::Case::timeout, "timed out");
            }
        }
    }

    // Resolves the name and then connects, both under the same deadline. Timeouts are thrown anew
    // so that the message names the step that hung.
    void connect(Deadline deadline) {
        tcp::resolver resolver(io);
        bool done = false;
        boost::system::error_code error;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(url.host, std::to_string(url.port),
                               [&](boost::system::error_code e, tcp::resolver::results_type r) {
                                   error = e;
                                   endpoints = std::move(r);
                                   done = true;
                               });
        try {
            runUntil(done, deadline);
        } catch (const HTTPFailure&) {
            resolver.cancel();
            throw HTTPFailure(HTTPFailure::Case::timeout, "resolving " + url.host + " timed out");
        }
        if (error)
            throw HTTPFailure(HTTPFailure::Case::connect,
                              "cannot resolve " + url.host + ": " + error.message());
        // The flag is still true from resolving. Without the reset runUntil would return at once
        // while the connect was still going on.
        done = false;
        // Tries the resolved endpoints one after another and reports an error only when none of
        // them accepts.
        asio::async_connect(socket, endpoints,
                            [&](boost::system::error_code e, const tcp::endpoint&) {
                                error = e;
                                done = true;
                            });
        try {
            runUntil(done, deadline);
        } catch (const HTTPFailure&) {
            throw HTTPFailure(HTTPFailure::Case::timeout,
                              "connecting to " + url.text() + " timed out");
        }
        if (error)
            throw HTTPFailure(HTTPFailure::Case::connect,
                              "cannot connect to " + url.text() + ": " + error.message());
        socket.set_option(tcp::no_delay(true));
    }

    // async_write finishes when all bytes are sent or an error occurs. bytes must stay alive until
    // then, which holds because runUntil does not return before the handler has run.
    void write(const std::string& bytes, Deadline deadline) {
        bool done = false;
        boost::system::error_code error;
        asio::async_write(socket, asio::buffer(bytes),
                          [&](boost::system::error_code e, std::size_t) {
                              error = e;
                              done = true;
                          });
        runUntil(done, deadline);
        if (error) fail(HTTPFailure::Case::broken, "sending failed: " + error.message());
    }

    // Reads what arrives next into `pending`; false at the end of the connection.
    bool readMore(Deadline deadline) {
        if (eof) return false;
        char buffer[65536];
        bool done = false;
        boost::system::error_code error;
        std::size_t count = 0;
        socket.async_read_some(asio::buffer(buffer),
                               [&](boost::system::error_code e, std::size_t n) {
                                   error = e;
                                   count = n;
                                   done = true;
                               });
        try {
            runUntil(done, deadline);
        } catch (const HTTPFailure&) {
            // A read that completed while being cancelled still delivered its bytes.
            pending.append(buffer, count);
            throw;
        }
        pending.append(buffer, count);
        // An end is not thrown as an error here: it depends on the place whether it is one. Inside
        // a counted body the caller makes it a failure, while a body without a length simply ends.
        if (error == asio::error::eof || error == asio::error::connection_reset) {
            eof = true;
            return count > 0;
        }
        if (error) fail(HTTPFailure::Case::broken, "receiving failed: " + error.message());
        return true;
    }

    // Marks the connection as unusable before throwing, so sendRequest and reusable both refuse it
    // afterwards.
    [[noreturn]] void fail(HTTPFailure::Case kind, const std::string& what) {
        broken = true;
        throw HTTPFailure(kind, what);
    }

    void sendRequest(std::string_view method, std::string_view path, const Headers& headers,
                     const Bytes& body, Deadline deadline) {
        // The previous body must be read to its end first; otherwise its remaining bytes would be
        // taken for the head of the next response.
        if (broken || eof || (framing != Framing::none && !bodyDone))
            throw HTTPFailure(HTTPFailure::Case::broken, "the connection cannot be used again");
        std::string head;
        head.reserve(256 + body.size());
        head.append(method).append(" ").append(url.prefix).append(path).append(" HTTP/1.1\r\n");
        head.append("Host: ").append(url.host).append(":").append(std::to_string(url.port));
        head.append("\r\n");
        for (const auto& [name, value] : headers)
            head.append(name).append(": ").append(value).append("\r\n");
        // A POST or PUT without a body still states a length of 0, so the server does not have to
        // guess whether one follows.
        if (!body.empty() || method == "POST" || method == "PUT")
            head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        head.append("\r\n");
        // Head and body are joined in one buffer and leave in a single write.
        head.append(body.begin(), body.end());
        write(head, deadline);
    }

    // Reads up to the blank line, parses status and headers, and sets up the framing fields that
    // pullBody works from. It has to run once per request before any body is read.
    HTTPResult readHead(Deadline deadline, bool headRequest) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > maxHeadBytes)
                fail(HTTPFailure::Case::protocol, "the response head is too large");
            if (!readMore(deadline))
                fail(HTTPFailure::Case::broken, "the connection closed before a response");
        }
        const std::string head = pending.substr(0, end);
        // Removes the head with its four closing bytes. Whatever arrived after them is the start
        // of the body and stays in pending.
        pending.erase(0, end + 4);

        HTTPResult result;
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        // In "HTTP/1.1 200" the version takes positions 0 to 7, the space is at 8 and the code at
        // 9 to 11, which makes 12 the shortest valid length. The reason text may be absent.
        if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12 || statusLine[8] != ' ')
            fail(HTTPFailure::Case::protocol, "not an HTTP/1.x response");
        const bool http10 = statusLine.compare(0, 8, "HTTP/1.0") == 0;
        const auto code = statusLine.substr(9, 3);
        const auto [p, error] = std::from_chars(code.data(), code.data() + 3, result.status);
        if (error != std::errc() || p != code.data() + 3)
            fail(HTTPFailure::Case::protocol, "bad status line");
        // lineEnd is the end of the line before, so a head with only a status line skips the loop.
        // The last header has no CR LF after it because the terminator was cut off, hence the case
        // for npos.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(
                start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                fail(HTTPFailure::Case::protocol, "bad header line");
            // The split is at the first colon, so a value may contain colons of its own.
            result.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }

        const auto connection = lower(result.header("Connection").value_or(""));
        keepAlive = !http10 && connection.find("close") == std::string::npos;
        const auto encoding = lower(result.header("Transfer-Encoding").value_or(""));
        const auto length = result.header("Content-Length");
        bodyDone = false;
        decoded.clear();
        // These replies have no body even when they name a Content-Length. They are tested first,
        // as waiting for the announced bytes would last until the deadline.
        if (headRequest || result.status == 204 || result.status == 304 ||
            result.status / 100 == 1) {
            framing = Framing::length;
            remaining = 0;
        } else if (encoding.find("chunked") != std::string::npos) {
            // Chunked is tested before Content-Length and wins when a reply carries both.
            // remaining at 0 tells pullChunk to start with a size line.
            framing = Framing::chunked;
            remaining = 0;
        } else if (length) {
            std::size_t value = 0;
            const auto [q, e] =
                std::from_chars(length->data(), length->data() + length->size(), value);
            if (e != std::errc() || q != length->data() + length->size())
                fail(HTTPFailure::Case::protocol, "bad Content-Length");
            // An oversized length is refused from the header alone, before any of the body is
            // read.
            if (value > maxBodyBytes) fail(HTTPFailure::Case::protocol, "the body is too large");
            framing = Framing::length;
            remaining = value;
        } else {
            // With neither header only the close marks the end of the body, so the connection
            // cannot serve another request.
            framing = Framing::untilClose;
            keepAlive = false;
        }
        // An empty body is finished at once. Without this pullBody would wait for a byte that
        // never comes.
        if (framing == Framing::length && remaining == 0) bodyDone = true;
        return result;
    }

    // Moves the next piece of the body into `decoded`; false once the body has ended.
    bool pullBody(Deadline deadline) {
        if (bodyDone) return false;
        switch (framing) {
            case Framing::none:
                bodyDone = true;
                return false;
            case Framing::length: {
                // Reads from the socket only when nothing is buffered, so bytes that came along
                // with the head are used without waiting for more.
                if (pending.empty() && !readMore(deadline))
                    fail(HTTPFailure::Case::broken, "the connection closed inside the body");
                // Takes no more than the body still lacks: with 10 remaining and 4 buffered it
                // takes 4 and leaves 6. Bytes past the end of the body stay in pending.
                const std::size_t take = std::min(remaining, pending.size());
                decoded.append(pending, 0, take);
                pending.erase(0, take);
                remaining -= take;
                // The last piece still answers true, so the caller looks at decoded once more; the
                // next call answers false.
                if (remaining == 0) bodyDone = true;
                return true;
            }
            case Framing::untilClose: {
                if (pending.empty() && !readMore(deadline)) {
                    bodyDone = true;
                    return false;
                }
                decoded.append(pending);
                pending.clear();
                return true;
            }
            case Framing::chunked:
                return pullChunk(deadline);
        }
        return false;
    }

    // Returns the line without its CR LF and removes both from pending. An empty result means a
    // blank line, which ends the trailers of a chunked body.
    std::string readCRLFLine(Deadline deadline) {
        std::size_t end;
        while ((end = pending.find("\r\n")) == std::string::npos) {
            if (pending.size() > maxHeadBytes)
                fail(HTTPFailure::Case::protocol, "a chunk line is too long");
            if (!readMore(deadline))
                fail(HTTPFailure::Case::broken, "the connection closed inside a chunked body");
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return line;
    }

    // Delivers one piece of a chunked body; remaining counts what the current chunk still lacks.
    // For "5", "hello", "0" and a blank line, the first call reads the size, takes five bytes and
    // their CR LF and answers true, and the second meets the zero and answers false.
    bool pullChunk(Deadline deadline) {
        if (remaining == 0) {
            const std::string sizeLine = readCRLFLine(deadline);
            // The size is hexadecimal and anything from a semicolon on is dropped: "1a;x=y" is a
            // chunk of 26 bytes.
            const std::string digits = trim(sizeLine.substr(0, sizeLine.find(';')));
            std::size_t size = 0;
            const auto [p, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || error != std::errc() || p != digits.data() + digits.size())
                fail(HTTPFailure::Case::protocol, "bad chunk size");
            if (size == 0) {
                // Skips trailer lines up to the blank one. They must leave pending, or the next
                // response on this connection would start in the middle of them.
                while (!readCRLFLine(deadline).empty()) {
                }
                bodyDone = true;
                return false;
            }
            // Limits a single chunk only; readWholeBody and readLine watch how much has piled up
            // in decoded.
            if (size > maxBodyBytes) fail(HTTPFailure::Case::protocol, "a chunk is too large");
            remaining = size;
        }
        if (pending.empty() && !readMore(deadline))
            fail(HTTPFailure::Case::broken, "the connection closed inside a chunk");
        const std::size_t take = std::min(remaining, pending.size());
        decoded.append(pending, 0, take);
        pending.erase(0, take);
        remaining -= take;
        if (remaining == 0) {
            // The CR LF behind the data may arrive in a later read than the data, or split in two,
            // so both bytes are awaited before they are compared.
            while (pending.size() < 2)
                if (!readMore(deadline))
                    fail(HTTPFailure::Case::broken, "the connection closed inside a chunk");
            if (pending.compare(0, 2, "\r\n") != 0)
                fail(HTTPFailure::Case::protocol, "a chunk does not end with CR LF");
            pending.erase(0, 2);
        }
        return true;
    }

    // The size is checked after each piece, since chunked bodies and those that end with the
    // connection announce no total.
    Bytes readWholeBody(Deadline deadline) {
        while (pullBody(deadline))
            if (decoded.size() > maxBodyBytes)
                fail(HTTPFailure::Case::protocol, "the body is too large");
        Bytes body(decoded.begin(), decoded.end());
        decoded.clear();
        return body;
    }
};

// Throws HTTPFailure when no connection comes about, so a client that exists has been connected.
HTTPClient::HTTPClient(const BaseURL& url, Deadline deadline) : impl_(std::make_unique<Impl>()) {
    impl_->url = url;
    impl_->connect(deadline);
}

// Uses the overload with an error code because a destructor must not throw.
HTTPClient::~HTTPClient() {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
}

// One deadline spans sending, the head and the whole body. A reply to HEAD has to be announced to
// readHead, because nothing in the reply itself tells that its body is missing.
HTTPResult HTTPClient::send(std::string_view method, std::string_view path, const Headers& headers,
                            const Bytes& body, Deadline deadline) {
    impl_->sendRequest(method, path, headers, body, deadline);
    HTTPResult result = impl_->readHead(deadline, method == "HEAD");
    result.body = impl_->readWholeBody(deadline);
    return result;
}

HTTPResult HTTPClient::openStream(std::string_view method, std::string_view path,
                                  const Headers& headers, const Bytes& body, Deadline deadline) {
    impl_->sendRequest(method, path, headers, body, deadline);
    HTTPResult result = impl_->readHead(deadline, false);
    // With status 200 the body is left for readLine. Any other reply is read in full so that the
    // caller has its error text.
    if (result.status != 200) result.body = impl_->readWholeBody(deadline);
    return result;
}

// Returns a line without its line feed; a carriage return before it is kept. On a timeout a partly
// received line stays in decoded, and a later call goes on from there.
std::optional<std::string> HTTPClient::readLine(Deadline deadline) {
    auto& impl = *impl_;
    for (;;) {
        const auto newline = impl.decoded.find('\n');
        if (newline != std::string::npos) {
            std::string line = impl.decoded.substr(0, newline);
            impl.decoded.erase(0, newline + 1);
            return line;
        }
        if (impl.decoded.size() > maxBodyBytes)
            impl.fail(HTTPFailure::Case::protocol, "a stream line is too long");
        // At the end of the body, text without a closing line feed is handed out as a last line.
        // The call after that finds nothing and answers nullopt.
        if (!impl.pullBody(deadline)) {
            if (impl.decoded.empty()) return std::nullopt;
            std::string last = std::move(impl.decoded);
            impl.decoded.clear();
            return last;
        }
    }
}

// False before the first response too, since keepAlive is only set by readHead.
bool HTTPClient::reusable() const {
    return impl_->keepAlive && !impl_->broken && !impl_->eof && impl_->bodyDone;
}

}  // namespace veltrimora::phone
