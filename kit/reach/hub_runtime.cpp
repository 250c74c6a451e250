#include "kit/reach/hub_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "e2e/replay_guard.hpp"
#include "kit/api/hub_http_upstream.hpp"
#include "kit/api/hub_key_store.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/push_service.hpp"
#include "kit/http/thread_loops.hpp"
#include "kit/hub/hub_config_file.hpp"
#include "kit/reach/listener_keeper.hpp"
#include "kit/reach/relay_settings.hpp"
#include "kit/support/user_settings.hpp"

extern char** environ;

namespace veltrimora {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every fixed value of the hub side.
constexpr std::uint16_t lanPort = LocalAddresses::defaultPort;  // 47900
constexpr std::uint16_t pushPort = PushService::defaultPort;    // 47901
constexpr auto idleTimeout = 30s;
constexpr std::size_t lanConnections = 64;
constexpr std::size_t pushConnections = 16;
// The LAN server's limits, each with what it gives way to.
// - Slots: 64, plus 16 places for newcomers whose first request head has not come yet. An
//   unproven address holds a quarter of the slots at most, and a quarter is kept for paired
//   phones: the addresses that one phone proved with a sealed request (an IPv4 or IPv6 address
//   exactly, with its scope; never a prefix) share that phone's quarter, for ten minutes after
//   its last sealed request, while it keeps a sealed stream open, and until it is removed. When
//   the slots are taken, a newcomer's request takes the slot of the one that moved least lately
//   (a head, a refusal, a body slower than 64 KiB a second over the last two seconds, a reply
//   that the peer took nothing of for two seconds); a request being handled, a body at a real
//   rate and a body of the newcomer's own address or phone that is still moving are kept. An
//   unproven newcomer never takes a paired phone's place.
// - Newcomers' places: no body and no answer takes them. When they are full, a newcomer takes
//   the oldest place of the address that holds the most (unproven ones first), so an attacker
//   opening connections without end only pushes out its own. A first request that finds no slot
//   and came whole with its head (or with a body of 64 KiB at most, a pairing or a status
//   request) is answered from its place, and its connection ends after the reply; a larger body
//   is answered 503 with Retry-After, as is a connection that finds no place at all.
// - Bodies being received take 256 MiB at most in all, each its announced length from its head
//   on: half is kept for paired phones, and one unproven address may take the other half, so
//   that a phone's first request after a while may still be four of the largest bodies at once.
//   A body finding no room is answered 503 with Retry-After before any of it is read.
// - A head has 10 seconds, a silent body or a reply the peer takes nothing of 30 seconds (the
//   idle time); a phone gone from the network is found after a minute of silence. A cut
//   connection ends at once, so the server holds 80 connections and a few being cut at most, and
//   never more descriptors or memory than those and the bodies' room.
// What this withstands: up to 14 attacking addresses, IPv4 or IPv6, whatever they send or leave
// unread, leave every newcomer's first request a place (one of them always holds two of the 16
// places, more than the newcomer's one, so the newcomer is never the one to give way), and paired
// phones keep their quarter of the slots and half of the room. With more addresses than that,
// a newcomer that is not proven lately may be pushed out before its request comes (it tries
// again); memory, descriptors and the proven phones' service stay as bounded as above.
constexpr HTTPServerLimits lanLimits{.request = {.maxHeaderBytes = 16384, .maxBodyBytes = 33554432},
                                     .minBodyRate = 65536,
                                     .bodyBudget = 268435456,
                                     .addressBodyBudget = 134217728,
                                     .provenBodyBudget = 134217728,
                                     .connectionsPerAddress = lanConnections / 4,
                                     .provenConnections = lanConnections / 4,
                                     .freshConnections = lanConnections / 4,
                                     .freshBody = 65536,
                                     .provenFor = 600s,
                                     .retryAfter = 2s,
                                     .rateWindow = 2s,
                                     .headTimeout = 10s,
                                     .keepAliveIdle = 30s,
                                     .keepAliveInterval = 10s,
                                     .keepAliveCount = 3};
// The push server's clients are this machine's: the same rules for its smaller bodies.
constexpr HTTPServerLimits pushLimits = [] {
    HTTPServerLimits limits = lanLimits;
    limits.request.maxBodyBytes = PushService::maxRequestBytes;
    return limits;
}();
constexpr ListenerKeeper::Seconds keeperBackoffBase{2};
constexpr ListenerKeeper::Seconds keeperMaxBackoff{60};
constexpr double replayWindow = 300;
constexpr double replayMemory = 600;
// About 333 requests a second over the memory; past that the busiest phone gives up its oldest
// pairs, which shortens only its own window. The memory is twice the window, so a device's
// floor no longer matters by the time its last pair ages out.
constexpr std::size_t replayCapacity = 200000;
// The pairing requests' own guard, with the same window and memory.
constexpr std::size_t pairingReplayCapacity = 10000;
constexpr PairingCodeBox::Seconds codeLifetime{600};
constexpr int codeFailures = 5;
constexpr double streamPingInterval = 15;
constexpr std::size_t streamBacklog = 64;
// The replies to phones hold 512 MiB at most in all, one phone half of it.
constexpr std::size_t replyBudget = 536870912;
constexpr std::size_t replyShare = 268435456;
// Each live stream holds a connection to the hub, and a LAN one the phone's as well: with the
// LAN server's 64 connections, the relay's requests and the rest, the process stays well below
// the usual 1024 descriptors even where the hard limit cannot be raised.
constexpr std::size_t streamsPerDevice = 8;
constexpr std::size_t streamsInAll = 256;
constexpr double upstreamTimeout = 120;

// Parameters are copied into the coroutine frame, so the request task keeps the service alive
// even when the server and its handler go first.
asio::awaitable<HTTPReply> serveE2E(std::shared_ptr<E2EService> service, HTTPRequest request) {
    co_return co_await service->handle(std::move(request));
}

asio::awaitable<HTTPReply> servePush(std::shared_ptr<PushService> push, HTTPRequest request) {
    co_return co_await push->handle(std::move(request));
}

std::uint16_t startAndWait(HTTPServer& server, bool stopping) {
    // After the loop has ended, a start would never be answered.
    if (stopping) {
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "the hub runtime is stopped");
    }
    std::promise<std::uint16_t> started;
    server.start([&started](std::exception_ptr error, std::uint16_t port) {
        if (error)
            started.set_exception(error);
        else
            started.set_value(port);
    });
    return started.get_future().get();
}

}  // namespace

