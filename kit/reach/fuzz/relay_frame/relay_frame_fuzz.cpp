// The relay client's handling of the relay's frames: a registered client on a fake relay socket,
// in front of the real end-to-end service with one paired phone and a scripted hub. The input is
// the relay's text frames, one per line. For every input:
// - whatever the client sends back is one JSON object that starts with the id of a request frame
//   of the input and its kind: "res" (with status and body), "chunk" (with body) or "end";
// - a request under an id of its own gets one "res", or chunks and at most one "end" at the
//   last, and a "req" never gets chunks; without cancellations each one is answered;
// - an input without request frames gets nothing back, and reports a push only for "pushed"
//   frames;
// - once the client stops, none of its tasks, connections or the service's streams are left.
//
// The sealed seeds are requests of the fixed phone at the target's fixed time (write_seeds.cpp),
// so that mutations of the frame around them still reach the service and the hub.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_json.hpp"
#include "e2e/fuzz/fixed_sessions.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/key_id.hpp"
#include "e2e/replay_guard.hpp"
#include "kit/api/e2e_service.hpp"
#include "kit/api/hub_upstream.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/reach/relay_client.hpp"
#include "kit/reach/tests/fake_relay_socket.hpp"

using namespace veltrimora;
using fuzz::expect;
namespace asio = boost::asio;
using Json = E2EJSON::Json;

namespace {

// The time of the sealed seeds.
constexpr std::int64_t fixedNow = 1700000000;
// More frames add little but time.
constexpr std::size_t maxFrames = 64;

// One hub event stream: two events, then the end, or with the query "open=1" a wait that only
// the consumer ends.
class ScriptedEvents final : public SSEEventStream {
  public:
    explicit ScriptedEvents(bool staysOpen) : state_(std::make_shared<State>()) {
        state_->staysOpen = staysOpen;
    }
    ~ScriptedEvents() override { cancel(); }

    asio::awaitable<std::optional<SSEEvent>> next() override {
        const auto state = state_;  // the stream may go while this waits
        if (state->left > 0 && !state->cancelled) {
            --state->left;
            co_return SSEEvent{"job", R"({"n":1})"};
        }
        if (!state->staysOpen || state->cancelled) co_return std::nullopt;
        asio::steady_timer wait(co_await asio::this_coro::executor,
                                asio::steady_timer::time_point::max());
        state->waiting = &wait;
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        state->waiting = nullptr;
        co_return std::nullopt;
    }

    void cancel() override {
        state_->cancelled = true;
        if (state_->waiting) state_->waiting->cancel();
    }

