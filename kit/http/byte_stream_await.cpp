#include "kit/http/byte_stream_await.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrimora {
namespace asio = boost::asio;
namespace {

// Completes an awaiting coroutine from any thread: the result is posted to the coroutine's own
// executor, which is kept busy meanwhile so that its loop does not run out of work.
template <typename Handler, typename T>
auto makeCompleter(Handler handler, asio::cancellation_slot slot) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [shared, work, slot](T value) mutable {
        asio::post(work, [shared, slot, value = std::move(value)]() mutable {
            // The cancellation handler holds a stream end; it must not outlive the wait.
            if (slot.is_connected()) slot.clear();
            (*shared)(std::move(value));
        });
    };
}

}  // namespace

asio::awaitable<std::optional<Bytes>> nextBlock(ByteStream::Reader reader) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Bytes>)>(
        [reader](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto complete =
                makeCompleter<decltype(handler), std::optional<Bytes>>(std::move(handler), slot);
            if (slot.is_connected()) {
                slot.assign([reader](asio::cancellation_type type) {
                    if (type != asio::cancellation_type::none) reader.cancel();
                });
            }
            reader.next(std::move(complete));
        },
        asio::use_awaitable);
}

asio::awaitable<bool> waitForRoom(ByteStream::Writer writer) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [writer](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto complete = makeCompleter<decltype(handler), bool>(std::move(handler), slot);
            auto ticket = std::make_shared<std::atomic<std::uint64_t>>(0);
            std::uint64_t t = writer.whenRoom(complete);
            ticket->store(t);
            if (slot.is_connected()) {
                slot.assign([writer, ticket, complete](asio::cancellation_type type) mutable {
                    // Only a wait that is still registered is completed here, so it ends once.
                    if (type != asio::cancellation_type::none &&
                        writer.cancelWhenRoom(ticket->load())) {
                        complete(false);
                    }
                });
            }
        },
        asio::use_awaitable);
}

}  // namespace veltrimora
