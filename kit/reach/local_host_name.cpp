#include "kit/reach/local_host_name.hpp"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>

#include <memory>

namespace veltrimora {
namespace {

void ignoreStateChange(AvahiClient*, AvahiClientState, void*) {}

}  // namespace

std::optional<std::string> AvahiLocalHostName::publishedHostName() {
    std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(
        avahi_simple_poll_new(), &avahi_simple_poll_free);
    if (!poll) return std::nullopt;
    // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon owns its bus name,
    // instead of waiting for one to appear. The name queries below are plain blocking calls, so
    // the poll loop never has to run.
    int error = 0;
    std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                         &ignoreStateChange, nullptr, &error),
        &avahi_client_free);
    if (!client) return std::nullopt;
    // While the daemon still probes its name (or lost it to another host) nobody answers for it.
    if (avahi_client_get_state(client.get()) != AVAHI_CLIENT_S_RUNNING) return std::nullopt;
    const char* name = avahi_client_get_host_name(client.get());
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

}  // namespace veltrimora
