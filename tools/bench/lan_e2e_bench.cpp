// The LAN API end to end on loopback: sealed "/e2e" requests through the LAN server and the
// end-to-end service to a hub, beside plain requests sent straight to the same hub, through a
// bare forwarding server with our hub client, and through nginx as a plain reverse proxy (when
// `nginx` is on the PATH); and sealed events through one "/e2e/stream".
//
// The hub is a minimal one on our own HTTP server, so that the hub program's speed does not hide
// ours, in a process of its own as the hub program is: this program started again with `--hub`.
// The phone side is the phone tool's client (keep-alive connections, sealing and opening in the
// benchmark's threads).
//
// Figures: items_per_second (for the streams also events_per_s), and median_us (the median of
// the single latencies). BM_SealedVsPlain gives the rates taken in turns and `of_plain`, the
// sealed rate as a fraction of the plain one, and the same for requests forwarded without
// sealing; BM_SealedVsNginx gives `of_nginx`, the sealed rate as a fraction of nginx's, on one
// connection and on 16 phones at once (16 connections, each its own paired device).
// BM_LargeReplyFirstByte gives the seconds to the first byte of four 46 MiB replies of one phone
// asked at once (`first_byte_s` of the last one to start, `all_s` until all are read), and
// BM_LargeReplyMemory the memory that one 46 MiB reply holds until the phone reads it
// (`resident_MiB`, what the process holds more per reply, and `counted_MiB`, its reply budget).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/hub_http_upstream.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/secret_store.hpp"
#include "kit/http/byte_stream.hpp"
#include "kit/http/http_server.hpp"
#include "kit/http/thread_loops.hpp"
#include "tools/phone/phone.hpp"

namespace asio = boost::asio;
using namespace veltrimora;
using Clock = std::chrono::steady_clock;

namespace {

const std::string statusBody = R"({"edition":"public","label":"bench","ok":true,"pid":1})";
constexpr int phoneCount = 16;  // the phones of the many-phones rows, each a paired device

std::uint16_t startServer(HTTPServer& server) {
    std::promise<std::uint16_t> started;
    server.start([&](std::exception_ptr error, std::uint16_t port) {
        if (error)
            started.set_exception(error);
        else
            started.set_value(port);
    });
    return started.get_future().get();
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- The hub's process ----------------------------------------------------------------------
//
// Its standard input carries frames from the benchmark: 'E', a 4-byte length and the bytes of
// an event for the open event stream, each written to the stream on its own as the hub program
// writes its events; 'F' ends that stream. Its end ends the hub. Its standard output says the
// port ("PORT\n") once, then "S\n" for every event stream that opens and "F\n" for every end.

constexpr char frameEvents = 'E';
constexpr char frameFinish = 'F';

int runHub(int threadCount) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::mutex streamLock;
    std::optional<ByteStream::Writer> stream;  // the open event stream's writing end
    HTTPServer hub(
        io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPServerLimits{},
        std::chrono::seconds(30), 256, std::nullopt,
        [&](HTTPRequest request) -> asio::awaitable<HTTPReply> {
            if (request.path() == "/api/v1/stream") {
                auto [writer, reader] = ByteStream::make(100000);
                {
                    std::lock_guard hold(streamLock);
                    stream = writer;
                }
                writeAll(1, "S\n", 2);
                co_return HTTPStreamReply{
                    200, {{"Content-Type", "text/event-stream"}}, true, reader, [writer] {
                        writer.finish();
                    }};
            }
            if (request.path() == "/api/v1/blob") {
                // "bytes=N": N bytes of a repeated pattern.
                const std::string query = request.query().value_or("");
                const auto size =
                    static_cast<std::size_t>(std::stoull(query.substr(query.find('=') + 1)));
                Bytes blob(size);
                for (std::size_t i = 0; i < size; ++i)
                    blob[i] = static_cast<std::uint8_t>("0123456789abcdef"[i % 16]);
                co_return HTTPResponse{
                    200, {{"Content-Type", "application/octet-stream"}}, std::move(blob)};
            }
            co_return HTTPResponse{
                200, {{"Content-Type", "application/json"}}, toBytes(statusBody)};
        });
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&] { io.run(); });
    const std::string port = std::to_string(startServer(hub)) + "\n";
    writeAll(1, port.data(), port.size());

    // The frames are read on the hub's loop, so that an event reaches the stream's writer on
    // the loop's own thread, as the hub program's own writes would.
    Bytes pending;
    std::vector<std::uint8_t> chunk(1 << 16);
    auto takeFrames = [&] {
        std::size_t used = 0;
        while (used < pending.size()) {
            const char kind = static_cast<char>(pending[used]);
            if (kind == frameFinish) {
                {
                    std::lock_guard hold(streamLock);
                    if (stream) stream->finish();
                    stream.reset();
                }
                writeAll(1, "F\n", 2);
                ++used;
                continue;
            }
            std::uint32_t length = 0;
            if (pending.size() - used < 1 + sizeof length) break;
            std::memcpy(&length, pending.data() + used + 1, sizeof length);
            if (pending.size() - used < 1 + sizeof length + length) break;
            const auto* begin = pending.data() + used + 1 + sizeof length;
            std::optional<ByteStream::Writer> writer;
            {
                std::lock_guard hold(streamLock);
                writer = stream;
            }
            if (writer) writer->yield(Bytes(begin, begin + length));
            used += 1 + sizeof length + length;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    };
    asio::posix::stream_descriptor input(io, ::dup(0));
    std::promise<void> inputEnded;
    std::function<void()> readMore = [&] {
        input.async_read_some(
            asio::buffer(chunk), [&](boost::system::error_code error, std::size_t count) {
                if (error) {
                    inputEnded.set_value();
                    return;
                }
                pending.insert(pending.end(), chunk.begin(),
                               chunk.begin() + static_cast<std::ptrdiff_t>(count));
                takeFrames();
                readMore();
            });
    };
    asio::post(io, readMore);
    inputEnded.get_future().wait();
    hub.stop();
    work.reset();
    io.stop();
    for (auto& thread : threads)
        thread.join();
    return 0;
}

