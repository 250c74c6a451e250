#pragma once

// The texts the hub sends to the relay.

#include <cstdint>
#include <string>

namespace veltrimora::RelayFrames {

// {"hello":1,"hubId":"…","hubPub":"…"}
std::string hello(const std::string& hubId, const std::string& hubPub);
// {"proof":"…"}
std::string proof(const std::string& proof);
// {"ping":n}
std::string ping(std::uint64_t n);

}  // namespace veltrimora::RelayFrames