// The loop of the servers, the hub client and the relay client. Its threads idle until there is
// work and end in stop(): first they may finish what the stopped services left queued (closing
// handshakes, failing hub calls), then the loop is stopped outright.
struct HubRuntime::Loop {
    static constexpr int threadCount = 2;
    static constexpr std::size_t connectionLoopCount = 2;
    // How long stop() lets queued work finish before it stops the loop outright.
    static constexpr auto drainLimit = 5s;

    Loop() : connections(connectionLoopCount), work(io.get_executor()) {
        for (int i = 0; i < threadCount; ++i) {
            threads.emplace_back([this] {
                io.run();
                std::lock_guard guard(lock);
                ++finished;
                changed.notify_all();
            });
        }
    }

    ~Loop() { stop(); }

    asio::any_io_executor executor() { return io.get_executor(); }

    void stop() {
        const auto until = std::chrono::steady_clock::now() + drainLimit;
        work.reset();
        // The main loop drains meanwhile: both within the one limit.
        connections.stop(drainLimit);
        const auto self = std::this_thread::get_id();
        const bool onLoop =
            std::any_of(threads.begin(), threads.end(),
                        [self](const std::thread& t) { return t.get_id() == self; });
        {
            std::unique_lock guard(lock);
            const int others = static_cast<int>(threads.size()) - (onLoop ? 1 : 0);
            changed.wait_until(guard, until, [&] { return finished >= others; });
        }
        io.stop();
        for (std::thread& thread : threads) {
            if (!thread.joinable()) continue;
            // A stop from the loop's own thread cannot wait for that thread.
            if (thread.get_id() == self)
                thread.detach();
            else
                thread.join();
        }
    }

    // Declared first, so destroyed last: work left in the main loop may hold sockets of these.
    ThreadLoops connections;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable changed;
    int finished = 0;
};

