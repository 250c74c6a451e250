#pragma once

// Phones with real keys in a real device store, the hub's view of their sessions, and a relay
// that records what it is given: what the push service needs around it in tests.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device_fixtures.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_session.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/push_service.hpp"

namespace veltrimora::testing {

class RecordingRelay : public PushRelay {
  public:
    boost::asio::awaitable<bool> send(std::string text) override {
        std::lock_guard guard(lock_);
        texts_.push_back(std::move(text));
        co_return answer_;
    }
    void answer(bool value) {
        std::lock_guard guard(lock_);
        answer_ = value;
    }
    std::vector<std::string> texts() const {
        std::lock_guard guard(lock_);
        return texts_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
    bool answer_ = true;
};

struct PairedPhone {
    PrivateKey key;
    PairedDevice device;
};

// A hub key, a store in a private folder and the phones paired with it.
class PushFixture : public TemporaryFolder {
  protected:
    void SetUp() override {
        TemporaryFolder::SetUp();
        store = std::make_shared<PairedDeviceStore>(root / "devices.json");
    }

    PairedPhone& pair(const std::string& name, std::optional<std::string> token = {},
                      std::optional<std::string> env = {},
                      std::optional<std::string> platform = {}) {
        PrivateKey key = PrivateKey::generate();
        PublicKey pub = key.publicKey();
        PairedDevice device{pub.base64url(), KeyId::of(pub.raw), name, 1700000000, std::move(token),
                            std::move(env),  std::move(platform)};
        store->add(device);
        phones.push_back(std::make_unique<PairedPhone>(PairedPhone{std::move(key), device}));
        return *phones.back();
    }

    // The hub's session with a paired device, as the end-to-end service derives it.
    PushService::SessionSource sessions() {
        return [this](const std::string& devId) -> std::optional<E2ESession> {
            if (withoutSession.count(devId)) return std::nullopt;
            auto device = store->device(devId);
            if (!device) return std::nullopt;
            return E2ESession::hubSide(hubKey, E2EKeys::publicKey(device->devPub));
        };
    }

    // The phone's own view of its session with the hub.
    E2ESession phoneSession(const PairedPhone& phone) const {
        return E2ESession::deviceSide(phone.key, hubKey.publicKey());
    }

    PrivateKey hubKey = PrivateKey::generate();
    std::shared_ptr<PairedDeviceStore> store;
    std::vector<std::unique_ptr<PairedPhone>> phones;
    std::set<std::string> withoutSession;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
};

}  // namespace veltrimora::testing
