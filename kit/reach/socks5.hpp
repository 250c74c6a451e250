#pragma once

// The client's side of a SOCKS5 proxy's handshake (RFC 1928), with the user and password method
// (RFC 1929): the bytes to send and how long the answers are. The relay link sends no other
// command than CONNECT.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltrimora::Socks5 {

inline constexpr std::uint8_t version = 5;
inline constexpr std::uint8_t noAuthentication = 0;
inline constexpr std::uint8_t userPassword = 2;
inline constexpr std::uint8_t noAcceptableMethod = 0xff;
// The version of the user and password exchange.
inline constexpr std::uint8_t userPasswordVersion = 1;
inline constexpr std::uint8_t succeeded = 0;
// The longest user, password or host name the messages can carry.
inline constexpr std::size_t longestField = 255;

// The methods offered: always without authentication, and with user and password when the
// proxy URL carries them (the proxy picks).
std::string greeting(bool withPassword);

// The user and password exchange; each at most longestField bytes.
std::string passwordRequest(const std::string& user, const std::string& password);

// CONNECT to host:port: an IPv4 or IPv6 address as an address, anything else as a name for
// the proxy to resolve (at most longestField bytes).
std::string connectRequest(const std::string& host, std::uint16_t port);

// The bytes of a reply that follow its first five (version, reply, reserved, address type and
// the address's first byte) for this address type; none for a type the protocol does not know.
std::optional<std::size_t> replyRemainder(std::uint8_t addressType, std::uint8_t firstByte);

}  // namespace veltrimora::Socks5