// A child process that ends with the benchmark, even when the benchmark is killed.
struct Child {
    pid_t pid = -1;
    int input = -1;   // the child's standard input, or -1
    int output = -1;  // the child's standard output, or -1

    static Child spawn(const std::vector<std::string>& argv, bool pipes) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (pipes) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        Child child;
        child.pid = pid;
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            child.input = in[1];
            child.output = out[0];
        }
        return child;
    }

    // A line of the child's output, without its line feed; nothing by the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds wait) const {
        std::string line;
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            pollfd p{output, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
            char c = 0;
            if (::read(output, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return std::nullopt;
    }

    bool exited() const {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == pid;
    }

    void stop() {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        input = output = -1;
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// ---- nginx as a plain reverse proxy to the hub ----------------------------------------------

std::optional<std::string> onPath(const std::string& program) {
    const char* path = ::getenv("PATH");
    if (!path) return std::nullopt;
    std::string all = path;
    std::size_t from = 0;
    while (from <= all.size()) {
        const auto colon = all.find(':', from);
        const auto dir =
            all.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return std::nullopt;
}

// A port that was free a moment ago.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// One nginx process (no master, so one worker) with a configuration of its own in a temporary
// folder: keep-alive to the phones and to the hub for the whole run, no log of requests.
struct Nginx {
    Child process;
    std::uint16_t port = 0;

    static std::optional<Nginx> start(const std::string& program,
                                      const std::filesystem::path& folder, std::uint16_t hubPort) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            Nginx nginx;
            nginx.port = freePort();
            const auto dir = folder.string();
            std::ofstream(folder / "nginx.conf")
                << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log error;\n"
                << "events { worker_connections 1024; }\n"
                << "http {\n  access_log off;\n"
                << "  client_body_temp_path " << dir << "/body;\n"
                << "  proxy_temp_path " << dir << "/proxy;\n"
                << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                << "  scgi_temp_path " << dir << "/scgi;\n"
                << "  keepalive_requests 100000000;\n  keepalive_timeout 300s;\n"
                << "  upstream hub {\n    server 127.0.0.1:" << hubPort << ";\n"
                << "    keepalive 64;\n    keepalive_requests 100000000;\n"
                << "    keepalive_timeout 300s;\n  }\n"
                << "  server {\n    listen 127.0.0.1:" << nginx.port << ";\n"
                << "    location / {\n      proxy_pass http://hub;\n"
                << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                << "    }\n  }\n}\n";
            nginx.process = Child::spawn(
                {program, "-e", dir + "/error.log", "-p", dir + "/", "-c", dir + "/nginx.conf"},
                false);
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < until && !nginx.process.exited()) {
                if (accepts(nginx.port)) return nginx;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            nginx.process.stop();
        }
        return std::nullopt;
    }
};

// ---- The benchmark's side -------------------------------------------------------------------

// The service and the servers on one loop with two threads, and the servers' connections on
// two loops of one thread each, as in the application (BENCH_LOOP_THREADS sets another number
// of connection loops; 0 keeps the connections on the main loop); the hub in a process of its
// own.
struct World {
    ThreadLoops connectionLoops;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;

    std::filesystem::path folder;
    Child hubProcess;
    std::uint16_t hubPort = 0;
    std::optional<Nginx> nginx;
    MemorySecretStore secrets;
    HubIdentity identity = HubIdentity::loadOrCreate(secrets);
    std::shared_ptr<E2EService> service;
    std::unique_ptr<HTTPServer> lan;
    std::unique_ptr<HTTPServer> proxy;  // plain requests forwarded by the hub client, no sealing
    std::uint16_t proxyPort = 0;
    std::vector<phone::PhoneState> phones;  // paired beforehand, each its own device

    World(const std::string& self, int hubThreads, int loopThreads,
          const std::optional<std::string>& nginxProgram)
        : connectionLoops(static_cast<std::size_t>(loopThreads)) {
        char pattern[] = "/tmp/veltrimora-bench-XXXXXX";
        folder = mkdtemp(pattern);
        ::signal(SIGPIPE, SIG_IGN);
        hubProcess = Child::spawn({self, "--hub", std::to_string(hubThreads)}, true);
        const auto port = hubProcess.readLine(std::chrono::seconds(30));
        if (!port) throw std::runtime_error("the hub process did not start");
        hubPort = static_cast<std::uint16_t>(std::stoi(*port));
        if (nginxProgram) {
            nginx = Nginx::start(*nginxProgram, folder, hubPort);
            if (!nginx) std::cerr << "note: nginx did not start; see " << folder << "/error.log\n";
        }

        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });

        const std::string hubBase = "http://127.0.0.1:" + std::to_string(hubPort);
        auto upstream = std::make_shared<HubHTTPUpstream>(
            io.get_executor(), [hubBase] { return hubBase; },
            [] { return std::optional<std::string>("bench-token"); }, upstreamOptions());
        auto devices = std::make_shared<PairedDeviceStore>(folder / "devices.json");
        auto codes = std::make_shared<PairingCodeBox>(PairingCodeBox::Seconds(600), 5,
                                                      PairingCodeBox::randomCode);
        auto replay = std::make_shared<ReplayGuard>(300, 600, 200000);
        service = std::make_shared<E2EService>(identity, devices, codes, upstream,
                                               E2EService::Options{"bench", 15, 64}, replay);
        lan = std::make_unique<HTTPServer>(
            io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPServerLimits{{16384, 33554432}},
            std::chrono::seconds(30), 64, std::nullopt,
            [service = service](HTTPRequest request) -> asio::awaitable<HTTPReply> {
                co_return co_await service->handle(std::move(request));
            });
        lan->setConnectionLoops(connectionLoops.executors());
        const auto lanPort = startServer(*lan);
        proxy = std::make_unique<HTTPServer>(
            io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPServerLimits{},
            std::chrono::seconds(30), 64, std::nullopt,
            [upstream](HTTPRequest request) -> asio::awaitable<HTTPReply> {
                // Named first: this compiler destroys a braced temporary inside co_await twice.
                UpstreamRequest forwarded;
                forwarded.method = request.method;
                forwarded.path = request.path();
                auto reply = co_await upstream->send(std::move(forwarded));
                HTTPHeaders headers;
                if (reply.contentType) headers.emplace_back("Content-Type", *reply.contentType);
                co_return HTTPResponse{reply.status, std::move(headers), std::move(reply.body)};
            });
        proxy->setConnectionLoops(connectionLoops.executors());
        proxyPort = startServer(*proxy);

        // Phones paired beforehand: the pairing itself is not measured.
        for (int i = 0; i < phoneCount; ++i) {
            phone::PhoneState phone;
            phone.deviceKey = PrivateKey::generate();
            phone.hubPublicKey = identity.publicKeyRaw();
            phone.urls = {"http://127.0.0.1:" + std::to_string(lanPort)};
            devices->add(PairedDevice{phone.deviceKey.publicKey().base64url(),
                                      phone.devId(),
                                      "bench phone " + std::to_string(i),
                                      0,
                                      {},
                                      {},
                                      {}});
            phones.push_back(std::move(phone));
        }
    }

    HubHTTPUpstream::Options upstreamOptions() const {
        auto options = HubHTTPUpstream::Options::withTimeout(120);
        options.callerLoops = connectionLoops.executors();
        return options;
    }

    ~World() {
        proxy->stop();
        lan->stop();
        connectionLoops.stop();
        work.reset();
        io.stop();
        for (auto& thread : threads)
            thread.join();
        if (nginx) nginx->process.stop();
        hubProcess.stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Has the hub write these events to its open stream, each on its own. One write to the
    // hub's process carries them all: the way there is not what is measured.
    void eventsToHub(const std::vector<Bytes>& events) {
        std::vector<std::uint8_t> frames;
        for (const auto& event : events) {
            const auto length = static_cast<std::uint32_t>(event.size());
            frames.push_back(static_cast<std::uint8_t>(frameEvents));
            frames.resize(frames.size() + sizeof length);
            std::memcpy(frames.data() + frames.size() - sizeof length, &length, sizeof length);
            frames.insert(frames.end(), event.begin(), event.end());
        }
        writeAll(hubProcess.input, frames.data(), frames.size());
    }

    // Has the hub end its open stream, and waits until it has.
    bool finishHubStream() {
        const char finish = frameFinish;
        writeAll(hubProcess.input, &finish, 1);
        return hubProcess.readLine(std::chrono::seconds(30)) == std::optional<std::string>("F");
    }
};

World* theWorld = nullptr;

World& world() {
    return *theWorld;
}

std::string hubURL() {
    return "http://127.0.0.1:" + std::to_string(world().hubPort);
}

phone::Deadline soon() {
    return Clock::now() + std::chrono::seconds(30);
}

void reportLatencies(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.SetItemsProcessed(state.iterations());
}

const phone::Headers plainHeaders = {{"Authorization", "Bearer bench-token"}};
const phone::Headers sealedHeaders = {{"Content-Type", "application/json"}};

// One sealed status request of a phone on its connection; false when the answer is not 200.
bool sealedStatus(phone::HTTPClient& client, const E2ESession& session) {
    const auto request = phone::makeRequest("GET", "/api/v1/status");
    const auto reply =
        client.send("POST", "/e2e", sealedHeaders, session.sealRequest(request).json(), soon());
    return session.openResponse(E2EEnvelope::decode(reply.body), request.id).status == 200;
}

// A plain request straight to the hub on a keep-alive connection.
void BM_PlainToHub(benchmark::State& state) {
    phone::HTTPClient client(phone::BaseURL::parse(hubURL()), soon());
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto reply = client.send("GET", "/api/v1/status", plainHeaders, {}, soon());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply.status != 200) state.SkipWithError("the hub did not answer 200");
    }
    reportLatencies(state, micros);
}

