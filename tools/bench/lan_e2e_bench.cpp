// The LAN API end to end on loopback: sealed "/e2e" requests through the LAN server and the
// end-to-end service to a hub, beside plain requests sent straight to the same hub; and sealed
// events through one "/e2e/stream". The hub is a minimal one on our own HTTP server in this
// process, so that the hub program's speed does not hide ours. The phone side is the phone
// tool's client (one keep-alive connection, sealing and opening in the benchmark's thread).
// Figures: items_per_second (for the streams also events_per_s), and median_us (the median of
// the single latencies); BM_SealedVsPlain gives both rates taken in turns and `of_plain`, the
// sealed rate as a fraction of the plain one, and the same for requests forwarded without
// sealing.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "e2e/replay_guard.hpp"
#include "kit/api/byte_stream.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/http_server.hpp"
#include "kit/api/hub_http_upstream.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/secret_store.hpp"
#include "tools/phone/phone.hpp"

namespace asio = boost::asio;
using namespace veltrimora;
using Clock = std::chrono::steady_clock;

namespace {

const std::string statusBody = R"({"edition":"public","label":"bench","ok":true,"pid":1})";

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

// Everything on one loop with two threads: the minimal hub, the hub client, the service and
// the LAN server, as in the application.
struct World {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;

    std::mutex streamLock;
    std::optional<ByteStream::Writer> hubStream;  // the hub's side of the open event stream

    std::filesystem::path folder;
    MemorySecretStore secrets;
    HubIdentity identity = HubIdentity::loadOrCreate(secrets);
    std::unique_ptr<HTTPServer> hub;
    std::uint16_t hubPort = 0;
    std::shared_ptr<E2EService> service;
    std::unique_ptr<HTTPServer> lan;
    std::unique_ptr<HTTPServer> proxy;  // plain requests forwarded by the hub client, no sealing
    std::uint16_t proxyPort = 0;
    phone::PhoneState phoneState;

    World() {
        char pattern[] = "/tmp/veltrimora-bench-XXXXXX";
        folder = mkdtemp(pattern);
        hub = std::make_unique<HTTPServer>(
            io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPLimits{},
            std::chrono::seconds(30), 64, std::nullopt,
            [this](HTTPRequest request) -> asio::awaitable<HTTPReply> {
                if (request.path() == "/api/v1/stream") {
                    auto [writer, reader] = ByteStream::make(100000);
                    {
                        std::lock_guard hold(streamLock);
                        hubStream = writer;
                    }
                    co_return HTTPStreamReply{
                        200, {{"Content-Type", "text/event-stream"}}, true, reader, [writer] {
                            writer.finish();
                        }};
                }
                co_return HTTPResponse{
                    200, {{"Content-Type", "application/json"}}, toBytes(statusBody)};
            });
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
        hubPort = startServer(*hub);

        const std::string hubBase = "http://127.0.0.1:" + std::to_string(hubPort);
        auto upstream = std::make_shared<HubHTTPUpstream>(
            io.get_executor(), [hubBase] { return hubBase; },
            [] { return std::optional<std::string>("bench-token"); },
            HubHTTPUpstream::Options::withTimeout(120));
        auto devices = std::make_shared<PairedDeviceStore>(folder / "devices.json");
        auto codes = std::make_shared<PairingCodeBox>(PairingCodeBox::Seconds(600), 5,
                                                      PairingCodeBox::randomCode);
        auto replay = std::make_shared<ReplayGuard>(300, 600, 200000);
        service = std::make_shared<E2EService>(identity, devices, codes, upstream,
                                               E2EService::Options{"bench", 15, 64}, replay);
        lan = std::make_unique<HTTPServer>(
            io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPLimits{16384, 33554432},
            std::chrono::seconds(30), 64, std::nullopt,
            [service = service](HTTPRequest request) -> asio::awaitable<HTTPReply> {
                co_return co_await service->handle(std::move(request));
            });
        const auto lanPort = startServer(*lan);
        proxy = std::make_unique<HTTPServer>(
            io.get_executor(), 0, HTTPServer::Bind::loopback, HTTPLimits{},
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
        proxyPort = startServer(*proxy);

        // A phone paired beforehand: the pairing itself is not measured.
        phoneState.deviceKey = PrivateKey::generate();
        phoneState.hubPublicKey = identity.publicKeyRaw();
        phoneState.urls = {"http://127.0.0.1:" + std::to_string(lanPort)};
        devices->add(PairedDevice{phoneState.deviceKey.publicKey().base64url(),
                                  phoneState.devId(),
                                  "bench phone",
                                  0,
                                  {},
                                  {},
                                  {}});
    }

    ~World() {
        proxy->stop();
        lan->stop();
        hub->stop();
        work.reset();
        io.stop();
        for (auto& thread : threads)
            thread.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::optional<ByteStream::Writer> currentHubStream() {
        std::lock_guard hold(streamLock);
        return hubStream;
    }
};

World& world() {
    static World instance;
    return instance;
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

// A plain request straight to the hub on a keep-alive connection.
void BM_PlainToHub(benchmark::State& state) {
    auto& w = world();
    phone::HTTPClient client(phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.hubPort)),
                             soon());
    const phone::Headers headers = {{"Authorization", "Bearer bench-token"}};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto reply = client.send("GET", "/api/v1/status", headers, {}, soon());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply.status != 200) state.SkipWithError("the hub did not answer 200");
    }
    reportLatencies(state, micros);
}

