#include "kit/http/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "kit/http/http_connection.hpp"
#include "kit/http/loop_executor.hpp"
#include "kit/http/peer_group.hpp"

namespace veltrimora {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::error_code toStd(const boost::system::error_code& error) {
    // Socket errors are errno values in the system category; the keeper compares them with
    // std::errc.
    return std::error_code(error.value(), std::system_category());
}

std::exception_ptr cancellationError() {
    return std::make_exception_ptr(std::system_error(
        std::make_error_code(std::errc::operation_canceled), "HTTP server stopped"));
}

// Whoever claims it first ends a start.
class OnceFlag {
  public:
    bool claim() { return !done_.exchange(true); }

  private:
    std::atomic<bool> done_{false};
};

// Accept errors that concern one arriving connection, not the listener.
bool isTransientAcceptError(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::interrupted || error == asio::error::try_again ||
           error.value() == EPROTO || error.value() == EPERM;
}

// A machine out of descriptors or memory for the moment. The listener itself is sound; trying
// again at once would only spin, as the waiting connection fails the same way.
bool isShortageAcceptError(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error.value() == ENFILE ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// The admission's rules from the server's limits. A server on every interface keeps slots for
// proven addresses and gives one group at most its part of them, and a newcomer may take the slot
// of one that moved least lately; a loopback server's clients are all this machine, and a
// newcomer finds a free slot or none.
Admission::Rules admissionRules(const HTTPServerLimits& limits, HTTPServer::Bind bind,
                                std::size_t maxConnections,
                                std::chrono::steady_clock::duration idleTimeout) {
    const bool open = bind == HTTPServer::Bind::any;
    Admission::Rules rules;
    rules.slots = maxConnections;
    rules.slotsPerGroup =
        open ? std::max<std::size_t>(1, limits.connectionsPerAddress) : maxConnections;
    rules.provenSlots = open ? std::min(limits.provenConnections, maxConnections / 2) : 0;
    rules.cutForSlots = open;
    rules.freshSlots = open ? limits.freshConnections : 0;
    rules.freshBody = limits.freshBody;
    rules.silent = idleTimeout;
    rules.room = limits.bodyBudget;
    rules.roomPerGroup = limits.addressBodyBudget;
    // Half of the slots and the room at most are kept back, whatever the limits say.
    rules.provenRoom = open ? std::min(limits.provenBodyBudget, limits.bodyBudget / 2) : 0;
    rules.provenFor = limits.provenFor;
    // A body at the floor rate moves twice within the window, and so stays kept.
    const double window = std::chrono::duration<double>(limits.rateWindow).count();
    rules.step = std::max<std::size_t>(
        1, static_cast<std::size_t>(static_cast<double>(limits.minBodyRate) * window / 2));
    rules.kept = limits.rateWindow;
    return rules;
}

}  // namespace

struct Listener {
    explicit Listener(HTTPConnection::Strand& strand) : acceptor(strand), pause(strand) {}
    tcp::acceptor acceptor;
    asio::steady_timer pause;  // between accepts while the machine is short of resources
    std::unique_ptr<ServiceAdvertisement> advertisement;
    bool closed = false;

    void close() {
        closed = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        pause.cancel();
        advertisement.reset();
    }
};

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
    Impl(asio::any_io_executor executor, std::uint16_t requestedPort, Bind bind,
         HTTPServerLimits limits, std::chrono::steady_clock::duration idleTimeout,
         std::size_t maxConnections, std::optional<BonjourService> bonjour, HTTPHandler handler,
         std::shared_ptr<ServiceAdvertiser> advertiser)
        : executor(executor),
          strand(loopExecutor(executor)),
          requestedPort(requestedPort),
          bind(bind),
          limits(limits),
          idleTimeout(idleTimeout),
          maxConnections(maxConnections),
          bonjour(std::move(bonjour)),
          handler(std::move(handler)),
          advertiser(std::move(advertiser)),
          admission(std::make_shared<Admission>(
              admissionRules(limits, bind, maxConnections, idleTimeout))) {
        if (this->bonjour && !this->advertiser) this->advertiser = makeAvahiAdvertiser();
    }