// The same request sealed, through the LAN server and the service (whose hub client keeps its
// connection to the hub between requests).
void BM_SealedThroughLAN(benchmark::State& state) {
    auto& w = world();
    const auto session = w.phones[0].session();
    phone::HTTPClient client(phone::BaseURL::parse(w.phones[0].urls[0]), soon());
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = sealedStatus(client, session);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) state.SkipWithError("the sealed reply is not 200");
    }
    reportLatencies(state, micros);
}

// A plain request straight to the hub on a new connection each time: what the service's hop to
// the hub would cost without a kept connection.
void BM_PlainToHubNewConnection(benchmark::State& state) {
    const auto url = phone::BaseURL::parse(hubURL());
    const phone::Headers headers = {{"Authorization", "Bearer bench-token"},
                                    {"Connection", "close"}};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        phone::HTTPClient client(url, soon());
        const auto reply = client.send("GET", "/api/v1/status", headers, {}, soon());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply.status != 200) state.SkipWithError("the hub did not answer 200");
    }
    reportLatencies(state, micros);
}

// The plain request forwarded to the hub by a bare server with the service's hub client: the
// cost of the second hop alone, without sealing.
void BM_ForwardedToHub(benchmark::State& state) {
    auto& w = world();
    phone::HTTPClient client(
        phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.proxyPort)), soon());
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto reply = client.send("GET", "/api/v1/status", {}, {}, soon());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply.status != 200) state.SkipWithError("the forwarded request did not answer 200");
    }
    reportLatencies(state, micros);
}