// The same request sealed, through the LAN server and the service (whose hub client keeps its
// connection to the hub between requests).
void BM_SealedThroughLAN(benchmark::State& state) {
    auto& w = world();
    const auto session = w.phoneState.session();
    phone::HTTPClient client(phone::BaseURL::parse(w.phoneState.urls[0]), soon());
    const phone::Headers headers = {{"Content-Type", "application/json"}};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto request = phone::makeRequest("GET", "/api/v1/status");
        const auto reply =
            client.send("POST", "/e2e", headers, session.sealRequest(request).json(), soon());
        const auto opened = session.openResponse(E2EEnvelope::decode(reply.body), request.id);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (opened.status != 200) state.SkipWithError("the sealed reply is not 200");
    }
    reportLatencies(state, micros);
}

// A plain request straight to the hub on a new connection each time: what the service's hop to
// the hub would cost without a kept connection.
void BM_PlainToHubNewConnection(benchmark::State& state) {
    auto& w = world();
    const auto url = phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.hubPort));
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

// Sealed, plain and forwarded requests in turns, a batch of each per iteration, so that all
// see the same load on a shared machine. Forwarded requests go through a bare server whose
// handler passes them to the hub with the service's hub client: two hops and no sealing, the
// most that any sealed path through a second server can reach (`forwarded_of_plain`).
void BM_SealedVsPlain(benchmark::State& state) {
    auto& w = world();
    const auto session = w.phoneState.session();
    phone::HTTPClient lan(phone::BaseURL::parse(w.phoneState.urls[0]), soon());
    phone::HTTPClient hub(phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.hubPort)),
                          soon());
    phone::HTTPClient proxy(
        phone::BaseURL::parse("http://127.0.0.1:" + std::to_string(w.proxyPort)), soon());
    const phone::Headers sealedHeaders = {{"Content-Type", "application/json"}};
    const phone::Headers plainHeaders = {{"Authorization", "Bearer bench-token"}};
    constexpr int batch = 200;
    double sealedSeconds = 0;
    double plainSeconds = 0;
    double forwardedSeconds = 0;
    auto timed = [](auto&& work) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i)
            work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        plainSeconds += timed([&] {
            if (hub.send("GET", "/api/v1/status", plainHeaders, {}, soon()).status != 200)
                state.SkipWithError("the hub did not answer 200");
        });
        forwardedSeconds += timed([&] {
            if (proxy.send("GET", "/api/v1/status", {}, {}, soon()).status != 200)
                state.SkipWithError("the forwarded request did not answer 200");
        });
        const double sealed = timed([&] {
            const auto request = phone::makeRequest("GET", "/api/v1/status");
            const auto reply = lan.send("POST", "/e2e", sealedHeaders,
                                        session.sealRequest(request).json(), soon());
            if (session.openResponse(E2EEnvelope::decode(reply.body), request.id).status != 200)
                state.SkipWithError("the sealed reply is not 200");
        });
        sealedSeconds += sealed;
        state.SetIterationTime(sealed);
    }
    const double requests = static_cast<double>(state.iterations()) * batch;
    state.counters["sealed_per_s"] = requests / sealedSeconds;
    state.counters["plain_per_s"] = requests / plainSeconds;
    state.counters["forwarded_per_s"] = requests / forwardedSeconds;
    state.counters["of_plain"] = plainSeconds / sealedSeconds;
    state.counters["forwarded_of_plain"] = plainSeconds / forwardedSeconds;
    state.counters["of_forwarded"] = forwardedSeconds / sealedSeconds;
}