    const asio::any_io_executor executor;
    HTTPConnection::Strand strand;
    const std::uint16_t requestedPort;
    const Bind bind;
    const HTTPServerLimits limits;
    const std::chrono::steady_clock::duration idleTimeout;
    const std::size_t maxConnections;
    const std::optional<BonjourService> bonjour;
    const HTTPHandler handler;
    std::shared_ptr<ServiceAdvertiser> advertiser;
    // Who holds the slots and the body room, shared by the connections on every loop.
    const std::shared_ptr<Admission> admission;

    // The sockets accepted and not yet closed. A cut reaches a connection on its own loop, which
    // may lag behind the listener on a busy machine: while these reach the slots, the newcomers'
    // places and a few more, the listener waits, so that however fast a host reconnects the
    // server never holds more descriptors than its limits.
    const std::shared_ptr<std::atomic<std::size_t>> openSockets =
        std::make_shared<std::atomic<std::size_t>>(0);
    static constexpr std::size_t socketsInFlight = 8;
    std::size_t socketCap() const {
        return admission->rules().slots + admission->rules().freshSlots + socketsInFlight;
    }

    std::atomic<std::chrono::steady_clock::duration::rep> acceptPause{
        std::chrono::steady_clock::duration(std::chrono::milliseconds(100)).count()};

    // Strand only.
    std::shared_ptr<Listener> listener;
    std::vector<asio::io_context::executor_type> connectionLoops;  // none: the server's strand
    std::size_t nextLoop = 0;
    // Also those cut by the admission, until they have closed.
    std::unordered_map<HTTPConnection*, std::shared_ptr<HTTPConnection>> connections;

    std::atomic<std::int32_t> boundPort{-1};

    std::mutex failureLock;
    std::function<void(std::error_code)> onFailure;

    struct PendingStart {
        std::uint64_t id;
        std::function<void(std::exception_ptr)> fail;
    };
    std::mutex startLock;  // guards the three below; nothing is called while it is held
    std::optional<PendingStart> pendingStart;
    std::uint64_t startIds = 0;
    std::uint64_t stops = 0;

    void clearPendingStart(std::uint64_t id) {
        std::lock_guard guard(startLock);
        if (pendingStart && pendingStart->id == id) pendingStart.reset();
    }

    // Runs `work` on the server's strand and waits for it.
    template <typename Work>
    auto onStrandAndWait(Work work) -> decltype(work()) {
        return runAndWait(strand, std::move(work));
    }