// Clients that take turns: each connection has a thread of its own for the whole benchmark
// (one connection: the benchmark's thread), and every turn starts them together and ends when
// the last is done, so that no thread is started while anything is measured.
class Turns {
  public:
    using Send = std::function<bool(int connection)>;

    explicit Turns(int connections) : connections_(connections), gate_(connections + 1) {
        if (connections_ == 1) return;
        for (int c = 0; c < connections_; ++c) {
            threads_.emplace_back([this, c] {
                for (;;) {
                    gate_.arrive_and_wait();  // a turn begins, or the end
                    if (over_) return;
                    for (int i = 0; i < count_; ++i) {
                        if (!(*send_)(c)) ok_ = false;
                    }
                    gate_.arrive_and_wait();  // this turn is done
                }
            });
        }
    }
    ~Turns() {
        if (connections_ == 1) return;
        over_ = true;
        gate_.arrive_and_wait();
        for (auto& thread : threads_)
            thread.join();
    }

    // `count` requests on every connection at once; answers the seconds taken.
    double run(int count, const Send& send) {
        const auto start = Clock::now();
        if (connections_ == 1) {
            for (int i = 0; i < count; ++i) {
                if (!send(0)) ok_ = false;
            }
        } else {
            send_ = &send;
            count_ = count;
            gate_.arrive_and_wait();
            gate_.arrive_and_wait();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    bool ok() const { return ok_; }

  private:
    const int connections_;
    std::barrier<> gate_;
    std::vector<std::thread> threads_;
    const Send* send_ = nullptr;  // set between turns, read by the threads within one
    int count_ = 0;
    bool over_ = false;
    std::atomic<bool> ok_ = true;
};

// Seconds taken by each kind of request over the whole benchmark.
struct TurnSeconds {
    double plain = 0;
    double other = 0;
    double sealed = 0;
};

// Plain requests straight to the hub, another kind, then sealed ones, `count` of each on every
// connection per iteration; the sealed turn is the iteration's time.
TurnSeconds takeTurns(benchmark::State& state, int connections, int count, const Turns::Send& plain,
                      const Turns::Send& other, const Turns::Send& sealed) {
    Turns turns(connections);
    TurnSeconds seconds;
    for (auto _ : state) {
        seconds.plain += turns.run(count, plain);
        seconds.other += turns.run(count, other);
        const double sealedNow = turns.run(count, sealed);
        seconds.sealed += sealedNow;
        state.SetIterationTime(sealedNow);
    }
    if (!turns.ok()) state.SkipWithError("a request did not answer 200");
    return seconds;
}

// Sealed, plain and forwarded requests in turns, a batch of each per iteration, so that all
// see the same load on a shared machine. Forwarded requests go through a bare server whose
// handler passes them to the hub with the service's hub client: two hops and no sealing, the
// most that any sealed path through a second server can reach (`forwarded_of_plain`).
void BM_SealedVsPlain(benchmark::State& state) {
    auto& w = world();
    const auto session = w.phones[0].session();
    phone::HTTPClient lan(phone::BaseURL::parse(w.phones[0].urls[0]), soon());
    phone::HTTPClient hub(phone::BaseURL::parse(hubURL()), soon());
    phone::HTTPClient proxy(
        phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.proxyPort)), soon());
    constexpr int batch = 200;
    const auto seconds = takeTurns(
        state, 1, batch,
        [&](int) {
            return hub.send("GET", "/api/v1/status", plainHeaders, {}, soon()).status == 200;
        },
        [&](int) { return proxy.send("GET", "/api/v1/status", {}, {}, soon()).status == 200; },
        [&](int) { return sealedStatus(lan, session); });
    const double requests = static_cast<double>(state.iterations()) * batch;
    state.counters["sealed_per_s"] = requests / seconds.sealed;
    state.counters["plain_per_s"] = requests / seconds.plain;
    state.counters["forwarded_per_s"] = requests / seconds.other;
    state.counters["of_plain"] = seconds.plain / seconds.sealed;
    state.counters["forwarded_of_plain"] = seconds.plain / seconds.other;
    state.counters["of_forwarded"] = seconds.other / seconds.sealed;
}

