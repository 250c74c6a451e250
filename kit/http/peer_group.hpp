#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace veltrimora {

// The group that the server's admission counts a client address in: an IPv4 address by itself
// (also when it reaches a dual-stack socket as an IPv4-mapped IPv6 address), an IPv6 address by
// its /64, the part a host may not choose, since one host can give itself any number of
// addresses within it.
std::string peerGroup(const boost::asio::ip::address& address);

}  // namespace veltrimora
