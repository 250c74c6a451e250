#include "kit/reach/relay_frames.hpp"

#include "kit/api/json_text.hpp"

namespace veltrimora::RelayFrames {

std::string hello(const std::string& hubId, const std::string& hubPub) {
    return jsonText({{"hello", 1}, {"hubId", hubId}, {"hubPub", hubPub}});
}

std::string proof(const std::string& proof) {
    return jsonText({{"proof", proof}});
}

std::string ping(std::uint64_t n) {
    return R"({"ping":)" + std::to_string(n) + "}";
}

}  // namespace veltrimora::RelayFrames
