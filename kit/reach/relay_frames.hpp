#pragma once

// The texts the hub sends to the relay. Replies, chunks and ends are put together from fixed
// fragments, never by a JSON writer: members in a fixed order, no spaces, the request id as it
// came (the id rule leaves nothing to escape), and the body as the body rule gives it. A large
// reply body is copied at most once, into its frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"

namespace veltrimora::RelayFrames {

// {"hello":1,"hubId":"…","hubPub":"…"}
std::string hello(const std::string& hubId, const std::string& hubPub);
// {"proof":"…"}
std::string proof(const std::string& proof);
// {"ping":n}
std::string ping(std::uint64_t n);

// {"id":"…","kind":"res","status":n,"body":B}
std::string response(std::string_view id, int status, const Bytes& body);
// The text before and after the body of a res frame whose body the body rule takes as it is
// (JSON, ASCII only), so that the frame can go out without a copy of the body; none otherwise.
struct Framing {
    std::string head;
    std::string tail;
};
std::optional<Framing> responseFraming(std::string_view id, int status, const Bytes& body);
// {"id":"…","kind":"chunk","body":B}, B of the block without the line breaks at its end.
std::string chunk(std::string_view id, const Bytes& block);
// {"id":"…","kind":"end"}
std::string end(std::string_view id);

// The body rule: "null" for a body of blanks only; a body whose first non-blank byte is "{" or
// "[" as it is (taken for JSON, not checked); anything else as one JSON string, with "/" escaped
// as "\/". Invalid UTF-8 becomes U+FFFD either way.
std::string bodyJSON(std::string_view body);
void appendBodyJSON(std::string& out, std::string_view body);

// The block without the CR and LF bytes at its end.
std::string_view trimLineBreaks(std::string_view block);

// 1 to 64 bytes, each a letter, a digit, "_" or "-".
bool isValidID(std::string_view id);

}  // namespace veltrimora::RelayFrames
