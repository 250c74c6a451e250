/*
 * Exercises the bounded queue of blocks that ByteStream::make splits into a writer and a reader.
 * Blocks enter by yield, whose result tells whether one was kept, dropped for want of room or came
 * after the end, and leave by next, which may wait, or tryNext, which does not. The writer ends
 * the stream with finish, the reader by cancelling or being released, and the termination handler
 * runs once either way. Callbacks run inside the call that triggers them, so a test can check a
 * captured variable on the very next line.
 */
#include <gtest/gtest.h>

#include "kit/http/byte_stream.hpp"

namespace veltrimora {
namespace {

using Result = ByteStream::YieldResult;

// The outer optional tells whether the callback ran, the inner one whether it brought a block or
// the end. Should next leave the callback waiting, the check fails and the result looks like the
// end of the stream.
std::optional<Bytes> takeNow(const ByteStream::Reader& reader) {
    std::optional<std::optional<Bytes>> got;
    reader.next([&](std::optional<Bytes> block) { got = std::move(block); });
    EXPECT_TRUE(got.has_value()) << "next did not answer at once";
    return got.value_or(std::nullopt);
}

TEST(ByteStream, KeepsTheOldestBlocksAndDropsNewerOnes) {
    auto [writer, reader] = ByteStream::make(2);
    EXPECT_EQ(writer.yield(toBytes("1")), Result::enqueued);
    EXPECT_EQ(writer.yield(toBytes("2")), Result::enqueued);
    // Both places are taken, so "3" is lost and "1" stays. Taking "1" frees one place for "4", and
    // the reader sees 1, 2, 4.
    EXPECT_EQ(writer.yield(toBytes("3")), Result::dropped);
    EXPECT_EQ(takeNow(reader), toBytes("1"));
    EXPECT_EQ(writer.yield(toBytes("4")), Result::enqueued);
    EXPECT_EQ(takeNow(reader), toBytes("2"));
    EXPECT_EQ(takeNow(reader), toBytes("4"));
}

TEST(ByteStream, FinishDeliversWhatIsBufferedThenTheEnd) {
    auto [writer, reader] = ByteStream::make(4);
    int terminations = 0;
    writer.setOnTermination([&] { ++terminations; });
    writer.yield(toBytes("a"));
    writer.finish();
    writer.finish();
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(writer.yield(toBytes("b")), Result::terminated);
    EXPECT_EQ(takeNow(reader), toBytes("a"));
    EXPECT_EQ(takeNow(reader), std::nullopt);
    reader.cancel();
    EXPECT_EQ(terminations, 1);
}

TEST(ByteStream, WaitingReaderGetsTheNextBlockOrTheEnd) {
    auto [writer, reader] = ByteStream::make(4);
    std::vector<std::optional<Bytes>> got;
    reader.next([&](std::optional<Bytes> block) { got.push_back(std::move(block)); });
    EXPECT_TRUE(got.empty());
    writer.yield(toBytes("x"));
    // The first callback was used up by "x": a call of next is answered once, so hearing of the
    // end takes a second call.
    reader.next([&](std::optional<Bytes> block) { got.push_back(std::move(block)); });
    writer.finish();
    EXPECT_EQ(got, (std::vector<std::optional<Bytes>>{toBytes("x"), std::nullopt}));
}

// Each way the reading side goes away ends the stream once and answers a waiting producer.
class ReaderGoes : public ::testing::TestWithParam<bool> {};
TEST_P(ReaderGoes, TerminatesOnceAndDropsTheBuffer) {
    auto [writer, reader] = ByteStream::make(1);
    int terminations = 0;
    std::optional<bool> room;
    writer.setOnTermination([&] { ++terminations; });
    writer.yield(toBytes("a"));
    writer.whenRoom([&](bool ok) { room = ok; });
    // The optional is still empty here, meaning no answer yet; after the reader goes it holds
    // false, meaning that room will not come.
    EXPECT_FALSE(room);
    if (GetParam()) {
        reader.cancel();
    } else {
        auto released = std::move(reader);  // the last copy goes with this scope
    }
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(room, false);
    EXPECT_EQ(writer.yield(toBytes("b")), Result::terminated);
    EXPECT_TRUE(writer.isTerminated());
}
INSTANTIATE_TEST_SUITE_P(CancelOrRelease, ReaderGoes, ::testing::Bool());

TEST(ByteStream, RoomWaiterWakesWhenTheReaderTakesABlock) {
    auto [writer, reader] = ByteStream::make(1);
    writer.yield(toBytes("a"));
    std::optional<bool> room, cancelled;
    writer.whenRoom([&](bool ok) { room = ok; });
    auto ticket = writer.whenRoom([&](bool ok) { cancelled = ok; });
    EXPECT_TRUE(writer.cancelWhenRoom(ticket));
    takeNow(reader);
    EXPECT_EQ(room, true);
    EXPECT_FALSE(cancelled);
    // A ticket can be withdrawn only while it waits, so the second attempt reports false.
    EXPECT_FALSE(writer.cancelWhenRoom(ticket));
}

// Taking without waiting: what is buffered, in order, with room made for a waiting producer;
// nothing when the buffer is empty, whether the stream goes on or has ended.
TEST(ByteStream, TryNextTakesOnlyWhatIsBuffered) {
    auto [writer, reader] = ByteStream::make(1);
    EXPECT_EQ(reader.tryNext(), std::nullopt);
    writer.yield(toBytes("a"));
    std::optional<bool> room;
    writer.whenRoom([&](bool ok) { room = ok; });
    EXPECT_EQ(reader.tryNext(), toBytes("a"));
    EXPECT_EQ(room, true);
    EXPECT_EQ(reader.tryNext(), std::nullopt);
    writer.yield(toBytes("b"));
    writer.finish();
    EXPECT_EQ(reader.tryNext(), toBytes("b"));
    EXPECT_EQ(reader.tryNext(), std::nullopt);
    // An empty tryNext does not tell a pause from the end; next does, by answering at once with no
    // block.
    EXPECT_EQ(takeNow(reader), std::nullopt);
}

TEST(ByteStream, HandlerSetAfterTheEndStillRunsOnce) {
    auto [writer, reader] = ByteStream::make(1);
    writer.finish();
    int terminations = 0;
    // The end came first, so setting the handler runs it right away and a late owner still learns
    // of it.
    writer.setOnTermination([&] { ++terminations; });
    EXPECT_EQ(terminations, 1);
}

}  // namespace
}  // namespace veltrimora