// One open stream for a stream benchmark: the phone's reading end and the hub's writing end.
struct OpenStream {
    E2ESession session;
    std::unique_ptr<phone::HTTPClient> client;
    ByteStream::Writer hub;
};

std::optional<OpenStream> openStream(benchmark::State& state) {
    auto& w = world();
    {
        std::lock_guard hold(w.streamLock);
        w.hubStream.reset();
    }
    OpenStream open{
        w.phoneState.session(),
        std::make_unique<phone::HTTPClient>(phone::BaseURL::parse(w.phoneState.urls[0]), soon()),
        ByteStream::make(1).first};
    const auto request = phone::makeRequest("GET", "/api/v1/stream");
    const auto head = open.client->openStream("POST", "/e2e/stream", {},
                                              open.session.sealRequest(request).json(), soon());
    if (head.status != 200) {
        state.SkipWithError("the stream was refused");
        return std::nullopt;
    }
    const auto until = soon();
    while (!w.currentHubStream() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!w.currentHubStream()) {
        state.SkipWithError("the hub's stream never opened");
        return std::nullopt;
    }
    open.hub = *w.currentHubStream();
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
// measure the cut-off, not the flow).
void BM_StreamEvents(benchmark::State& state) {
    auto open = openStream(state);
    if (!open) return;
    const auto padding = static_cast<std::size_t>(state.range(0));
    constexpr int window = 32;
    int inFlight = 0;
    std::vector<double> micros;
    for (auto _ : state) {
        while (inFlight < window) {
            open->hub.yield(sseEvent(Clock::now(), padding));
            ++inFlight;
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
    open->hub.finish();
    reportLatencies(state, micros);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The latency from the hub's write to the phone's opened event, one event at a time.
void BM_StreamEventLatency(benchmark::State& state) {
    auto open = openStream(state);
    if (!open) return;
    std::vector<double> micros;
    for (auto _ : state) {
        open->hub.yield(sseEvent(Clock::now(), 0));
        const auto line = open->client->readLine(soon());
        if (!line) {
            state.SkipWithError("the stream ended");
            break;
        }
        micros.push_back(microsSince(open->session.openStreamLine(toBytes(*line))));
    }
    open->hub.finish();
    reportLatencies(state, micros);
}

BENCHMARK(BM_PlainToHub)->UseRealTime();
BENCHMARK(BM_PlainToHubNewConnection)->UseRealTime();
BENCHMARK(BM_ForwardedToHub)->UseRealTime();
BENCHMARK(BM_SealedThroughLAN)->UseRealTime();
BENCHMARK(BM_SealedVsPlain)->UseManualTime()->MinTime(2);
BENCHMARK(BM_StreamEvents)->Arg(0)->Arg(1024)->UseRealTime();
BENCHMARK(BM_StreamEventLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