// Sealed requests beside the same plain requests through nginx as a reverse proxy to the same
// hub, in turns, on `range(0)` connections at once: each sealed connection is a phone of its
// own, each nginx connection a plain client. `of_nginx` is the sealed rate as a fraction of
// nginx's; `nginx_of_plain` shows what the proxy's second hop costs against the hub alone.
void BM_SealedVsNginx(benchmark::State& state) {
    auto& w = world();
    const int connections = static_cast<int>(state.range(0));
    const int perConnection = connections == 1 ? 200 : 50;
    std::vector<E2ESession> sessions;
    std::vector<std::unique_ptr<phone::HTTPClient>> lan, viaNginx, direct;
    for (int c = 0; c < connections; ++c) {
        sessions.push_back(w.phones[static_cast<std::size_t>(c)].session());
        lan.push_back(std::make_unique<phone::HTTPClient>(
            phone::BaseURL::parse(w.phones[static_cast<std::size_t>(c)].urls[0]), soon()));
        viaNginx.push_back(std::make_unique<phone::HTTPClient>(
            phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.nginx->port)), soon()));
        direct.push_back(
            std::make_unique<phone::HTTPClient>(phone::BaseURL::parse(hubURL()), soon()));
    }
    const auto seconds = takeTurns(
        state, connections, perConnection,
        [&](int c) {
            return direct[c]->send("GET", "/api/v1/status", plainHeaders, {}, soon()).status == 200;
        },
        [&](int c) {
            return viaNginx[c]->send("GET", "/api/v1/status", plainHeaders, {}, soon()).status ==
                   200;
        },
        [&](int c) { return sealedStatus(*lan[c], sessions[c]); });
    const double requests = static_cast<double>(state.iterations()) * connections * perConnection;
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["sealed_per_s"] = requests / seconds.sealed;
    state.counters["nginx_per_s"] = requests / seconds.other;
    state.counters["plain_per_s"] = requests / seconds.plain;
    state.counters["of_nginx"] = seconds.other / seconds.sealed;
    state.counters["nginx_of_plain"] = seconds.plain / seconds.other;
}

