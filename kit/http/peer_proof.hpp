#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace veltrimora {

// What a request's handler calls once the request proved who sent it (a sealed envelope that
// opened and passed every check), naming the paired device: the server then counts the
// request's client address as that device's when it shares out its slots and body room.
// Requests that came another way than a connection of the server (the relay's) carry none, and
// calling it does nothing. Copies share the call; it is safe from any thread, also after the
// connection or the server is gone.
class PeerProof {
  public:
    PeerProof() = default;
    explicit PeerProof(std::function<void(const std::string&)> prove)
        : prove_(
              std::make_shared<const std::function<void(const std::string&)>>(std::move(prove))) {}

    void proven(const std::string& device) const {
        if (prove_ && *prove_) (*prove_)(device);
    }

    // No part of a request's value.
    friend bool operator==(const PeerProof&, const PeerProof&) { return true; }

  private:
    std::shared_ptr<const std::function<void(const std::string&)>> prove_;
};

}  // namespace veltrimora
