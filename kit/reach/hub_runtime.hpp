#pragma once

// The hub side as one object graph: the hub key, the paired phones, the pairing code, the
// end-to-end service, the LAN and push servers with a listener keeper each, the relay client,
// the push service and the hub supervisor, wired to each other. Every fixed setting of the hub
// side (ports, limits, time-outs, retry waits, labels) is passed here and nowhere else.
//
// Building starts nothing: no socket is open, no request task runs and no child process exists
// until the owner starts the keepers, the relay client and the hub process. stop() ends it all
// once, at the end of the process.
//
// Threads. The runtime owns one Asio loop with two threads; it runs the two HTTP servers, the
// push server's connections and request tasks, the hub client's streams and the relay client.
// Beside it, two loops of one thread each serve the LAN connections, each connection with its
// request tasks and their hub calls on one of them, so that a request wakes no other thread on
// its way. The threads start idle with the runtime and end in stop(), after every service has
// stopped. The keepers and the hub supervisor run threads of their own. stop(), startServer()
// and startPushServer() wait for these loops, so they must never be called on their threads
// (from a request handler or a service callback running there).
//
// Ownership: the servers' handlers hold the end-to-end and push services strongly; the push
// service reaches the end-to-end service and the relay client reaches the push service only
// weakly, so dropping the runtime after stop() frees the whole graph.
//
// This header pulls in no Beast and only Asio's declarations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "e2e/pairing_payload.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/hub_identity.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/http/http_server.hpp"
#include "kit/http/service_advertiser.hpp"
#include "kit/hub/hub_process.hpp"
#include "kit/reach/application_bundle.hpp"
#include "kit/reach/computer_name.hpp"
#include "kit/reach/local_addresses.hpp"
#include "kit/reach/relay_client.hpp"

namespace veltrimora {

class HubConfigFile;
class HubUpstream;
class ListenerKeeper;
class PairedDeviceStore;
class PushService;
class SecretStore;

class HubRuntime final {
  public:
    using Clock = std::chrono::system_clock;
    // Makes the hub client on the runtime's loop (its streams' transfers run there); the
    // requests of the LAN connections may run on their connections' loops.
    using UpstreamMaker = std::function<std::shared_ptr<HubUpstream>(
        boost::asio::any_io_executor executor,
        std::vector<boost::asio::any_io_executor> connectionLoops)>;

    // The hub key's item in the keyring.
    static constexpr const char* keychainService = "jp.pildu.veltrimora.mac";
    static constexpr const char* keychainAccount = "hubKey";
    // The hub program among the application's files.
    static constexpr const char* hubScriptName = "vorno_hub.py";

    // What init takes. Absent optional parts are not built: no relay options give no relay
    // client (and a push service without a way out), no push port gives no push server and no
    // push keeper, no hub process gives no supervision (the hub program runs by itself).
    struct Parts {
        HubIdentity identity;
        std::shared_ptr<PairedDeviceStore> devices;
        UpstreamMaker upstream;
        std::shared_ptr<PairingCodeBox> codes;
        std::uint16_t port = LocalAddresses::defaultPort;  // 0: a free port
        HTTPServer::Bind bind = HTTPServer::Bind::any;
        std::string hubName;
        // Absent: the hub name, a ping every 15 seconds, a backlog of 64 lines, 10000 pairs
        // in the pairing requests' replay guard, 8 live streams per device and 256 in all,
        // replies holding 512 MiB in all (a phone half of it) and waiting for room as long as
        // it takes.
        std::optional<E2EService::Options> serviceOptions;
        // Absent: no relay client, and relayURL is the built-in relay address.
        std::optional<RelayClient::Options> relayOptions;
        std::optional<std::uint16_t> pushPort;  // 0: a free port
        std::shared_ptr<HubProcess> hubProcess;
        std::optional<BonjourService> bonjour;
        // Announces the LAN server when `bonjour` is set; absent: Avahi.
        std::shared_ptr<ServiceAdvertiser> advertiser;
        // The file the hub key is kept in, when it is not in the keyring.
        std::optional<std::filesystem::path> keyFile = std::nullopt;
        // With keyFile: the session has a Secret Service, but no keyring could be made for the
        // key when it was made.
        bool keyringInSession = false;
        // Absent: the LAN server's own limits (see hub_runtime.cpp) and its 30 s idle time;
        // tests give shorter times and smaller bodies to play a long attack out in seconds.
        std::optional<HTTPServerLimits> lanLimits = std::nullopt;
        std::optional<std::chrono::steady_clock::duration> lanIdleTimeout = std::nullopt;
    };

    // A pairing offer: the code on offer and the link that carries it.
    struct Offer {
        PairingCodeBox::Code code;
        PairingPayload payload;
    };

    // Where the hub key is kept when the session has no keyring: beside the paired devices.
    static std::filesystem::path keyFilePath();

