#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace veltrimora {

// The name that the server's admission counts a client address by: the exact address, an IPv4
// one also when it reaches a dual-stack socket as an IPv4-mapped IPv6 address, an IPv6 one with
// its scope (a link-local address means another host on every link). Never a prefix: on a home
// LAN every host has its IPv6 addresses in the same /64, so a prefix would put a paired phone in
// one group with every other host. A host that gives itself many addresses gains no more than
// the newcomers' places share out (admission.hpp).
std::string peerGroup(const boost::asio::ip::address& address);

}  // namespace veltrimora