  private:
    struct State {
        int left = 2;
        bool staysOpen = false;
        bool cancelled = false;
        asio::steady_timer* waiting = nullptr;
    };
    std::shared_ptr<State> state_;
};

class ScriptedHub final : public HubUpstream {
  public:
    asio::awaitable<UpstreamResponse> send(UpstreamRequest) override {
        co_return UpstreamResponse{200, "application/json", toBytes(R"({"ok":true})")};
    }
    std::unique_ptr<SSEEventStream> stream(UpstreamRequest request) override {
        return std::make_unique<ScriptedEvents>(request.query == "open=1");
    }
};

// What stays the same from input to input: the hub's identity and the devices file that pairs
// the fixed phone with it.
struct World {
    World() {
        char pattern[] = "/tmp/relay_frame_fuzz.XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        folder = pattern;
        devicesFile = folder / "devices.json";
        const PublicKey phoneKey = fuzz::fixedParties().phoneKey.publicKey();
        devices = {PairedDevice{phoneKey.base64url(),
                                KeyId::ofPublicKey(phoneKey),
                                "Phone",
                                static_cast<double>(fixedNow),
                                {},
                                {},
                                {}}};
        writeDevices();
    }
    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void writeDevices() const {
        const Bytes bytes = PairedDeviceStore::encodeFile(devices);
        std::ofstream out(devicesFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    HubIdentity identity{fuzz::fixedParties().hubKey};
    std::filesystem::path folder;
    std::filesystem::path devicesFile;
    std::vector<PairedDevice> devices;
};

World& world() {
    static World instance;
    return instance;
}

// Runs every handler that is ready, until none is.
void settle(asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (lines.size() < maxFrames) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// What the input asks of the client.
struct Asked {
    std::map<std::string, int> requestFrames;  // id -> frames of kind "req" or "stream"
    std::map<std::string, std::string> kinds;  // id -> kind of its (last) request frame
    std::set<std::string> served;              // ids of request frames the client must serve
    std::multiset<std::string> pushed;         // ids of "pushed" frames
    bool cancels = false;
};

Asked askedBy(const std::vector<std::string>& frames) {
    Asked asked;
    for (const std::string& text : frames) {
        const std::optional<Json> object = E2EJSON::decodeObject(toBytes(text));
        if (!object) continue;
        const auto id = stringMember(*object, "id");
        const auto kind = stringMember(*object, "kind");
        if (!id || !kind) continue;
        if (*kind == "cancel") asked.cancels = true;
        if (*kind == "pushed") asked.pushed.insert(*id);
        if (*kind != "req" && *kind != "stream") continue;
        ++asked.requestFrames[*id];
        asked.kinds[*id] = *kind;
        // Keep-alive answers and the relay's errors are never requests.
        if (!object->contains("pong") && !stringMember(*object, "error") &&
            RelayClient::isValidID(*id)) {
            asked.served.insert(*id);
        }
    }
    return asked;
}

// The client's answers to one request, in order: "res", "chunk" or "end" each.
using Answers = std::map<std::string, std::vector<std::string>>;

Answers checkSent(const std::vector<std::string>& sent, const Asked& asked) {
    Answers answers;
    for (const std::string& text : sent) {
        const std::optional<Json> frame = E2EJSON::decodeObject(toBytes(text));
        expect(frame.has_value(), "a frame sent back is a JSON object");
        const auto id = stringMember(*frame, "id");
        const auto kind = stringMember(*frame, "kind");
        expect(id && asked.requestFrames.contains(*id),
               "a frame sent back answers a request frame of the input");
        expect(kind && (*kind == "res" || *kind == "chunk" || *kind == "end"),
               "a frame sent back is a res, a chunk or an end");
        expect(text.starts_with(R"({"id":")" + *id + R"(","kind":")" + *kind + "\""),
               "a frame sent back starts with its id and kind");
        std::size_t members = 2;
        if (*kind == "res") {
            const auto status = frame->find("status");
            expect(status != frame->end() && status->is_number_integer() && *status >= 100 &&
                       *status <= 599,
                   "a res has an HTTP status");
            ++members;
        }
        if (*kind != "end") {
            expect(frame->contains("body"), "a res or chunk has a body");
            ++members;
        }
        expect(frame->size() == members, "a frame sent back has no other members");
        answers[*id].push_back(*kind);
    }
    return answers;
}

void checkAnswers(const Answers& answers, const Asked& asked) {
    for (const auto& [id, kinds] : answers) {
        if (asked.requestFrames.at(id) != 1) continue;  // a later request replaces an earlier one
        const bool isStream = asked.kinds.at(id) == "stream";
        if (kinds.front() == "res") {
            expect(kinds.size() == 1, "a res is a request's only answer");
            continue;
        }
        expect(isStream, "only a stream request is answered in chunks");
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            expect(kinds[i] == "chunk" || (kinds[i] == "end" && i + 1 == kinds.size()),
                   "a stream is chunks and at most one end, at the last");
        }
    }
    if (asked.cancels) return;
    for (const std::string& id : asked.served) {
        if (asked.requestFrames.at(id) != 1) continue;
        expect(answers.contains(id), "a request that is not cancelled is answered");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& fixed = world();
    const std::vector<std::string> frames = linesOf(fuzz::textOf(data, size));
    const Asked asked = askedBy(frames);

    asio::io_context io;
    auto store = std::make_shared<PairedDeviceStore>(fixed.devicesFile);
    auto service = std::make_shared<E2EService>(
        fixed.identity, store,
        std::make_shared<PairingCodeBox>(std::chrono::seconds(600), 5,
                                         [] { return std::string("123456"); }),
        std::make_shared<ScriptedHub>(), E2EService::Options{"Fuzz Hub", 3600, 4},
        std::make_shared<ReplayGuard>(300, 600, 1000),
        [] { return E2EService::Clock::time_point(std::chrono::seconds(fixedNow)); });
    auto transport = std::make_shared<testing::FakeRelayTransport>(io);
    std::vector<RelayPushed> pushed;
    {
        RelayClient client(
            fixed.identity, service,
            RelayClient::Options("ws://127.0.0.1/hub", 20, 10, 300, 1, 60, 67108864, 62914560),
            io.get_executor(), transport);
        client.setOnPushed([&](const RelayPushed& report) { pushed.push_back(report); });
        client.start();
        settle(io);
        expect(client.phase() == RelayClient::Phase::connected(), "the client registers");
        const std::shared_ptr<testing::FakeRelaySocket> socket = transport->last();
        const std::size_t handshake = socket->sentCount();

        for (const std::string& frame : frames)
            socket->deliver(frame);
        settle(io);

        std::vector<std::string> sent = socket->sent();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(handshake));
        if (asked.requestFrames.empty()) {
            expect(sent.empty(), "an input without request frames gets nothing back");
        }
        checkAnswers(checkSent(sent, asked), asked);
        for (const RelayPushed& report : pushed) {
            expect(asked.pushed.contains(report.id), "a push report names a pushed frame's id");
        }
        expect(pushed.size() <= asked.pushed.size(), "each pushed frame is reported once at most");

        client.stop();
        settle(io);
        expect(client.phase() == RelayClient::Phase::stopped(), "the client stops");
        expect(client.liveTaskCount() == 0, "no task of the client outlives its stop");
        expect(client.liveConnectionCount() == 0, "no connection outlives the stop");
    }
    settle(io);
    expect(service->runningStreamTasks() == 0, "no stream task outlives the client");
    expect(service->liveStreamCount(fixed.devices.front().devId) == 0,
           "no stream outlives the client");
    if (store->devices() != fixed.devices) fixed.writeDevices();
    return 0;
}