// ---- Large replies ---------------------------------------------------------------------------

constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t largeReply = 46 * MiB;

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A sealed request for a blob of `bytes` on a connection of its own, as a phone would send it,
// which then says when the server closes it. A small receive buffer set before connecting keeps
// what is not read with the server.
struct LargeFetch {
    int fd = -1;
    Clock::time_point sent;

    LargeFetch(std::uint16_t port, const E2ESession& session, std::size_t bytes, bool smallBuffer) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (smallBuffer) {
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
        const auto request =
            phone::makeRequest("GET", "/api/v1/blob?bytes=" + std::to_string(bytes));
        const Bytes envelope = session.sealRequest(request).json();
        std::string head =
            "POST /e2e HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(envelope.size()) + "\r\n\r\n";
        head.append(envelope.begin(), envelope.end());
        sent = Clock::now();
        if (!writeAll(fd, head.data(), head.size())) throw std::runtime_error("send");
    }
    ~LargeFetch() { ::close(fd); }
    LargeFetch(const LargeFetch&) = delete;
    LargeFetch& operator=(const LargeFetch&) = delete;

    // Reads to the end; answers the seconds to the first byte, and whether the reply was a 200
    // of at least `least` bytes.
    std::pair<double, bool> readAll(std::size_t least) const {
        std::vector<char> buffer(1 << 20);
        std::optional<double> first;
        std::size_t total = 0;
        std::string start;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!first) first = std::chrono::duration<double>(Clock::now() - sent).count();
            if (start.size() < 16)
                start.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 16));
            total += static_cast<std::size_t>(n);
        }
        return {first.value_or(0), start.rfind("HTTP/1.1 200", 0) == 0 && total >= least};
    }
};

