#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "kit/http/service_advertiser.hpp"

namespace veltrimora {
namespace {

// One service on its own Avahi client and poll thread. The client is made with
// AVAHI_CLIENT_NO_FAIL, so it waits for a daemon that is not (yet) there and comes back when a
// daemon restarts; every callback runs on the poll thread, which alone touches the fields below
// once the thread has started.
class AvahiAdvertisement final : public ServiceAdvertisement {
  public:
    AvahiAdvertisement(const BonjourService& service, std::uint16_t port)
        : service_(service), port_(port) {
        if (service_.name) name_ = service_.name;
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return;
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                   &AvahiAdvertisement::clientChanged, this, &error);
        // Without a client (no system bus at all) there is simply no advertisement.
        if (!client_) return;
        avahi_threaded_poll_start(poll_);
    }

    ~AvahiAdvertisement() override {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (group_) avahi_entry_group_free(group_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    AvahiAdvertisement(const AvahiAdvertisement&) = delete;
    AvahiAdvertisement& operator=(const AvahiAdvertisement&) = delete;

  private:
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiAdvertisement*>(context);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->publish(client);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is changing; publish again once the client runs.
                if (self->group_) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_CONNECTING:
            case AVAHI_CLIENT_FAILURE:
                // The daemon went away; its groups went with it.
                if (self->group_) {
                    avahi_entry_group_free(self->group_);
                    self->group_ = nullptr;
                }
                break;
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiAdvertisement*>(context);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->pickAlternativeName();
            avahi_entry_group_reset(group);
            self->publish(avahi_entry_group_get_client(group));
        }
    }

    void pickAlternativeName() {
        char* next = avahi_alternative_service_name(name_ ? name_->c_str() : "Veltrimora");
        if (next) {
            name_ = std::string(next);
            avahi_free(next);
        }
    }

    void publish(AvahiClient* client) {
        if (!group_) {
            group_ = avahi_entry_group_new(client, &AvahiAdvertisement::groupChanged, this);
            if (!group_) return;
        }
        if (!avahi_entry_group_is_empty(group_)) return;
        if (!name_) {
            const char* host = avahi_client_get_host_name(client);
            name_ = std::string(host ? host : "Veltrimora");
        }
        for (int attempt = 0; attempt < 16; ++attempt) {
            int rc = avahi_entry_group_add_service(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_->c_str(),
                service_.type.c_str(), service_.domain ? service_.domain->c_str() : nullptr,
                nullptr, port_, nullptr);
            if (rc == AVAHI_ERR_COLLISION) {
                pickAlternativeName();
                avahi_entry_group_reset(group_);
                continue;
            }
            if (rc == AVAHI_OK) avahi_entry_group_commit(group_);
            return;
        }
    }

    const BonjourService service_;
    const std::uint16_t port_;
    std::optional<std::string> name_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
};

class AvahiAdvertiser final : public ServiceAdvertiser {
  public:
    std::unique_ptr<ServiceAdvertisement> advertise(const BonjourService& service,
                                                    std::uint16_t port) override {
        return std::make_unique<AvahiAdvertisement>(service, port);
    }
};

}  // namespace

std::shared_ptr<ServiceAdvertiser> makeAvahiAdvertiser() {
    return std::make_shared<AvahiAdvertiser>();
}

}  // namespace veltrimora
