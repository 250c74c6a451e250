#include "upstream_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace veltrimora::testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Returns once the child's port accepts; kills it and throws when it ends or never listens.
void awaitListening(pid_t& pid, int port, const std::string& what) {
    // Needed only to construct the sockets; the connects are synchronous, so it is never run.
    asio::io_context io;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        // A new socket for each attempt, because the state of one whose connect failed is
        // unspecified.
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return;
        int status = 0;
        // A match means the child has ended and is now reaped. Its number may then be given to
        // another process, so pid is set to -1 to keep it from being signalled later.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error(what + " ended at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The callers are constructors, and a constructor that throws gets no destructor call, so the
    // child has to be killed and reaped here.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    throw std::runtime_error(what + " does not listen");
}

}  // namespace

RawHub::RawHub(Script script)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      script_(std::move(script)) {
    // Binding to port 0 lets the system choose a free port, which is read back here.
    port_ = acceptor_.local_endpoint().port();
    // Started last, as serve() uses the acceptor and the script at once.
    thread_ = std::thread([this] { serve(); });
}

RawHub::~RawHub() {
    // Set before serving_ is looked at. A connection accepted just now either has its socket in
    // serving_ already and is shut down below, or its thread sees the flag before it reads.
    stopping_ = true;
    {
        // A connection the client keeps open would hold the serving thread in its read.
        std::lock_guard guard(lock_);
        // Shutdown ends a blocked read but leaves the descriptor to the serving thread, which
        // closes it itself.
        if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
    }
    try {  // wake the blocking accept
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    // Waits for a running script too, so a script must return once its socket is shut down.
    thread_.join();
}

std::vector<std::string> RawHub::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void RawHub::write(tcp::socket& s, const std::string& bytes) {
    boost::system::error_code ec;
    // The error is dropped, so a script can write to a client that has already gone.
    asio::write(s, asio::buffer(bytes), ec);
}

void RawHub::waitForClose(tcp::socket& s) {
    char buf[256];
    boost::system::error_code ec;
    while (!ec)
        s.read_some(asio::buffer(buf), ec);
    clientClosed_ = true;
}

void RawHub::serve() {
    while (true) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // The destructor's waking connection leaves here, before it would be counted.
        if (stopping_ || ec) return;
        ++connections_;
        {
            std::lock_guard guard(lock_);
            serving_ = s.native_handle();
        }
        // Lives as long as the connection: read_until may take in more than one head, and the
        // surplus is the start of the body or of the next request.
        asio::streambuf in;
        while (s.is_open() && !stopping_) {
            const auto headEnd = asio::read_until(s, in, "\r\n\r\n", ec);
            if (ec) break;
            std::string head(asio::buffers_begin(in.data()),
                             asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(headEnd));
            std::size_t length = 0;
            std::string lowerHead = head;
            for (auto& c : lowerHead)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The leading line break ties the match to the start of a header line. The lowered
            // copy has the same length as the head, so the position holds for both; 17 is the
            // length of the searched text, and stoul skips the space after it.
            if (const auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
                length = std::stoul(head.substr(at + 17));
            }
            // Reads only what is still lacking: with a head of 80 bytes, a length of 7 and 83
            // bytes buffered, that is 4.
            if (in.size() < headEnd + length)
                asio::read(s, in, asio::transfer_exactly(headEnd + length - in.size()), ec);
            if (ec) break;
            const std::string data(
                asio::buffers_begin(in.data()),
                asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(headEnd + length));
            in.consume(headEnd + length);
            {
                // Recorded before the script answers, so a test that has its reply also finds the
                // request in requests().
                std::lock_guard guard(lock_);
                requests_.push_back(data);
            }
            script_(s, data);
        }
        {
            // Cleared before the close, since the descriptor's number may be reused afterwards and
            // the destructor would shut down a foreign socket.
            std::lock_guard guard(lock_);
            serving_ = -1;
        }
        boost::system::error_code ignored;
        s.close(ignored);
        ++ended_;
    }
}

StandInHub::StandInHub(std::map<std::string, std::string> env, std::string pushForwardURL) {
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char pattern[] = "/tmp/vorno-hub-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    port_ = freeLoopbackPort();
    {
        // The block closes the file, so the configuration is written out before the child starts.
        std::ofstream config(folder_ / "config.json");
        config << R"({"app_token": ")" << token_
               << R"(", "edition": "public", "label": "test hub", "port": )" << port_
               << R"(, "push_forward_url": ")" << pushForwardURL << R"("})";
    }
    // emplace leaves an existing key alone, so a value given by the caller wins over these
    // defaults.
    env.emplace("VORNO_HUB_BASE", folder_.string());
    env.emplace("VORNO_HUB_TEST_CONTROL", "1");
    env.emplace("PYTHONDONTWRITEBYTECODE", "1");
    env.emplace("PYTHONUNBUFFERED", "1");
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Inherited variables that env also sets are left out, so that no name appears twice.
        if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [k, v] : env)
        entries.push_back(k + "=" + v);
    // Holds pointers into the strings of entries, which must not change from here until the spawn.
    std::vector<char*> envp;
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string script = std::string(VELTRIMORA_SOURCE_DIR) + "/hub/vorno_hub.py";
    const std::string log = (folder_ / "hub-stdio.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error follows standard output into the log, so this has to come after the open of
    // descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    std::vector<std::string> args = {"/usr/bin/python3", "-B", script};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the stand-in hub");

    awaitListening(pid_, port_, "the stand-in hub");
}

StandInHub::~StandInHub() {
    // kill with -1 would signal every process this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        // Waiting for the end of the child before its folder is removed keeps it from writing
        // there meanwhile.
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

PythonPeer::PythonPeer(const std::string& script) : port_(freeLoopbackPort()) {
    const std::string path = std::string(VELTRIMORA_SOURCE_DIR) + "/" + script;
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"/usr/bin/python3", "-B", path, port};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child gets this process's environment unchanged, and its output goes where the test's
    // own output goes.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + script);
    awaitListening(pid_, port_, script);
}

PythonPeer::~PythonPeer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace veltrimora::testing_support
