// Sealed event streams against a scripted hub stream: admission, the hub query, the lines and
// their numbering, pings, the four ways a stream ends, and that nothing of a stream outlives it.

#include <gtest/gtest.h>

#include <map>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_envelope.hpp"
#include "kit/api/pairing_code_box.hpp"
#include "kit/api/tests/e2e_service_fixture.hpp"
#include "kit/http/byte_stream.hpp"

namespace veltrimora::testing {
namespace e2e_stream_test {

// Reads a stream's lines as they come, until its end.
struct LineReader : std::enable_shared_from_this<LineReader> {
    explicit LineReader(ByteStream::Reader b) : body(std::move(b)) {}

    // Asks for one line and asks again from the callback, until an empty optional marks the end.
    // Lines already buffered are handed over within the call, which is why tests can check the
    // result straight after start() without running the loop. The callback holds a shared pointer,
    // so the reader stays alive while a read is pending, and it must be owned by a shared_ptr for
    // that. Call it once per reader; the callback does the rest.
    void start() {
        body.next([self = shared_from_this()](std::optional<Bytes> line) {
            if (!line) {
                self->ended = true;
                return;
            }
            self->lines.push_back(std::move(*line));
            self->start();
        });
    }

    ByteStream::Reader body;
    std::vector<Bytes> lines;
    // Set at the end of the stream whatever the cause. A cause is only visible as an "error" line
    // before the end, and some ends have none.
    bool ended = false;
};

// Builds an expected event for comparison as a whole. Absent and empty data differ: a ping has
// std::nullopt, a hub event with nothing in it has "".
E2EStreamEvent line(std::string event, std::optional<std::string> data, std::string id,
                    std::int64_t seq) {
    return E2EStreamEvent{std::move(event), std::move(data), std::move(id), seq};
}

// The result is compared as text, so key order and the lack of spaces matter: errorData(503,
// "busy") gives {"error":"busy","ok":false,"status":503}. The code is inserted unescaped and must
// hold nothing that JSON would escape.
std::string errorData(int status, const std::string& code) {
    return R"({"error":")" + code + R"(","ok":false,"status":)" + std::to_string(status) + "}";
}

class E2EStreamTest : public E2EServiceFixture {
  public:
    // Opens a stream for `who` and answers its reader, not yet reading.
    std::shared_ptr<LineReader> open(const E2ERequest& r, Phone& who) {
        HTTPReply reply = call(post("/e2e/stream", who.seal(r)));
        const HTTPStreamReply* stream = reply.stream();
        if (!stream) {
            ADD_FAILURE() << "no stream";
            // ADD_FAILURE does not stop the test, and callers use the result without a null check,
            // so they get a reader on an unrelated stream.
            return std::make_shared<LineReader>(ByteStream::make(1).second);
        }
        EXPECT_EQ(stream->status, 200);
        // Compared as a whole, so an additional header fails as well as a missing one.
        EXPECT_EQ(stream->headers, (HTTPHeaders{{"Content-Type", "application/x-ndjson"},
                                                {"X-Content-Type-Options", "nosniff"},
                                                {"X-Accel-Buffering", "no"}}));
        EXPECT_TRUE(stream->chunked);
        auto reader = std::make_shared<LineReader>(stream->body);
        // Keeps the body alive after the reply goes out of scope, even when a test ignores the
        // returned reader, and lets TearDown cancel it.
        readers_.push_back(reader);
        settle();  // the pump asks the hub for its stream
        return reader;
    }
    std::shared_ptr<LineReader> open(const E2ERequest& r) { return open(r, paired()); }

    // Opens the lines in the order they arrived, with the session of the phone that opened the
    // stream; `who` has to be that same phone.
    std::vector<E2EStreamEvent> events(const LineReader& reader, const Phone& who) {
        std::vector<E2EStreamEvent> out;
        for (const Bytes& l : reader.lines) {
            EXPECT_EQ(l.back(), '\n');
            out.push_back(who.session.openStreamLine(l));
        }
        return out;
    }
    std::vector<E2EStreamEvent> events(const LineReader& reader) { return events(reader, phone); }

    // Nothing of any stream is left: no task, no table entry, no hub connection.
    void expectNothingLeft() {
        // Tasks and hub connections are counted over all devices, but table entries only for
        // `phone`. A test with a second device must end that device's streams too before calling
        // this.
        EXPECT_EQ(service->runningStreamTasks(), 0u);
        EXPECT_EQ(service->liveStreamCount(phone.devId), 0u);
        EXPECT_EQ(upstream->openStreams(), 0u);
    }