std::uint16_t lanPort() {
    return static_cast<std::uint16_t>(
        std::stoi(world().phones[0].urls[0].substr(world().phones[0].urls[0].rfind(':') + 1)));
}

// Four 46 MiB replies of one phone asked at once and read as they come: the seconds to the
// first byte of the one that waits longest for it, until all four are read, and how many were
// no whole 200 (`failed`).
void BM_LargeReplyFirstByte(benchmark::State& state) {
    const auto session = world().phones[0].session();
    constexpr int asked = 4;
    double firstSum = 0;
    double allSum = 0;
    int failed = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<LargeFetch>> fetches;
        const auto start = Clock::now();
        for (int i = 0; i < asked; ++i)
            fetches.push_back(std::make_unique<LargeFetch>(lanPort(), session, largeReply, false));
        std::vector<std::future<std::pair<double, bool>>> reads;
        for (const auto& fetch : fetches)
            reads.push_back(std::async(std::launch::async, [&fetch] {
                // A sealed 46 MiB blob is about 82 MiB.
                return fetch->readAll(largeReply * 4 / 3);
            }));
        double last = 0;
        for (auto& read : reads) {
            const auto [first, whole] = read.get();
            if (!whole) ++failed;
            last = std::max(last, first);
        }
        const double all = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(all);
        firstSum += last;
        allSum += all;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["first_byte_s"] = firstSum / n;
    state.counters["all_s"] = allSum / n;
    state.counters["failed"] = failed;
}