struct HubRuntime::Graph {
    HubIdentity identity;
    std::shared_ptr<PairedDeviceStore> devices;
    std::shared_ptr<PairingCodeBox> codes;
    std::shared_ptr<E2EService> service;
    std::shared_ptr<HTTPServer> server;
    std::uint16_t port;
    std::shared_ptr<RelayClient> relay;
    std::string relayURL;
    std::shared_ptr<PushService> push;
    std::shared_ptr<HTTPServer> pushServer;
    std::shared_ptr<HubProcess> hubProcess;
    std::shared_ptr<ListenerKeeper> lanKeeper;
    std::shared_ptr<ListenerKeeper> pushKeeper;
    std::optional<fs::path> keyFile;
    bool keyringInSession;
    std::shared_ptr<HubUpstream> upstream;
};

HubRuntime::HubRuntime(std::shared_ptr<Loop> loop, Graph graph)
    : loop_(std::move(loop)),
      identity(std::move(graph.identity)),
      devices(std::move(graph.devices)),
      codes(std::move(graph.codes)),
      service(std::move(graph.service)),
      server(std::move(graph.server)),
      port(graph.port),
      relay(std::move(graph.relay)),
      relayURL(std::move(graph.relayURL)),
      push(std::move(graph.push)),
      pushServer(std::move(graph.pushServer)),
      hubProcess(std::move(graph.hubProcess)),
      lanKeeper(std::move(graph.lanKeeper)),
      pushKeeper(std::move(graph.pushKeeper)),
      keyFile(std::move(graph.keyFile)),
      keyringInSession(graph.keyringInSession),
      upstream_(std::move(graph.upstream)) {}

HubRuntime::~HubRuntime() {
    stop();
}

fs::path HubRuntime::keyFilePath() {
    return PairedDeviceStore::defaultFileURL().parent_path() / HubKeyStore::fileName;
}

std::shared_ptr<HubRuntime> HubRuntime::make(const ApplicationBundle& bundle, bool mayAsk,
                                             std::shared_ptr<PairedDeviceStore> devices) {
    HubKeyStore store(
        HubKeyStore::Options{keyFilePath(), keychainService, keychainAccount, {}, {}, mayAsk});
    return make(bundle, store, std::move(devices));
}

std::shared_ptr<HubRuntime> HubRuntime::make(const ApplicationBundle& bundle, SecretStore& keychain,
                                             std::shared_ptr<PairedDeviceStore> devices) {
    // The key first: when it cannot be had, nothing else is built or read.
    auto* chosen = dynamic_cast<HubKeyStore*>(&keychain);
    HubIdentity identity =
        chosen ? chosen->loadOrCreateIdentity() : HubIdentity::loadOrCreate(keychain);
    std::optional<fs::path> keyFile;
    bool keyringInSession = false;
    if (chosen) {
        keyFile = chosen->keyFile();
        keyringInSession = chosen->keyringInSession();
    }
    auto config =
        std::make_shared<HubConfigFile>(HubConfigFile::defaultDirectory() / "config.json");
    const std::string label = computerName();
    std::optional<fs::path> script = bundle.resource(hubScriptName);
    auto hubProcess = std::make_shared<HubProcess>(
        hubProcessOptions(std::move(script), config, label, processEnvironment()));
    if (!devices)
        devices = std::make_shared<PairedDeviceStore>(PairedDeviceStore::defaultFileURL());
    auto loop = std::make_shared<Loop>();
    std::shared_ptr<HubUpstream> upstream =
        hubHTTPUpstream(config)(loop->executor(), loop->connections.executors());
    BonjourService bonjour{label, std::string(LocalAddresses::bonjourType), std::nullopt};
    const UserSettings userDefaults;
    RelayClient::Options relay = relayOptions(RelaySettings::resolvedURL(userDefaults));
    auto codes = makeCodeBox();

    Parts parts{
        .identity = std::move(identity),
        .devices = std::move(devices),
        .upstream = {},
        .codes = std::move(codes),
        .port = lanPort,
        .bind = HTTPServer::Bind::any,
        .hubName = label,
        .serviceOptions =
            E2EService::Options{label, streamPingInterval, streamBacklog, pairingReplayCapacity,
                                streamsPerDevice, streamsInAll, replyBudget, replyShare},
        .relayOptions = std::move(relay),
        .pushPort = pushPort,
        .hubProcess = std::move(hubProcess),
        .bonjour = std::move(bonjour),
        .advertiser = nullptr,
        .keyFile = std::move(keyFile),
        .keyringInSession = keyringInSession,
    };
    return assemble(std::move(loop), std::move(parts), std::move(upstream));
}