    // A request that is admitted as it stands; the refusal cases each spoil one part of it.
    E2ERequest streamRequest() { return request("GET", "/api/v1/stream"); }

  protected:
    void TearDown() override {
        // Some tests leave streams open on purpose, so they are cancelled before the fixture is
        // taken down. Others have already cancelled or ended theirs, so cancelling a second time
        // has to be harmless.
        for (const auto& reader : readers_)
            reader->body.cancel();
        readers_.clear();
        E2EServiceFixture::TearDown();
    }

  private:
    // Only streams opened through open() are listed. A test that posts to /e2e/stream itself must
    // end its stream itself.
    std::vector<std::shared_ptr<LineReader>> readers_;
};

struct RefusalCase {
    std::string name;
    // Applied to a valid stream request before it is sealed, so the change is the only reason for
    // the refusal.
    std::function<void(E2ERequest&)> change;
    int status;
    std::string code;
};

class StreamRefusalTest : public E2EStreamTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// A refusal still arrives as a 200 stream, so the checks in open() hold here too. The real status
// and code are inside the sealed line, which has the request's id and number 1.
TEST_P(StreamRefusalTest, AnswersOneSealedErrorLineAndTheEnd) {
    const RefusalCase& c = GetParam();
    E2ERequest r = streamRequest();
    c.change(r);
    auto reader = open(r);
    reader->start();
    EXPECT_TRUE(reader->ended);
    EXPECT_EQ(events(*reader),
              std::vector<E2EStreamEvent>{line("error", errorData(c.status, c.code), r.id, 1)});
    EXPECT_TRUE(upstream->streams.empty());
    EXPECT_EQ(replay->count(), 0u);  // refused before the hub: no nonce used up
    expectNothingLeft();
}

// The first two requests would pass the forward policy and fail only because they are not a GET of
// the stream path. The next two keep the policy's own codes, with 403 for the path and 405 for the
// method.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRefusalTest,
    ::testing::Values(RefusalCase{"PostOfStreamPath", [](auto& r) { r.method = "POST"; }, 400,
                                  "stream_only"},
                      RefusalCase{"GetOfAnotherAllowedPath",
                                  [](auto& r) { r.path = "/api/v1/items"; }, 400, "stream_only"},
                      RefusalCase{"PathThePolicyRefuses", [](auto& r) { r.path = "/api/v1/pair"; },
                                  403, "path_not_allowed"},
                      RefusalCase{"MethodThePolicyRefuses", [](auto& r) { r.method = "DELETE"; },
                                  405, "method_not_allowed"},
                      RefusalCase{"Stale", [](auto& r) { r.ts -= 301; }, 400, "stale"}),
    [](const auto& info) { return info.param.name; });

// Each stream holds a hub connection: a phone's streams (whichever way they came) and the
// process's streams in all are limited, and a stream over either limit gets one sealed "busy"
// line and its end, uses up no nonce and never reaches the hub.
struct StreamLimitStep {
    char who;   // 'a': the paired phone, 'b': another paired phone
    bool live;  // false: answered "busy"
};
struct StreamLimitCase {
    std::string name;
    std::size_t perDevice;
    std::size_t inAll;
    // Run in order with every admitted stream left open, so each step meets the places taken by
    // the steps before it.
    std::vector<StreamLimitStep> steps;
};

class StreamLimitTest : public E2EStreamTest,
                        public ::testing::WithParamInterface<StreamLimitCase> {};

TEST_P(StreamLimitTest, RefusesAStreamOverEitherLimitAsBusy) {
    const StreamLimitCase& c = GetParam();
    // With a ping interval of 3600 no ping falls due during the test.
    E2EService::Options options{"Test Hub", 3600, 4};
    options.maxStreamsPerDevice = c.perDevice;
    options.maxStreams = c.inAll;
    rebuild(1000, std::nullopt, options);
    Phone other(hubKey());
    store->add(other.device("Other"));
    // Admitted streams by phone. A phone without any reads as 0, because operator[] inserts a
    // zero.
    std::map<char, std::size_t> live;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        Phone& who = c.steps[i].who == 'a' ? paired() : other;
        E2ERequest r = streamRequest();
        auto reader = open(r, who);
        reader->start();
        settle();
        if (c.steps[i].live) {
            EXPECT_FALSE(reader->ended) << "step " << i;
            ++live[c.steps[i].who];
        } else {
            EXPECT_TRUE(reader->ended) << "step " << i;
            EXPECT_EQ(events(*reader, who),
                      std::vector<E2EStreamEvent>{line("error", errorData(503, "busy"), r.id, 1)})
                << "step " << i;
        }
    }
    EXPECT_EQ(service->liveStreamCount(phone.devId), live['a']);
    EXPECT_EQ(service->liveStreamCount(other.devId), live['b']);
    EXPECT_EQ(upstream->openStreams(), live['a'] + live['b']);
    // One nonce for each admitted stream and none for the refused: in "PerDevice" five requests
    // leave a count of 3.
    EXPECT_EQ(replay->count(), live['a'] + live['b']);
}

