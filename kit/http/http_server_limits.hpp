#pragma once

#include <chrono>
#include <cstddef>

#include "kit/http/http_request_parser.hpp"

namespace veltrimora {

// What the HTTP server holds to, set in one place: the parser's limits on one request, and the
// rules by which its admission (admission.hpp) shares out the connection slots and the room of
// the bodies being received, with the times of a connection. Without the rules, a body trickled
// byte by byte, bodies sent slowly from many connections, heads that never end or replies never
// read would hold connection slots and memory.
struct HTTPServerLimits {
    HTTPLimits request;
    // The floor rate of a body, in bytes a second (at least 1): while slots or body room are
    // short, a body that fell behind it over the last `rateWindow` may be cut (answered 408
    // "timeout") for a newcomer. On a server with room a body may come slower; only the idle time
    // ends it.
    std::size_t minBodyRate = 65536;
    // What the bodies still being received on one server may hold in all, each counted at its
    // announced length from its head on; a body that finds no room is answered 503 "busy" at its
    // head, before any of it is read.
    std::size_t bodyBudget = 268435456;
    // The part of that budget that the bodies from one unproven client address may hold.
    std::size_t addressBodyBudget = 134217728;
    // The part of it that unproven addresses cannot take, kept for addresses that presented a
    // valid sealed request lately (paired phones); also what one of them may hold.
    std::size_t provenBodyBudget = 134217728;
    // The connection slots that one client address may hold on a server that every interface
    // reaches (a loopback server's clients are all this machine).
    std::size_t connectionsPerAddress = 16;
    // Of all the slots, the ones that unproven addresses cannot take on such a server.
    std::size_t provenConnections = 16;
    // Places beside the slots for connections whose first request head has not come yet, on
    // such a server: no body and no answer takes them, and when they are full a newcomer takes
    // the oldest one of the address that holds the most.
    std::size_t freshConnections = 16;
    // The largest body that a first request may bring in its newcomer's place.
    std::size_t freshBody = 65536;
    // How long an address stays proven after its last valid sealed request.
    std::chrono::seconds provenFor{600};
    // The wait that a 503 "busy" at a head asks for (its Retry-After).
    std::chrono::seconds retryAfter{2};
    // The time over which a body's rate is judged.
    std::chrono::milliseconds rateWindow{2000};
    // The time a request head may take from its first byte; the idle time when that is shorter.
    std::chrono::milliseconds headTimeout{10000};
    // TCP keep-alive on every connection, so that a peer that left the network without a word
    // is found: the first probe after this much silence (none at zero), then `keepAliveCount`
    // probes `keepAliveInterval` apart.
    std::chrono::seconds keepAliveIdle{30};
    std::chrono::seconds keepAliveInterval{10};
    int keepAliveCount = 3;
    friend bool operator==(const HTTPServerLimits&, const HTTPServerLimits&) = default;
};

}  // namespace veltrimora