std::shared_ptr<HubRuntime> HubRuntime::init(Parts parts) {
    if (!parts.devices || !parts.codes || !parts.upstream)
        throw std::invalid_argument(
            "HubRuntime::init needs a device store, a code box and a hub client");
    auto loop = std::make_shared<Loop>();
    std::shared_ptr<HubUpstream> upstream =
        parts.upstream(loop->executor(), loop->connections.executors());
    return assemble(std::move(loop), std::move(parts), std::move(upstream));
}

std::shared_ptr<HubRuntime> HubRuntime::assemble(std::shared_ptr<Loop> loop, Parts parts,
                                                 std::shared_ptr<HubUpstream> upstream) {
    Graph graph{std::move(parts.identity),
                std::move(parts.devices),
                std::move(parts.codes),
                nullptr,
                nullptr,
                parts.port,
                nullptr,
                parts.relayOptions ? parts.relayOptions->url : RelaySettings::defaultURL(),
                nullptr,
                nullptr,
                std::move(parts.hubProcess),
                nullptr,
                nullptr,
                std::move(parts.keyFile),
                parts.keyringInSession,
                upstream};

    auto replay = std::make_shared<ReplayGuard>(replayWindow, replayMemory, replayCapacity);
    graph.service = std::make_shared<E2EService>(
        graph.identity, graph.devices, graph.codes, upstream,
        parts.serviceOptions.value_or(E2EService::Options{
            parts.hubName, streamPingInterval, streamBacklog, pairingReplayCapacity,
            streamsPerDevice, streamsInAll, replyBudget, replyShare}),
        std::move(replay));

    graph.server = std::make_shared<HTTPServer>(
        loop->executor(), parts.port, parts.bind, parts.lanLimits.value_or(lanLimits),
        parts.lanIdleTimeout.value_or(idleTimeout), lanConnections, std::move(parts.bonjour),
        [service = graph.service](HTTPRequest request) {
            return serveE2E(service, std::move(request));
        },
        std::move(parts.advertiser));
    graph.server->setConnectionLoops(loop->connections.executors());

    if (parts.relayOptions) {
        graph.relay = std::make_shared<RelayClient>(
            graph.identity, graph.service, std::move(*parts.relayOptions), loop->executor());
    }

    graph.push = std::make_shared<PushService>(
        graph.devices,
        [weak = std::weak_ptr<E2EService>(graph.service)](
            const std::string& devId) -> std::optional<E2ESession> {
            if (auto service = weak.lock()) return service->session(devId);
            return std::nullopt;
        },
        graph.relay);

    if (graph.relay) {
        graph.relay->setOnPushed(
            [weak = std::weak_ptr<PushService>(graph.push)](const RelayPushed& report) {
                if (auto push = weak.lock()) push->handlePushed(report);
            });
    }

    if (parts.pushPort) {
        graph.pushServer = std::make_shared<HTTPServer>(
            loop->executor(), *parts.pushPort, HTTPServer::Bind::loopback, pushLimits, idleTimeout,
            pushConnections, std::nullopt, [push = graph.push](HTTPRequest request) {
                return servePush(push, std::move(request));
            });
    }

    graph.lanKeeper =
        std::make_shared<ListenerKeeper>(graph.server, keeperBackoffBase, keeperMaxBackoff);
    if (graph.pushServer) {
        graph.pushKeeper =
            std::make_shared<ListenerKeeper>(graph.pushServer, keeperBackoffBase, keeperMaxBackoff);
    }
    return std::shared_ptr<HubRuntime>(new HubRuntime(std::move(loop), std::move(graph)));
}

void HubRuntime::stop() {
    stopping_ = true;
    std::call_once(stopped_, [this] {
        lanKeeper->stop();
        if (pushKeeper) pushKeeper->stop();
        // A keeper's stop has stopped its server already; these find nothing left to do.
        server->stop();
        if (pushServer) pushServer->stop();
        if (relay) relay->stop();
        // Its idle connections to the hub would keep the loops busy for as long as they may
        // wait: the loop's stop below would take its whole drain time.
        upstream_->close();
        if (hubProcess) hubProcess->stop();
        loop_->stop();
    });
}