// In "PerDevice" b is admitted after a was refused twice, so the limit is per phone and a refusal
// takes no place. In "InAll" nobody reaches 5, yet b's second stream is refused because 3 are
// open. In "BothAtOnce" a's third fails on its own limit with 2 of 3 places taken, b takes the
// last place, and b's second fails on the total.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamLimitTest,
    ::testing::Values(
        StreamLimitCase{"PerDevice",
                        2,
                        10,
                        {{'a', true}, {'a', true}, {'a', false}, {'a', false}, {'b', true}}},
        StreamLimitCase{
            "InAll", 5, 3, {{'a', true}, {'a', true}, {'b', true}, {'b', false}, {'a', false}}},
        StreamLimitCase{"BothAtOnce",
                        2,
                        3,
                        {{'a', true}, {'a', true}, {'a', false}, {'b', true}, {'b', false}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(E2EStreamTest, AnEndedStreamFreesItsPlace) {
    E2EService::Options options{"Test Hub", 3600, 4};
    // With a single place, each later admission proves that the stream before it gave its place
    // back.
    options.maxStreamsPerDevice = 1;
    rebuild(1000, std::nullopt, options);
    auto first = open(streamRequest());
    first->start();
    auto refused = open(streamRequest());
    refused->start();
    settle();
    EXPECT_TRUE(refused->ended);
    // Forgetting the device ends its streams and frees their places.
    service->forget(phone.devId);
    settle();
    EXPECT_TRUE(first->ended);
    auto again = open(streamRequest());
    again->start();
    settle();
    EXPECT_FALSE(again->ended);
    EXPECT_EQ(service->liveStreamCount(phone.devId), 1u);
    // So does the phone going away.
    again->body.cancel();
    settle();
    auto third = open(streamRequest());
    third->start();
    settle();
    EXPECT_FALSE(third->ended);
    EXPECT_EQ(service->liveStreamCount(phone.devId), 1u);
}

TEST_F(E2EStreamTest, ASecondSendingOfTheStreamRequestIsAReplay) {
    E2ERequest r = streamRequest();
    // Sealed once and posted twice, so both requests carry identical bytes.
    Bytes envelope = paired().seal(r);
    HTTPReply first = call(post("/e2e/stream", envelope));
    // The nonce must be used up by the time the first reply is back, since nothing else runs
    // between the two posts. `first` is kept because dropping its reply would end its stream.
    HTTPReply second = call(post("/e2e/stream", envelope));
    auto reader = std::make_shared<LineReader>(second.stream()->body);
    reader->start();
    EXPECT_EQ(events(*reader),
              std::vector<E2EStreamEvent>{line("error", errorData(409, "replay"), r.id, 1)});
    first.stream()->body.cancel();
    settle();
    expectNothingLeft();
}

struct QueryCase {
    std::string name;
    // The phone's query; absent and empty are separate cases.
    std::optional<std::string> given;
    // The query the hub must receive.
    std::string asked;
};

class StreamQueryTest : public E2EStreamTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(StreamQueryTest, AsksTheHubForItsStreamWithoutThePhonesHeaders) {
    E2ERequest r = streamRequest();
    r.query = GetParam().given;
    // This header must not reach the hub: the request is compared as a whole below, with its last
    // three fields empty.
    r.hdr = std::map<std::string, std::string>{{"X-Language", "ja"}};
    open(r);
    ASSERT_EQ(upstream->streams.size(), 1u);
    EXPECT_EQ(upstream->streams[0]->request,
              (UpstreamRequest{"GET", "/api/v1/stream", GetParam().asked, {}, {}, {}}));
    EXPECT_EQ(service->liveStreamCount(phone.devId), 1u);
    // A live stream runs two tasks.
    EXPECT_EQ(service->runningStreamTasks(), 2u);
}

// An absent and an empty query both become "delta=1". A given one goes through unchanged, so
// "delta=0" is neither overridden nor extended.
INSTANTIATE_TEST_SUITE_P(Cases, StreamQueryTest,
                         ::testing::Values(QueryCase{"Absent", std::nullopt, "delta=1"},
                                           QueryCase{"Empty", "", "delta=1"},
                                           QueryCase{"Given", "delta=0&since=5",
                                                     "delta=0&since=5"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(E2EStreamTest, SealsEveryHubEventButPingsInOrderUntilTheHubEnds) {
    E2ERequest r = streamRequest();
    auto reader = open(r);
    reader->start();
    auto& hub = *upstream->streams.at(0);
    hub.event("status", R"({"a":1})");
    // A hub ping is dropped without using a number, so the lines around it are numbered 1 and 2.
    hub.event("ping", "");
    hub.event("error", "hub says so");  // a hub event named error is only an event
    hub.event("message", "");
    settle();
    // Checked before the hub ends, to show that the hub's "error" event did not close the stream.
    EXPECT_FALSE(reader->ended);
    hub.end();
    settle();

    EXPECT_TRUE(reader->ended);
    EXPECT_EQ(events(*reader),
              (std::vector<E2EStreamEvent>{
                  line("status", R"({"a":1})", r.id, 1), line("error", "hub says so", r.id, 2),
                  line("message", "", r.id, 3),  // empty data is still data
              }));
    expectNothingLeft();
}

struct HubFailureCase {
    std::string name;
    std::exception_ptr error;
    // What the phone is told, not what the hub said: the hub's 401 becomes 502 "hub_status".
    int status;
    std::string code;
};

class StreamHubFailureTest : public E2EStreamTest,
                             public ::testing::WithParamInterface<HubFailureCase> {};

TEST_P(StreamHubFailureTest, EndsWithOneSealedErrorLine) {
    const HubFailureCase& c = GetParam();
    E2ERequest r = streamRequest();
    auto reader = open(r);
    reader->start();
    auto& hub = *upstream->streams.at(0);
    hub.event("status", "1");
    hub.fail(c.error);
    settle();
    EXPECT_TRUE(reader->ended);
    EXPECT_EQ(events(*reader), (std::vector<E2EStreamEvent>{
                                   line("status", "1", r.id, 1),
                                   line("error", errorData(c.status, c.code), r.id, 2),
                               }));
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamHubFailureTest,
    ::testing::Values(HubFailureCase{"HubRefused",
                                     std::make_exception_ptr(UpstreamError::badStatus(401)), 502,
                                     "hub_status"},
                      HubFailureCase{"NoToken", std::make_exception_ptr(UpstreamError::noToken()),
                                     503, "no_app_token"},
                      HubFailureCase{"Unreachable",
                                     std::make_exception_ptr(UpstreamError::unreachable("x")), 502,
                                     "hub_unreachable"}),
    [](const auto& info) { return info.param.name; });

TEST_F(E2EStreamTest, PingsComeAtTheIntervalNumberedWithTheOtherLines) {
    // The short interval makes pings come quickly, and the backlog of 64 leaves them room.
    rebuild(1000, std::nullopt, E2EService::Options{"Test Hub", 0.002, 64});
    E2ERequest r = streamRequest();
    auto reader = open(r);
    reader->start();
    upstream->streams.at(0)->event("status", "1");
    // Four lines are the one status event and at least three pings, which is where the lower bound
    // on pings below comes from.
    runUntil([&] { return reader->lines.size() >= 4; });
    service->forget(phone.devId);
    settle();

    std::vector<E2EStreamEvent> got = events(*reader);
    ASSERT_GE(got.size(), 4u);
    int pings = 0;
    // Where the status event falls among the pings is not fixed, so this checks that numbers run
    // from 1 without gaps across both kinds. More pings may have arrived before the device was
    // forgotten.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, r.id);
        EXPECT_EQ(got[i].seq, static_cast<std::int64_t>(i + 1));
        if (got[i].event == "ping") {
            EXPECT_EQ(got[i].data, std::nullopt);
            ++pings;
        }
    }
    EXPECT_GE(pings, 3);
    EXPECT_TRUE(reader->ended);
    expectNothingLeft();
}

TEST_F(E2EStreamTest, AReaderThatFallsBehindIsCutOffAtTheBacklogAndStillGetsItsLines) {
    // The fixture's backlog is 4 lines.
    E2ERequest r = streamRequest();
    // Not started, so nothing takes lines out of the backlog.
    auto reader = open(r);
    auto& hub = *upstream->streams.at(0);
    for (int i = 1; i <= 4; ++i)
        hub.event("n", std::to_string(i));
    settle();
    EXPECT_EQ(service->liveStreamCount(phone.devId), 1u);
    // Four lines fill the backlog and leave the stream live; the fifth finds it full and ends the
    // stream. The sixth comes on top of that and must change nothing.
    hub.event("n", "5");
    hub.event("n", "6");
    settle();
    // Ended before the reader read anything: no task, no table entry, no hub connection.
    expectNothingLeft();

    reader->start();
    EXPECT_TRUE(reader->ended);
    std::vector<E2EStreamEvent> expected;
    for (int i = 1; i <= 4; ++i)
        expected.push_back(line("n", std::to_string(i), r.id, i));
    EXPECT_EQ(events(*reader), expected);
}

TEST_F(E2EStreamTest, APhoneThatGoesAwayEndsItsStream) {
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "reply dropped unread" : "reader cancelled");
        // Posted directly rather than through open(), which would keep another handle on the body,
        // so that dropping the reply really drops the stream.
        HTTPReply reply = call(post("/e2e/stream", paired().seal(streamRequest())));
        settle();
        EXPECT_EQ(service->runningStreamTasks(), 2u);
        EXPECT_EQ(upstream->openStreams(), 1u);
        if (dropped) {
            reply = HTTPReply();
        } else {
            reply.stream()->body.cancel();
            reply.stream()->onEnd();  // the writer of the reply reports its end; harmless twice
            reply.stream()->onEnd();
        }
        settle();
        expectNothingLeft();
    }
}

TEST_F(E2EStreamTest, ForgettingADeviceEndsAllOfItsStreamsAndNoOtherAfterTheirBufferedLines) {
    // Kept in a variable because its id is needed to check the buffered line.
    E2ERequest first = streamRequest();
    auto a = open(first);
    auto b = open(streamRequest());
    store->add(pairingPhone.device("Other"));
    auto other = open(streamRequest(), pairingPhone);
    EXPECT_EQ(service->liveStreamCount(phone.devId), 2u);
    // Streams are listed in the order they were opened, so index 0 belongs to `a`. It is not
    // reading yet, so the line waits in the buffer while the device is forgotten.
    upstream->streams.at(0)->event("status", "kept");
    settle();

    service->forget(phone.devId);
    settle();
    EXPECT_EQ(service->liveStreamCount(phone.devId), 0u);
    EXPECT_EQ(service->liveStreamCount(pairingPhone.devId), 1u);
    EXPECT_EQ(service->runningStreamTasks(), 2u);  // the other device's stream
    EXPECT_EQ(upstream->openStreams(), 1u);

    a->start();
    b->start();
    other->start();
    EXPECT_TRUE(a->ended);
    EXPECT_TRUE(b->ended);
    EXPECT_FALSE(other->ended);
    // The buffered line survives, and no error line follows it.
    EXPECT_EQ(events(*a), std::vector<E2EStreamEvent>{line("status", "kept", first.id, 1)});

    service->forget(pairingPhone.devId);
    settle();
    EXPECT_TRUE(other->ended);
    expectNothingLeft();
}

TEST_F(E2EStreamTest, ARemovedDeviceLosesItsStreamAtItsNextRequest) {
    auto reader = open(streamRequest());
    reader->start();
    // Changes only the store. The service learns of it when the next request names a device it
    // cannot find, and that request ends the stream as well as being refused.
    store->remove(phone.devId);
    expectPlainError(callResponse(post("/e2e", phone.seal(request("GET", "/api/v1/a")))), 403,
                     "unknown_device");
    settle();
    EXPECT_TRUE(reader->ended);
    expectNothingLeft();
}

TEST_F(E2EStreamTest, PairingAgainEndsTheOldStreams) {
    auto reader = open(streamRequest());
    reader->start();
    codes->issue(date);
    // The same phone pairs anew while its stream is open. The successful pairing alone ends the
    // stream; the test never calls forget().
    EXPECT_TRUE(phone.openPair(callResponse(post("/e2e", phone.sealPair("123456")))).ok);
    settle();
    EXPECT_TRUE(reader->ended);
    expectNothingLeft();
}

}  // namespace e2e_stream_test
}  // namespace veltrimora::testing
