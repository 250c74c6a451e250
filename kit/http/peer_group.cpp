#include "kit/http/peer_group.hpp"

namespace veltrimora {

std::string peerGroup(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    // Asio names the scope of a link-local address after its "%".
    return v6.to_string();
}

}  // namespace veltrimora
