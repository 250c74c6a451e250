#pragma once

// Test helpers for the hub client: a scripted raw HTTP peer for byte-exact cases, the stand-in
// hub as a real child process, and a runner for coroutines.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/support/tests/loopback_port.hpp"

namespace veltrimora::testing_support {

using test_ports::freeLoopbackPort;

// Accepts connections on 127.0.0.1 one at a time, reads each request (head and Content-Length
// body), records its exact bytes and hands the socket to the script. A connection carries
// requests one after the other until the script or the client closes it.
class RawHub {
  public:
    using Script = std::function<void(boost::asio::ip::tcp::socket&, const std::string& request)>;
    explicit RawHub(Script script);
    ~RawHub();

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() const;
    bool clientClosed() const { return clientClosed_; }
    int connections() const { return connections_; }
    // Connections over: closed by the script, or by the client while none of its requests was
    // being answered.
    int ended() const { return ended_; }

    static void write(boost::asio::ip::tcp::socket& s, const std::string& bytes);
    // Reads until the client closes; marks clientClosed.
    void waitForClose(boost::asio::ip::tcp::socket& s);

  private:
    void serve();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Script script_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> clientClosed_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> ended_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    int serving_ = -1;  // the socket being served, so that the destructor can end a wait on it
    std::thread thread_;
};

// The stand-in hub program in a temporary base folder, on a free port, with test control on.
class StandInHub {
  public:
    // `pushForwardURL` is where "/_test/push" posts; the default port refuses every connection.
    explicit StandInHub(std::map<std::string, std::string> env = {},
                        std::string pushForwardURL = "http://127.0.0.1:1/push");
    ~StandInHub();

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& token() const { return token_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
    std::string token_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    int port_ = 0;
    pid_t pid_ = -1;
};

// A Python program of the source tree (path relative to its root), started with a free
// loopback port as its one argument; ready once that port accepts.
class PythonPeer {
  public:
    explicit PythonPeer(const std::string& script);
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_ = 0;
    pid_t pid_ = -1;
};

// Runs one coroutine on `io` until it finishes; rethrows its exception.
template <class T>
T runCoroutine(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) {
            error = e;
        } else {
            result = std::move(value);
        }
        done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (!done) throw std::runtime_error("coroutine did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace veltrimora::testing_support