HubRuntime::Offer HubRuntime::makePairing(Clock::time_point now,
                                          const std::vector<LocalAddresses::Interface>& interfaces,
                                          const std::optional<std::string>& localHostName) const {
    PairingCodeBox::Code code = codes->issue(now);
    Bytes key = identity.publicKeyRaw();
    const std::uint16_t offered = server->port().value_or(port);
    std::vector<std::string> urls = LocalAddresses::hubURLs(
        interfaces, identity.hubId(), offered, RelaySettings::webBaseURL(relayURL), localHostName);
    PairingPayload payload{code.code, std::move(key), std::move(urls)};
    return Offer{std::move(code), std::move(payload)};
}

std::string HubRuntime::computerName() {
    return ComputerName::resolve(ComputerName::systemSources());
}

std::string HubRuntime::computerName(const ComputerName::Sources& sources) {
    return ComputerName::resolve(sources);
}

std::uint16_t HubRuntime::startServer() {
    return startAndWait(*server, stopping_);
}

std::optional<std::uint16_t> HubRuntime::startPushServer() {
    if (!pushServer) return std::nullopt;
    return startAndWait(*pushServer, stopping_);
}

void HubRuntime::startKeepers() {
    lanKeeper->start();
    if (pushKeeper) pushKeeper->start();
}

void HubRuntime::startServices() {
    if (relay) relay->start();
    if (hubProcess) hubProcess->start();
}

void HubRuntime::setOnHubPortOwner(std::function<void(int port, bool otherUser)> report) {
    if (auto http = std::dynamic_pointer_cast<HubHTTPUpstream>(upstream_))
        http->setOnPortOwner(std::move(report));
}

void HubRuntime::forgetDevice(const std::string& devId) {
    devices->remove(devId);
    service->forget(devId);
    // Its addresses lose the standing on the LAN that its sealed requests gave them.
    if (server) server->withdrawProof(devId);
}

HubProcess::Options HubRuntime::hubProcessOptions(std::optional<fs::path> script,
                                                  std::shared_ptr<HubConfigFile> config,
                                                  std::string label, Environment environment) {
    HubProcess::Options options;
    options.python = HubProcess::systemPython;
    options.script = std::move(script);
    options.config = std::move(config);
    options.label = std::move(label);
    options.restartDelay = Seconds(3);
    options.maxRestarts = 5;
    options.restartWindow = Seconds(60);
    options.stopTimeout = Seconds(3);
    options.environment = std::move(environment);
    options.giveUpRetry = Seconds(300);
    options.pythonRecheck = Seconds(15);
    options.portRecheck = Seconds(20);
    options.logLimit = HubProcess::defaultLogLimit;
    options.socketOwners = SocketOwners::kernel();
    return options;
}

RelayClient::Options HubRuntime::relayOptions(std::string url) {
    // The last two are what the options' own rules give for a 20-second ping; named here so
    // that every value of the runtime stands in one place.
    RelayClient::Options options(std::move(url), 20, 10, 300, 1, 60, 67108864, 62914560, 50, 250);
    // Far more than a household's phones keep busy at once; streams apart, within the
    // service's own limits on them.
    options.maxInflight = 64;
    options.maxInflightStreams = 512;
    // Room for two of the largest replies (60 MiB) on their way out at once; more wait their
    // turn, within the reply budget.
    options.maxQueuedBytes = 134217728;
    // The link's own limit on silence.
    options.writeStall = 50;
    return options;
}

HubRuntime::UpstreamMaker HubRuntime::hubHTTPUpstream(std::shared_ptr<HubConfigFile> config) {
    return [config = std::move(config)](asio::any_io_executor executor,
                                        std::vector<asio::any_io_executor> connectionLoops) {
        HubHTTPUpstream::Options options = HubHTTPUpstream::Options::withTimeout(upstreamTimeout);
        options.callerLoops = std::move(connectionLoops);
        options.maxLineBytes = HubHTTPUpstream::maxLineBytes;
        options.maxEventBytes = HubHTTPUpstream::maxEventBytes;
        options.socketOwners = SocketOwners::kernel();
        return std::make_shared<HubHTTPUpstream>(
            std::move(executor), [config] { return config->baseURL(); },
            [config] { return config->token(); }, options);
    };
}

std::shared_ptr<PairingCodeBox> HubRuntime::makeCodeBox() {
    return std::make_shared<PairingCodeBox>(codeLifetime, codeFailures, PairingCodeBox::randomCode);
}

Environment HubRuntime::processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // The first of two entries with one name is the one getenv answers.
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

}  // namespace veltrimora
