/*
 * Checks which values a FailureStream hands its reader, and in what order, for failures yielded
 * before, during and after a wait. A value is a failure and nullopt is the end. The tests run no
 * event loop, so they expect callbacks to run inside next(), yield() or finish().
 */
#include "kit/reach/failure_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veltrimora {
namespace {

std::error_code failure(int n) {
    return {n, std::system_category()};
}

// Every read that answers at once, until one has to wait.
std::vector<std::optional<std::error_code>> readAll(FailureStream& stream) {
    std::vector<std::optional<std::error_code>> read;
    for (;;) {
        bool answered = false;
        stream.next([&](std::optional<std::error_code> next) {
            answered = true;
            read.push_back(next);
        });
        // Testing answered first keeps back() off an empty vector when the very first read has to
        // wait.
        if (!answered || !read.back()) return read;
    }
}

TEST(FailureStream, KeepsTheNewestUnreadFailures) {
    FailureStream stream;
    for (int n = 1; n <= 6; ++n)
        stream.yield(failure(n));
    stream.finish();
    // Six failures go in unread and the last four come out, so 1 and 2 were dropped.
    EXPECT_EQ(readAll(stream), (std::vector<std::optional<std::error_code>>{
                                   failure(3), failure(4), failure(5), failure(6), std::nullopt}));
}

TEST(FailureStream, AWaitingReaderGetsTheNextFailureThenTheEnd) {
    FailureStream stream;
    std::vector<std::optional<std::error_code>> read;
    auto reader = [&](std::optional<std::error_code> next) { read.push_back(next); };

    stream.next(reader);
    EXPECT_TRUE(read.empty());
    stream.yield(failure(1));
    stream.yield(failure(2));  // nobody waits: buffered
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], failure(1));

    stream.next(reader);
    // The call before took the buffered failure 2, so this one waits until finish() ends it with
    // nullopt.
    stream.next(reader);
    stream.finish();
    stream.yield(failure(3));  // after the end: dropped
    stream.next(reader);
    EXPECT_EQ(read, (std::vector<std::optional<std::error_code>>{failure(1), failure(2),
                                                                 std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace veltrimora
