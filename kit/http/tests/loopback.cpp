/*
 * Drives an HTTP server from blocking test code over plain IPv4 sockets, so a test picks the exact
 * bytes sent and sees the exact bytes returned. IOThread runs an io_context on background threads,
 * and startAndWait turns the server's callback start into a port number that RawClient can connect
 * to. RawClient gathers incoming bytes in pending_ until a read method hands them over, and
 * parseResponses splits such text into replies. On the server side, echoHandler logs requests in a
 * Recorder, whose lock lets handler threads and the test share it.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace veltrimora::testing {

struct IOThread::Impl {
    boost::asio::io_context context;
    // Keeps run() from returning while the queue is empty. It is built from context, so it must
    // stay declared after it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        context.get_executor()};
    std::vector<std::thread> threads;
    int count = 0;

    void run() {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    void join() {
        for (auto& t : threads)
            t.join();
        // Joined threads cannot be joined again, so the list must be empty before the next run()
        // refills it.
        threads.clear();
    }
};

IOThread::IOThread(int threads) : impl_(std::make_unique<Impl>()) {
    impl_->count = threads;
    impl_->run();
}

IOThread::~IOThread() {
    impl_->guard.reset();
    // stop() makes run() return without draining the queue. The join must finish before Impl is
    // destroyed, because the threads use its context.
    impl_->context.stop();
    impl_->join();
}

// Returns once handlers already running have finished; queued work stays in the context for
// resume(). Calling it from one of these threads would make that thread join itself.
void IOThread::pause() {
    impl_->context.stop();
    impl_->join();
}

void IOThread::resume() {
    // A stopped context makes run() return at once until it is restarted, so this must precede the
    // new threads.
    impl_->context.restart();
    impl_->run();
}

boost::asio::any_io_executor IOThread::executor() const {
    return impl_->context.get_executor();
}

void IOThread::post(std::function<void()> work) {
    boost::asio::post(impl_->context, std::move(work));
}

std::uint16_t startAndWait(HTTPServer& server) {
    std::promise<std::uint16_t> result;
    server.start([&result](std::exception_ptr error, std::uint16_t port) {
        if (error) {
            result.set_exception(error);
        } else {
            result.set_value(port);
        }
    });
    // Blocks until the callback fires, which also keeps the captured promise alive until then. A
    // start error is rethrown here in the calling thread.
    return result.get_future().get();
}

// The caller owns the returned descriptor. Only a refused or failed connect gives nullopt; socket
// and bind failures throw.
std::optional<int> tryConnect(const std::string& host, std::uint16_t port,
                              const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (!source.empty()) {
        // The port stays zero, so the kernel picks a free one and only the source address is
        // fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind to " + source);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Without this, small writes could be held back and merged, hiding the split a test intends.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A guard against a test hanging forever, not a timing expectation.
    timeval guard{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    return fd;
}

RawClient::RawClient(std::uint16_t port, const std::string& host, const std::string& source) {
    auto fd = tryConnect(host, port, source);
    if (!fd) throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    fd_ = *fd;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part: if 60 of 100 bytes go, the next pass sends 40 from offset
        // 60. MSG_NOSIGNAL turns a closed peer into an error instead of a process-ending SIGPIPE.
        auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

// Treats a peer that has hung up as a result, not a failure. True means the kernel took the bytes,
// not that the peer read them.
bool RawClient::trySend(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
        if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Peeks without consuming or waiting. Unread data hides a close behind it, so the answer is false
// until that data is read.
bool RawClient::closedNow() {
    char byte;
    auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

// True means a read would not wait, which includes end of stream and socket errors as well as
// data.
bool RawClient::arrivedNow() {
    if (!pending_.empty() || eof_) return true;
    char byte;
    auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Ends only the sending half; replies can still be read.
void RawClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

bool RawClient::readSome() {
    if (eof_) return false;
    char buffer[65536];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An expired receive timeout shows up as EAGAIN. Throwing keeps a silent peer distinct from a
    // closed one, and pending_ keeps what had arrived.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        throw std::runtime_error("read guard expired");
    }
    eof_ = true;  // end of stream or reset
    return false;
}

std::string RawClient::readToEnd() {
    while (readSome()) {
    }
    return std::exchange(pending_, {});
}

// May return more than count, or less if the stream ends first: for 10, chunks of 6 and 8 give 14
// bytes.
std::string RawClient::readAtLeast(std::size_t count) {
    while (pending_.size() < count && readSome()) {
    }
    return std::exchange(pending_, {});
}

// Searches all of pending_ each time, so a marker split across two reads is found. Bytes after the
// marker are returned too.
std::string RawClient::readUntil(const std::string& marker) {
    while (pending_.find(marker) == std::string::npos && readSome()) {
    }
    return std::exchange(pending_, {});
}

// Waits for the stream to end, then reports whether it ended without any unread bytes. Those bytes
// are discarded.
bool RawClient::closedByPeer() {
    while (readSome()) {
    }
    bool nothing = pending_.empty();
    pending_.clear();
    return nothing;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Matches case exactly and returns the first of any duplicates. An absent header looks the same as
// an empty one.
std::string ParsedResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return {};
}

// Framing relies on Content-Length alone, and stoul throws if a head lacks it. An incomplete reply
// at the end is dropped.
std::vector<ParsedResponse> parseResponses(const std::string& wire) {
    std::vector<ParsedResponse> out;
    std::size_t at = 0;
    while (true) {
        auto headEnd = wire.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) return out;
        ParsedResponse response;
        std::string head = wire.substr(at, headEnd - at);
        std::size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // In "HTTP/1.1 200 OK" the code starts at offset 9.
        response.status = std::stoi(statusLine.substr(9, 3));
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            // The last header has no line break, since head was cut before the blank line.
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            auto colon = line.find(": ");
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            pos = next + 2;
        }
        auto length = static_cast<std::size_t>(std::stoul(response.header("Content-Length")));
        // With headEnd 40 and length 5, the body starts at 44 and wire needs 49 bytes; the next
        // reply starts at 49.
        if (wire.size() < headEnd + 4 + length) return out;
        response.body = wire.substr(headEnd + 4, length);
        out.push_back(std::move(response));
        at = headEnd + 4 + length;
    }
}

void Recorder::add(const HTTPRequest& request) {
    std::lock_guard guard(lock);
    requests.push_back(request);
}

std::size_t Recorder::count() {
    std::lock_guard guard(lock);
    return requests.size();
}

HTTPHandler echoHandler(std::shared_ptr<Recorder> recorder) {
    // The recorder is held by the lambda object, not the coroutine frame, so the handler must
    // outlive any call still in progress.
    return [recorder](HTTPRequest request) -> boost::asio::awaitable<HTTPReply> {
        // Recorded before replying, so a test holding the reply already finds its request counted.
        recorder->add(request);
        co_return HTTPResponse{200, {{"Content-Type", "text/plain"}}, toBytes(request.target)};
    };
}

// Checks the condition at least once, even with a zero guard, and may overrun the guard by a sleep
// plus the condition's own time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace veltrimora::testing
