// What a large sealed request or reply costs the end-to-end service in memory: every buffer of a
// megabyte or more that it makes on the way through.

#include <gtest/gtest.h>

#include "kit/api/tests/e2e_service_fixture.hpp"
#include "kit/api/tests/large_allocations.hpp"

namespace veltrimora {
namespace {

constexpr std::size_t bodySize = 33 * 1024 * 1024;

class E2EServiceMemoryTest : public testing::E2EServiceFixture {};

// The hub's answer arrives as the hub client hands it over; the service seals it into the one
// buffer of the reply it answers, which grows no further and is never copied.
TEST_F(E2EServiceMemoryTest, ALargeReplyIsSealedIntoItsOwnBufferOnly) {
#if !VELTRIMORA_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations with operators of its own, which the sanitizer replaces";
#else
    testing::Phone& phone = paired();
    upstream->response = UpstreamResponse{200, "application/octet-stream", Bytes(bodySize, 'x')};
    upstream->handOver = true;
    const E2ERequest request = this->request("GET", "/api/v1/status");
    HTTPRequest sealed = post("/e2e", phone.seal(request));

    std::optional<HTTPReply> reply;
    const auto made = testing::largeAllocationsOf([&] { reply = call(std::move(sealed)); });

    ASSERT_TRUE(reply && reply->response());
    const Bytes& body = reply->response()->body;
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].at, body.data());
    EXPECT_EQ(made[0].size, body.size());
    EXPECT_EQ(phone.openResponse(*reply->response(), request.id).body, Bytes(bodySize, 'x'));
#endif
}

// A large upload is opened and read where it lies: its text once as sealed bytes, the body
// decoded in the plaintext's own memory and passed to the hub without a copy.
TEST_F(E2EServiceMemoryTest, ALargeRequestBodyReachesTheHubWithoutACopy) {
#if !VELTRIMORA_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "counts allocations with operators of its own, which the sanitizer replaces";
#else
    testing::Phone& phone = paired();
    E2ERequest request = this->request("POST", "/api/v1/files");
    request.body = Bytes(bodySize, 'y');
    HTTPRequest sealed = post("/e2e", phone.seal(request));

    std::optional<HTTPReply> reply;
    const auto made = testing::largeAllocationsOf([&] { reply = call(std::move(sealed)); });

    ASSERT_TRUE(reply && reply->response());
    ASSERT_EQ(upstream->sent.size(), 1u);
    ASSERT_TRUE(upstream->sent[0].body);
    EXPECT_EQ(*upstream->sent[0].body, Bytes(bodySize, 'y'));
    // The envelope's text, and the sealed bytes in which the plaintext and then the body lie.
    EXPECT_EQ(made.size(), 2u);
#endif
}

}  // namespace
}  // namespace veltrimora
