/*
 * Sorts the failures of a listener into a few kinds and words each one for the user. An exception
 * is rethrown to learn its type, and network and socket errors then pass through one shared rule
 * that picks the kind. The port is not stored with the problem, so the caller supplies it when
 * asking for the text.
 */
#include "kit/reach/listen_problem.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kit/http/http_server.hpp"

namespace veltrimora {

namespace {

bool isSocketCategory(const std::error_category& category) {
    // Categories compare by identity, and errno values can travel under either of these two.
    return category == std::system_category() || category == std::generic_category();
}

}  // namespace

ListenProblem ListenProblem::init(const NetworkError& error, bool listenerWaiting) {
    // Compared by name: the number of "address in use" differs between systems.
    if (error.kind() == NetworkError::Kind::posix && error.code() == EADDRINUSE) {
        return addressInUse();
    }
    if (error.kind() == NetworkError::Kind::dns &&
        (error.code() == NetworkError::dnsPolicyDenied ||
         error.code() == NetworkError::dnsNotAuthorised)) {
        return localNetwork(error.description());
    }
    // The same error can end either way: ECONNREFUSED is waiting when it comes from a StartError,
    // but failed when a running listener reports it.
    return listenerWaiting ? waiting(error.description()) : failed(error.description());
}

ListenProblem ListenProblem::init(std::error_code error) {
    return init(NetworkError::from(error), false);
}

// Handlers are tried in order, so std::exception must stay below the two system_error types, which
// derive from it.
ListenProblem ListenProblem::init(const std::exception_ptr& error) {
    try {
        // A null pointer throws nothing and falls through to the last return.
        if (error) std::rethrow_exception(error);
    } catch (const HTTPServer::StartError& waiting) {
        return init(NetworkError::from(waiting.error()), true);
    } catch (const NetworkError& network) {
        return init(network, false);
    } catch (const std::system_error& system) {
        // The server reports its socket calls' errno values: the network errors of this system.
        if (isSocketCategory(system.code().category())) return init(system.code());
        // Comparing with std::errc asks the category for equivalence, so a foreign category can
        // match under a different number.
        if (system.code() == std::errc::address_in_use) return addressInUse();
        return failed(system.what());
    } catch (const boost::system::system_error& system) {
        if (system.code() == boost::asio::error::address_in_use) return addressInUse();
        return failed(system.what());
    } catch (const std::exception& other) {
        return failed(other.what());
    } catch (...) {
        return failed("unknown error");
    }
    return failed("unknown error");
}

// The detail of localNetwork is kept but not shown.
std::string ListenProblem::message(std::uint16_t port) const {
    std::string text;
    switch (kind) {
        case Case::localNetwork:
            text = localNetworkText;
            break;
        case Case::waiting:
            text.append(waitingOpening).append(detail).append(waitingClosing);
            break;
        case Case::failed:
            text.append(failedOpening).append(detail).append(failedClosing);
            break;
        case Case::addressInUse:
            text.append(portOpening).append(std::to_string(port)).append(addressInUseClosing);
            break;
        case Case::lingering:
            text.append(portOpening).append(std::to_string(port)).append(lingeringClosing);
            break;
    }
    return text;
}

}  // namespace veltrimora