    // Runs `work` on `on` and waits for it. Inline when the caller is on that strand or its loop
    // no longer runs, where waiting could never end. A loop can also stop after the check and
    // before it runs what was posted (a keeper stopping its server while the runtime ends its
    // loop): the work then runs here, once.
    template <typename Work>
    static auto runAndWait(const HTTPConnection::Strand& on, Work work) -> decltype(work()) {
        using Result = decltype(work());
        const auto loopStopped = [&on] { return on.get_inner_executor().context().stopped(); };
        if (on.running_in_this_thread() || loopStopped()) return work();
        struct Job {
            explicit Job(Work work) : task(std::move(work)) {}
            std::packaged_task<Result()> task;
            std::atomic<bool> claimed{false};
            void runOnce() {
                if (!claimed.exchange(true)) task();
            }
        };
        auto job = std::make_shared<Job>(std::move(work));
        auto result = job->task.get_future();
        asio::post(on, [job] { job->runOnce(); });
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (loopStopped()) job->runOnce();
        }
        return result.get();
    }

    void start(std::function<void(std::exception_ptr, std::uint16_t)> done) {
        std::uint64_t stopsAtStart;
        {
            std::lock_guard guard(startLock);
            stopsAtStart = stops;
        }
        auto flag = std::make_shared<OnceFlag>();
        auto end = std::make_shared<std::function<void(std::exception_ptr, std::uint16_t)>>(
            [flag, done = std::move(done)](std::exception_ptr error, std::uint16_t port) {
                if (flag->claim()) done(error, port);
            });
        asio::post(strand, [self = shared_from_this(), stopsAtStart, end] {
            self->listen(stopsAtStart, end);
        });
    }

    // On the strand: register the start, make the listener and report how it went.
    void listen(std::uint64_t stopsAtStart,
                std::shared_ptr<std::function<void(std::exception_ptr, std::uint16_t)>> end) {
        std::uint64_t id = 0;
        {
            std::unique_lock guard(startLock);
            if (stops != stopsAtStart) {
                guard.unlock();
                (*end)(cancellationError(), 0);
                return;
            }
            id = ++startIds;
            pendingStart = PendingStart{id, [end](std::exception_ptr error) { (*end)(error, 0); }};
        }

        auto next = std::make_shared<Listener>(strand);
        boost::system::error_code error = open(next->acceptor);
        if (listener) listener->close();
        listener = next;
        if (error) {
            next->close();
            clearPendingStart(id);
            (*end)(std::make_exception_ptr(std::system_error(toStd(error), "listen")), 0);
            return;
        }

        const std::uint16_t port = next->acceptor.local_endpoint(error).port();
        boundPort.store(port);
        clearPendingStart(id);
        // A stop that came meanwhile has ended the start already (or will find its pending
        // record gone); its teardown, queued behind this work, removes the listener.
        bool stopped = false;
        {
            std::lock_guard guard(startLock);
            stopped = stops != stopsAtStart;
        }
        if (!stopped) {
            if (bonjour && advertiser) next->advertisement = advertiser->advertise(*bonjour, port);
            asio::co_spawn(strand, acceptLoop(weak_from_this(), next), asio::detached);
        }
        (*end)(nullptr, port);
    }

    boost::system::error_code open(tcp::acceptor& acceptor) {
        boost::system::error_code error;
        tcp::endpoint endpoint;
        if (bind == Bind::loopback) {
            endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), requestedPort);
            acceptor.open(tcp::v4(), error);
        } else {
            // Every interface, IPv6 as well where the machine has it, as phones may reach us by
            // a .local name that resolves to either family.
            endpoint = tcp::endpoint(tcp::v6(), requestedPort);
            acceptor.open(tcp::v6(), error);
            if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
            if (error) {
                boost::system::error_code ignored;
                acceptor.close(ignored);
                endpoint = tcp::endpoint(tcp::v4(), requestedPort);
                error = {};
                acceptor.open(tcp::v4(), error);
            }
        }
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        return error;
    }

    static asio::awaitable<void> acceptLoop(std::weak_ptr<Impl> weak,
                                            std::shared_ptr<Listener> listener) {
        for (;;) {
            if (auto self = weak.lock(); self && self->openSockets->load() >= self->socketCap()) {
                listener->pause.expires_after(std::chrono::milliseconds(5));
                self.reset();  // a stop during the pause may end the server
                co_await listener->pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (listener->closed) co_return;
                continue;
            }
            auto [error, socket] =
                co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (listener->closed) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            if (error) {
                if (isTransientAcceptError(error)) continue;
                if (isShortageAcceptError(error)) {
                    listener->pause.expires_after(
                        std::chrono::steady_clock::duration(self->acceptPause.load()));
                    self.reset();  // a stop during the pause may end the server
                    co_await listener->pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                // The listener failed after it was listening: report it and leave restarting to
                // the owner. The dead listener stays until the next start or stop replaces it.
                listener->advertisement.reset();
                std::function<void(std::error_code)> onFailure;
                {
                    std::lock_guard guard(self->failureLock);
                    onFailure = self->onFailure;
                }
                if (onFailure) onFailure(toStd(error));
                co_return;
            }
            self->accept(std::move(socket));
        }
    }

    void accept(tcp::socket socket) {
        boost::system::error_code error;
        const auto endpoint = socket.remote_endpoint(error);
        if (error) return;
        // Every reply and stream line goes out in one write; without this, Nagle's algorithm
        // holds a small stream line until the previous one is acknowledged, which the peer's
        // delayed acknowledgement can put off for tens of milliseconds.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        keepAlive(socket);
        HTTPConnection::Strand connectionStrand = strand;
        if (!connectionLoops.empty()) {
            connectionStrand =
                HTTPConnection::Strand(connectionLoops[nextLoop++ % connectionLoops.size()]);
            if (!moveTo(connectionStrand, socket)) {
                socket.close(ignored);
                return;
            }
        }
        auto connection = std::make_shared<HTTPConnection>(std::move(socket), connectionStrand,
                                                           handler, idleTimeout, limits);
        openSockets->fetch_add(1);
        connection->socketHeld =
            std::shared_ptr<void>(nullptr, [open = openSockets](void*) { open->fetch_sub(1); });
        const std::string address = peerGroup(endpoint.address());
        // Called under no lock; the cut runs on the connection's own strand.
        auto entrant = admission->enter(
            address,
            [weak = std::weak_ptr<HTTPConnection>(connection), connectionStrand](Admission::Cut) {
                asio::dispatch(connectionStrand, [weak] {
                    if (auto cut = weak.lock()) cut->cut();
                });
            },
            std::chrono::steady_clock::now());
        if (!entrant) {
            // No place: the peer learns that the server is busy, not down, as far as the new
            // socket's empty buffer takes it at once; the connection, never started, closes its
            // socket as it goes.
            connection->turnAway(limits.retryAfter);
            return;
        }
        connection->admitted(
            std::move(entrant), PeerProof([weak = std::weak_ptr<Admission>(admission),
                                           address](const std::string& device) {
                if (auto proven = weak.lock())
                    proven->prove(address, device, std::chrono::steady_clock::now());
            }));
        auto* key = connection.get();
        connections.emplace(key, connection);
        // Called on the connection's strand: it is forgotten on the server's.
        connection->onClose = [weak = weak_from_this(), key] {
            auto self = weak.lock();
            if (!self) return;
            asio::dispatch(self->strand, [self, key] { self->connections.erase(key); });
        };
        asio::dispatch(connectionStrand, [connection] { connection->start(); });
    }

    // TCP keep-alive with the limits' times, so that a phone gone from the network without a
    // word is found while its connection waits.
    void keepAlive(tcp::socket& socket) const {
        if (limits.keepAliveIdle.count() <= 0) return;
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        const int fd = socket.native_handle();
        const int idle = static_cast<int>(limits.keepAliveIdle.count());
        const int interval =
            static_cast<int>(std::max<std::int64_t>(1, limits.keepAliveInterval.count()));
        const int count = std::max(1, limits.keepAliveCount);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }

    // Hands an accepted socket over to the loop of `to`; false when it cannot be.
    static bool moveTo(const HTTPConnection::Strand& to, tcp::socket& socket) {
        boost::system::error_code error;
        const tcp protocol = socket.local_endpoint(error).protocol();
        if (error) return false;
        const tcp::socket::native_handle_type handle = socket.release(error);
        if (error) return false;
        socket = tcp::socket(to, protocol, handle);
        return true;
    }

    // Closes a connection on its own strand and waits for it, unless this thread is its
    // loop's own, which could then never run it: there the close only goes on its way.
    static void closeOnItsStrand(const std::shared_ptr<HTTPConnection>& connection) {
        const HTTPConnection::Strand& own = connection->strand();
        if (own.get_inner_executor().running_in_this_thread()) {
            asio::dispatch(own, [connection] { connection->close(); });
            return;
        }
        runAndWait(own, [&connection] {
            connection->close();
            return 0;
        });
    }

    void stop() {
        std::optional<PendingStart> pending;
        {
            std::lock_guard guard(startLock);
            ++stops;
            pending = std::exchange(pendingStart, std::nullopt);
        }
        if (pending) pending->fail(cancellationError());
        const auto elsewhere = onStrandAndWait([this] { return teardown(); });
        for (const auto& connection : elsewhere)
            closeOnItsStrand(connection);
    }

    // Closes the listener and the connections on the server's strand; answers the connections
    // that run on loops of their own, for the caller to close there.
    std::vector<std::shared_ptr<HTTPConnection>> teardown() {
        if (listener) {
            listener->close();
            listener.reset();
        }
        auto open = std::exchange(connections, {});
        std::vector<std::shared_ptr<HTTPConnection>> elsewhere;
        for (auto& [key, connection] : open) {
            if (connection->strand() == strand)
                connection->close();
            else
                elsewhere.push_back(std::move(connection));
        }
        return elsewhere;
    }
};