    // The application's runtime: the hub key from the keyring (or, on a session without any
    // Secret Service, from keyFilePath(); see HubKeyStore), the files in the user's
    // folders, the relay address from the user settings, the hub program from the bundle.
    // Throws only what getting the hub key throws (KeychainError, HubIdentityError, or
    // SecretFileError for a key file, whose unusable key is said in a file's words), and then
    // nothing else has been built or read.
    // Without `mayAsk` the keyring never asks the user anything (to unlock it, to make one):
    // for attempts after a first one that asked and failed. `devices`: the paired phones' store
    // when the caller loaded it already (their file needs no key); none: the user's file.
    static std::shared_ptr<HubRuntime> make(const ApplicationBundle& bundle, bool mayAsk = true,
                                            std::shared_ptr<PairedDeviceStore> devices = nullptr);
    // The same with another store in place of the keyring (tests).
    static std::shared_ptr<HubRuntime> make(const ApplicationBundle& bundle, SecretStore& keychain,
                                            std::shared_ptr<PairedDeviceStore> devices = nullptr);
    // The designated initialiser for tests and tools: the given parts, and the rest built as
    // make builds it. The device store, the code box and the upstream maker are required
    // (std::invalid_argument).
    static std::shared_ptr<HubRuntime> init(Parts parts);

    // Stops whatever still runs.
    ~HubRuntime();
    HubRuntime(const HubRuntime&) = delete;
    HubRuntime& operator=(const HubRuntime&) = delete;

    // Stops, one after the other and each when present: the LAN keeper, the push keeper, the
    // LAN server, the push server, the relay client and the hub process (waiting for the hub
    // program to end); then lets the loop finish its last work (the relay connection's closing
    // handshake among it) and ends its threads. Blocks until then, which can take seconds.
    // Once; later calls wait for the first to finish.
    void stop();

    // Issues a new pairing code (replacing any on offer) and builds the offer: the hub key and
    // the addresses to try, on the LAN server's bound port (`port` until it has one).
    Offer makePairing(Clock::time_point now,
                      const std::vector<LocalAddresses::Interface>& interfaces,
                      const std::optional<std::string>& localHostName) const;

    // The name the hub presents: the pretty host name, else the host name, else "Linux".
    static std::string computerName();
    static std::string computerName(const ComputerName::Sources& sources);

    // Starts the LAN server and waits for it: its bound port, or the start's error (a
    // cancellation once stop() has begun).
    std::uint16_t startServer();
    // The same for the push server; nothing without one.
    std::optional<std::uint16_t> startPushServer();
    // Starts the LAN keeper, then the push keeper when there is one.
    void startKeepers();
    // Starts the relay client when there is one, then the hub process when there is one.
    void startServices();
    // Told, on the hub client's threads, what its new connections find on the hub's port each
    // time that changes: true when another user's program holds it, false when this user's
    // does or nothing listens there. Never told by a hub client that does not check.
    void setOnHubPortOwner(std::function<void(int port, bool otherUser)> report);
    // Removes the device from the store and, only when that succeeded, drops its session and
    // ends its streams. Throws what the store's save throws.
    void forgetDevice(const std::string& devId);

    // The runtime's fixed settings, for tools that build a part themselves.
    static HubProcess::Options hubProcessOptions(std::optional<std::filesystem::path> script,
                                                 std::shared_ptr<HubConfigFile> config,
                                                 std::string label, Environment environment);
    // The relay client's settings on the URL: a ping every 20 seconds (dead after 50 seconds of
    // silence, transfers idle after 250), handshake replies within 10 seconds, 300 seconds after
    // another connection took over, waits doubling from 1 to 60 seconds, messages up to 64 MiB,
    // replies up to 60 MiB, 64 requests in flight and 128 MiB of frames waiting to be written.
    static RelayClient::Options relayOptions(std::string url);
    // The hub client over HTTP on the hub's loopback port, its address and token read from the
    // configuration file for every request.
    static UpstreamMaker hubHTTPUpstream(std::shared_ptr<HubConfigFile> config);
    // The pairing-code box: codes valid for 600 seconds, 5 wrong tries.
    static std::shared_ptr<PairingCodeBox> makeCodeBox();
    // This process's environment, whole.
    static Environment processEnvironment();

    struct Loop;

  private:
    // Declared first: the loop outlives every object below that runs on it.
    const std::shared_ptr<Loop> loop_;

  public:
    const HubIdentity identity;
    const std::shared_ptr<PairedDeviceStore> devices;
    const std::shared_ptr<PairingCodeBox> codes;
    const std::shared_ptr<E2EService> service;
    const std::shared_ptr<HTTPServer> server;
    // The LAN port asked for; the port of a pairing offer while the server has no bound port.
    const std::uint16_t port;
    const std::shared_ptr<RelayClient> relay;
    // The relay address in use.
    const std::string relayURL;
    const std::shared_ptr<PushService> push;
    const std::shared_ptr<HTTPServer> pushServer;
    const std::shared_ptr<HubProcess> hubProcess;
    const std::shared_ptr<ListenerKeeper> lanKeeper;
    const std::shared_ptr<ListenerKeeper> pushKeeper;  // present exactly when pushServer is
    // The file holding the hub key, when it is kept in a file rather than the keyring.
    const std::optional<std::filesystem::path> keyFile;
    // With keyFile: the session has a Secret Service all the same (see Parts).
    const bool keyringInSession;

  private:
    struct Graph;
    HubRuntime(std::shared_ptr<Loop> loop, Graph graph);
    // Builds the graph on the given key, store, code box and hub client, as make does.
    static std::shared_ptr<HubRuntime> assemble(std::shared_ptr<Loop> loop, Parts parts,
                                                std::shared_ptr<HubUpstream> upstream);

    // The service's hub client, closed at the stop.
    const std::shared_ptr<HubUpstream> upstream_;
    std::once_flag stopped_;
    std::atomic<bool> stopping_{false};
};

}  // namespace veltrimora
