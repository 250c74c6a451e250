/*
 * Builds the messages a client sends to a SOCKS5 proxy and works out how much of a reply is left
 * to read. It does no I/O and keeps no state, so the caller keeps the order: greeting, password
 * request if the proxy picks that method, then connect request. Input that cannot be encoded
 * throws std::invalid_argument instead of yielding a partial message.
 */
#include "kit/reach/socks5.hpp"

#include <arpa/inet.h>

#include <array>
#include <stdexcept>

namespace veltrimora::Socks5 {
namespace {

constexpr std::uint8_t connectCommand = 1;
constexpr std::uint8_t ipv4 = 1;
constexpr std::uint8_t domainName = 3;
constexpr std::uint8_t ipv6 = 4;

void appendField(std::string& message, const std::string& field) {
    // The length goes out as one byte, so a longer field would wrap and misalign all that follows.
    if (field.size() > longestField) throw std::invalid_argument("longer than SOCKS5 allows");
    message += static_cast<char>(field.size());
    message += field;
}

}  // namespace

std::string greeting(bool withPassword) {
    std::string message{static_cast<char>(version)};
    if (withPassword) {
        message += {2, static_cast<char>(noAuthentication), static_cast<char>(userPassword)};
    } else {
        message += {1, static_cast<char>(noAuthentication)};
    }
    return message;
}

std::string passwordRequest(const std::string& user, const std::string& password) {
    std::string message{static_cast<char>(userPasswordVersion)};
    appendField(message, user);
    appendField(message, password);
    return message;
}

std::string connectRequest(const std::string& host, std::uint16_t port) {
    std::string message{static_cast<char>(version), static_cast<char>(connectCommand), 0};
    std::array<unsigned char, 16> address{};
    // Only literal addresses parse here, so a name falls through to the last branch without a
    // local DNS lookup.
    if (inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
        message += static_cast<char>(ipv4);
        message.append(reinterpret_cast<const char*>(address.data()), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), address.data()) == 1) {
        message += static_cast<char>(ipv6);
        message.append(reinterpret_cast<const char*>(address.data()), 16);
    } else {
        if (host.empty()) throw std::invalid_argument("no host");
        message += static_cast<char>(domainName);
        appendField(message, host);
    }
    // High byte first: port 443 goes out as 1, 187.
    message += static_cast<char>(port >> 8);
    message += static_cast<char>(port & 0xff);
    return message;
}

std::optional<std::size_t> replyRemainder(std::uint8_t addressType, std::uint8_t firstByte) {
    // The address's bytes after its first, then the two of the port.
    switch (addressType) {
        case ipv4:
            return 3 + 2;
        case ipv6:
            return 15 + 2;
        case domainName:
            // For a name the first byte is its length: 11 leaves 11 + 2 = 13 bytes.
            return std::size_t{firstByte} + 2;
        default:
            return std::nullopt;
    }
}

}  // namespace veltrimora::Socks5