// Two 46 MiB replies held for phones that read nothing of them: what the process and the reply
// budget hold more per reply, once both are sealed and waiting to be written.
void BM_LargeReplyMemory(benchmark::State& state) {
    auto& w = world();
    const auto session = w.phones[1].session();
    const ReplyBudget& budget = w.service->replyBudget();
    constexpr int held = 2;
    double resident = 0;
    double counted = 0;
    for (auto _ : state) {
        const long before = residentBytes();
        std::vector<std::unique_ptr<LargeFetch>> fetches;
        for (int i = 0; i < held; ++i)
            fetches.push_back(std::make_unique<LargeFetch>(lanPort(), session, largeReply, true));
        // Settled once what the budget counts stays the same for a while.
        std::size_t last = 0;
        int still = 0;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (still < 10 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::size_t now = budget.used();
            still = now != 0 && now == last ? still + 1 : 0;
            last = now;
        }
        resident += static_cast<double>(residentBytes() - before) / held / MiB;
        counted += static_cast<double>(last) / held / MiB;
        state.SetIterationTime(1);
        fetches.clear();
        const auto freed = Clock::now() + std::chrono::seconds(60);
        while (budget.used() != 0 && Clock::now() < freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["resident_MiB"] = resident / n;
    state.counters["counted_MiB"] = counted / n;
}

// One open stream for a stream benchmark: the phone's reading end.
struct OpenStream {
    E2ESession session;
    std::unique_ptr<phone::HTTPClient> client;
};

std::optional<OpenStream> openStream(benchmark::State& state) {
    auto& w = world();
    OpenStream open{w.phones[0].session(), std::make_unique<phone::HTTPClient>(
                                               phone::BaseURL::parse(w.phones[0].urls[0]), soon())};
    const auto request = phone::makeRequest("GET", "/api/v1/stream");
    const auto head = open.client->openStream("POST", "/e2e/stream", {},
                                              open.session.sealRequest(request).json(), soon());
    if (head.status != 200) {
        state.SkipWithError("the stream was refused");
        return std::nullopt;
    }
    // The hub says when the service's request for its stream has come.
    if (w.hubProcess.readLine(std::chrono::seconds(30)) != std::optional<std::string>("S")) {
        state.SkipWithError("the hub's stream never opened");
        return std::nullopt;
    }
    return open;
}

Bytes sseEvent(Clock::time_point written, std::size_t padding) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    return toBytes("event: tick\ndata: " + std::to_string(ns) + " " + std::string(padding, 'x') +
                   "\n\n");
}

double microsSince(const E2EStreamEvent& event) {
    const auto ns = std::stoll(event.data.value_or("0"));
    const auto written = Clock::time_point(std::chrono::nanoseconds(ns));
    return std::chrono::duration<double, std::micro>(Clock::now() - written).count();
}

// Events per second through one stream: the hub writes while fewer than 32 events are on
// their way (the service cuts a stream off at 64 unread lines, so an unpaced writer would
// measure the cut-off, not the flow). The benchmark tops the window up once 8 events have
// arrived, and the hub writes each event on its own.
void BM_StreamEvents(benchmark::State& state) {
    auto open = openStream(state);
    if (!open) return;
    auto& w = world();
    const auto padding = static_cast<std::size_t>(state.range(0));
    constexpr int window = 32;
    constexpr int topUp = 8;
    int inFlight = 0;
    std::vector<double> micros;
    std::vector<Bytes> events;
    for (auto _ : state) {
        if (inFlight <= window - topUp) {
            events.clear();
            for (; inFlight < window; ++inFlight)
                events.push_back(sseEvent(Clock::now(), padding));
            w.eventsToHub(events);
        }
        const auto line = open->client->readLine(soon());
        if (!line) {
            state.SkipWithError("the stream ended");
            break;
        }
        const auto event = open->session.openStreamLine(toBytes(*line));
        micros.push_back(microsSince(event));
        --inFlight;
    }
    if (!w.finishHubStream()) state.SkipWithError("the hub's stream did not end");
    reportLatencies(state, micros);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The latency from the benchmark's event to the phone's opened event, one event at a time: the
// way to the hub's process, the hub's write, the service and the phone.
void BM_StreamEventLatency(benchmark::State& state) {
    auto open = openStream(state);
    if (!open) return;
    auto& w = world();
    std::vector<double> micros;
    for (auto _ : state) {
        w.eventsToHub({sseEvent(Clock::now(), 0)});
        const auto line = open->client->readLine(soon());
        if (!line) {
            state.SkipWithError("the stream ended");
            break;
        }
        micros.push_back(microsSince(open->session.openStreamLine(toBytes(*line))));
    }
    if (!w.finishHubStream()) state.SkipWithError("the hub's stream did not end");
    reportLatencies(state, micros);
}

}  // namespace

int main(int argc, char** argv) {
    // The hub's process: `--hub THREADS`.
    if (argc >= 2 && std::string(argv[1]) == "--hub")
        return runHub(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const auto nginx = onPath("nginx");
    // The hub's loop threads (the hub program itself is one Python process), and the loops of
    // one thread for the connections of the service's servers (two, as in the application).
    auto threadsFrom = [](const char* name, int otherwise, int least) {
        const char* value = ::getenv(name);
        return value ? std::max(least, std::atoi(value)) : otherwise;
    };
    World instance(std::filesystem::read_symlink("/proc/self/exe").string(),
                   threadsFrom("BENCH_HUB_THREADS", 1, 1), threadsFrom("BENCH_LOOP_THREADS", 2, 0),
                   nginx);
    theWorld = &instance;

    benchmark::RegisterBenchmark("BM_PlainToHub", BM_PlainToHub)->UseRealTime();
    benchmark::RegisterBenchmark("BM_PlainToHubNewConnection", BM_PlainToHubNewConnection)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_ForwardedToHub", BM_ForwardedToHub)->UseRealTime();
    benchmark::RegisterBenchmark("BM_SealedThroughLAN", BM_SealedThroughLAN)->UseRealTime();
    benchmark::RegisterBenchmark("BM_SealedVsPlain", BM_SealedVsPlain)->UseManualTime()->MinTime(2);
    if (instance.nginx) {
        benchmark::RegisterBenchmark("BM_SealedVsNginx", BM_SealedVsNginx)
            ->Arg(1)
            ->Arg(phoneCount)
            ->UseManualTime()
            ->MinTime(2);
    } else {
        std::cerr << "note: no nginx on the PATH (apt install nginx-light): BM_SealedVsNginx, "
                     "the of_nginx rows, is left out\n";
    }
    benchmark::RegisterBenchmark("BM_StreamEvents", BM_StreamEvents)
        ->Arg(0)
        ->Arg(1024)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_StreamEventLatency", BM_StreamEventLatency)->UseRealTime();
    benchmark::RegisterBenchmark("BM_LargeReplyFirstByte", BM_LargeReplyFirstByte)
        ->UseManualTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_LargeReplyMemory", BM_LargeReplyMemory)
        ->UseManualTime()
        ->Iterations(3);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theWorld = nullptr;
    return 0;
}
