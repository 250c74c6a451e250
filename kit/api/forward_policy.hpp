#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace veltrimora::ForwardPolicy {

// Which opened phone requests may reach the hub program's HTTP API: GET and POST, plain
// canonical paths under /api/v1/ outside the pairing paths, queries of URL-safe characters.
// Pure and stateless; callable from any thread. Escapes are checked, never decoded: the hub
// gets path and query exactly as the phone sent them.

inline constexpr std::array<std::string_view, 2> allowedMethods{"GET", "POST"};
inline constexpr std::string_view prefix = "/api/v1/";
inline constexpr std::array<std::string_view, 1> blockedPrefixes{"/api/v1/pair/"};
inline constexpr std::string_view streamPath = "/api/v1/stream";
inline constexpr std::size_t maxPathBytes = 2048;
inline constexpr std::size_t maxQueryBytes = 8192;

// Why a request is not forwarded; the raw value is the error code the service answers.
enum class Denial { method, path, query };

// "method_not_allowed", "path_not_allowed", "bad_query".
std::string_view rawValue(Denial denial);
// The denial with that raw value; absent for any other text.
std::optional<Denial> denialFromRawValue(std::string_view raw);

// Absent when the request may be forwarded; else the first rule broken, in the order method,
// path, query. An absent or empty query is allowed.
std::optional<Denial> check(std::string_view method, std::string_view path,
                            std::optional<std::string_view> query);

bool pathAllowed(std::string_view path);
bool queryAllowed(std::string_view query);
// Every "%" starts two hex digits that are not %00; when strict, also not an encoded ".",
// "/" or "\".
bool escapesValid(std::string_view text, bool strict);

}  // namespace veltrimora::ForwardPolicy
