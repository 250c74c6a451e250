#pragma once

// Test helpers for the HTTP server: an event loop on its own threads and a plain blocking TCP
// client on POSIX sockets, so that test files stay light (no Beast, little Asio).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kit/http/http_server.hpp"

namespace veltrimora::testing {

class IOThread {
  public:
    explicit IOThread(int threads = 2);
    IOThread(const IOThread&) = delete;
    IOThread& operator=(const IOThread&) = delete;
    ~IOThread();
    boost::asio::any_io_executor executor() const;
    // Runs `work` on the loop (not on any server's strand).
    void post(std::function<void()> work);
    // Stops running the loop (queued work stays queued) and runs it again.
    void pause();
    void resume();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the server and waits for the outcome: the port, or rethrows the error.
std::uint16_t startAndWait(HTTPServer& server);

class RawClient {
  public:
    // Connects to 127.0.0.1 unless another address is given, from `source` when given (any
    // 127.x.y.z address is this machine's); throws on failure.
    explicit RawClient(std::uint16_t port, const std::string& host = "127.0.0.1",
                       const std::string& source = {});
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes);
    // Sends all of `bytes`; false when the peer closed or reset the connection meanwhile.
    bool trySend(const std::string& bytes);
    // Whether the peer has closed, without waiting: nothing to read and the stream ended.
    bool closedNow();
    // Whether anything has come from the peer, bytes or the end, without waiting.
    bool arrivedNow();
    void shutdownWrite();
    // Reads until the peer closes (or resets), with a generous guard against hanging tests.
    std::string readToEnd();
    // Reads until `count` bytes arrived in total since the last take (or the peer closed).
    std::string readAtLeast(std::size_t count);
    // Reads until `marker` appears; answers everything read so far, including the marker.
    std::string readUntil(const std::string& marker);
    // Whether the peer closed without sending anything more.
    bool closedByPeer();

  private:
    bool readSome();
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// Connects; nullopt when the connection is refused.
std::optional<int> tryConnect(const std::string& host, std::uint16_t port,
                              const std::string& source = {});

struct ParsedResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // first match, exact case
};

// `piece` written `times` times over: bodies for load tests.
std::string repeated(std::string_view piece, std::size_t times);

// Whole responses framed by Content-Length, in order; whatever follows the last one is left.
std::vector<ParsedResponse> parseResponses(const std::string& wire);

// Requests the handler saw, shared with the test thread.
struct Recorder {
    std::mutex lock;
    std::vector<HTTPRequest> requests;
    void add(const HTTPRequest& request);
    std::size_t count();
};

// A handler answering 200 with the request's target as body, recording every request.
HTTPHandler echoHandler(std::shared_ptr<Recorder> recorder);

// Waits (without asserting any duration) until `condition` holds; false after a long guard.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds guard = std::chrono::seconds(20));

}  // namespace veltrimora::testing