HTTPServer::HTTPServer(asio::any_io_executor executor, std::uint16_t requestedPort, Bind bind,
                       HTTPServerLimits limits, std::chrono::steady_clock::duration idleTimeout,
                       std::size_t maxConnections, std::optional<BonjourService> bonjour,
                       HTTPHandler handler, std::shared_ptr<ServiceAdvertiser> advertiser)
    : impl_(std::make_shared<Impl>(std::move(executor), requestedPort, bind, limits, idleTimeout,
                                   maxConnections, std::move(bonjour), std::move(handler),
                                   std::move(advertiser))) {}

HTTPServer::~HTTPServer() {
    impl_->stop();
}

asio::awaitable<std::uint16_t> HTTPServer::start() {
    return asio::async_initiate<decltype(asio::use_awaitable),
                                void(std::exception_ptr, std::uint16_t)>(
        [impl = impl_](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            impl->start([shared, work](std::exception_ptr error, std::uint16_t port) {
                asio::post(work, [shared, error, port] { (*shared)(error, port); });
            });
        },
        asio::use_awaitable);
}

void HTTPServer::start(std::function<void(std::exception_ptr, std::uint16_t)> done) {
    impl_->start(std::move(done));
}

void HTTPServer::stop() {
    impl_->stop();
}

std::optional<std::uint16_t> HTTPServer::port() const {
    auto port = impl_->boundPort.load();
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

void HTTPServer::setAcceptPause(std::chrono::steady_clock::duration pause) {
    impl_->acceptPause.store(pause.count());
}

void HTTPServer::setConnectionLoops(const std::vector<asio::any_io_executor>& loops) {
    std::vector<asio::io_context::executor_type> converted;
    converted.reserve(loops.size());
    for (const auto& loop : loops)
        converted.push_back(loopExecutor(loop));
    // Queued on the strand, not waited for: the loop may not run yet, and a start queued later
    // finds them set.
    asio::post(impl_->strand, [impl = impl_, converted = std::move(converted)]() mutable {
        impl->connectionLoops = std::move(converted);
    });
}

void HTTPServer::setOnFailure(std::function<void(std::error_code)> onFailure) {
    std::lock_guard guard(impl_->failureLock);
    impl_->onFailure = std::move(onFailure);
}

std::size_t HTTPServer::connectionCount() const {
    return impl_->onStrandAndWait([impl = impl_.get()] { return impl->connections.size(); });
}

void HTTPServer::withdrawProof(const std::string& device) {
    impl_->admission->withdraw(device);
}

std::uint16_t HTTPServer::requestedPort() const {
    return impl_->requestedPort;
}
HTTPServer::Bind HTTPServer::bind() const {
    return impl_->bind;
}
const HTTPServerLimits& HTTPServer::limits() const {
    return impl_->limits;
}
std::chrono::steady_clock::duration HTTPServer::idleTimeout() const {
    return impl_->idleTimeout;
}
std::size_t HTTPServer::maxConnections() const {
    return impl_->maxConnections;
}
const std::optional<BonjourService>& HTTPServer::bonjour() const {
    return impl_->bonjour;
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
    }
    return false;
}

}  // namespace veltrimora
