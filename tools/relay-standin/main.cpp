// relay-standin: a relay service for tests and manual checks of the hub's relay client.
// Run it with --help for the options and the control interface.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <iostream>

#include "e2e/relay_proof.hpp"
#include "tools/relay-standin/standin.hpp"

using namespace veltrimora;
using namespace veltrimora::standin;
namespace asio = boost::asio;

namespace {

// Goes to standard output for --help and to standard error after a wrong argument. Options, paths
// and defaults are repeated here by hand, so a change to parse(), the control paths or the script
// steps needs the same change in this text.
constexpr const char* helpText =
    R"(usage: relay-standin [--host ADDRESS] [--port N] [--control-port N]
                     [--cert FILE --key FILE] [--salt TEXT]

A relay service for the hub's relay client. It accepts WebSocket connections from hubs, runs the
handshake (hello, then a challenge with a fresh X25519 key and a 32-byte nonce, then the proof
check, then {"hubId":"...","registered":1}), answers {"ping":n} with {"pong":n}, and logs every
frame. When a hub registers again, its older connection gets {"error":"replaced"} and close 4409.

Phones reach a registered hub through the relay's web address on the same port (the last address
of the hub's pairing link, http://127.0.0.1:PORT/h/HUBID, or https:// with --cert):
  POST /h/HUBID/e2e             the sealed request goes to the hub as {"body", "id", "kind":"req"};
                                the hub's "res" frame comes back as the reply (its status and
                                body); 404 {"error":"hub_offline"} when the hub is not registered,
                                502 {"error":"hub_gone"} when its connection ends first
  POST /h/HUBID/e2e/stream      the same as "kind":"stream": each "chunk" frame comes back as one
                                line of a chunked reply, the "end" frame ends it; a phone that
                                hangs up makes the stand-in send the hub a "cancel" frame
  The phone tool does this: phone --state FILE pair LINK, then request and stream, as on the LAN.

  --host ADDRESS      IP address to listen on (default 127.0.0.1)
  --port N            WebSocket port (default 0: a free one)
  --control-port N    control port on 127.0.0.1 (default 0: a free one)
  --cert FILE --key FILE
                      serve wss:// with this PEM certificate chain and key (default ws://)
  --salt TEXT         proof salt of 16 characters (default: the build's)

When it listens it prints one line and then runs until SIGINT or SIGTERM:
  relay-standin ready relay=ws://127.0.0.1:PORT/hub control=http://127.0.0.1:PORT

Control interface (JSON over HTTP on the control port):
  GET  /state                   {"accepted", "registrations", "connections": [{"conn",
                                "registered", "hubId", "flooded" (flood frames written)}]}
  GET  /events?from=N&wait=MS   {"events": [...], "next": N}: the log from event N on, waiting
                                up to MS milliseconds for one. Events carry "seq", "conn" and
                                "type": open, hello, registered, refused, text ("text"; above
                                1 MiB "size" and "head"), binary ("size"), closed ("code" the
                                hub sent), end, upgrade-refused, tls-failed, phone (a phone's
                                request: "id" and "kind" of its frame, "hubConn"), flooded
                                ("count" sent)
  POST /script                  how to answer hubs from now on; every key is optional:
                                {"upgrade": "accept" | "refuse",
                                 "onHello": [steps], default [{"challenge": {}}],
                                 "onProof": [steps], default [{"verdict": {}}],
                                 "pongs": true, "takeOver": true,
                                 "hubKey": "base64url key to check proofs against"}
                                steps: {"text": "..."}, {"binary": "..."}, {"challenge": {}},
                                {"verdict": {}}, {"registered": {"hubId": "..."}},
                                {"close": CODE}, {"drop": true}, {"pause": MS} (read nothing
                                from the hub for MS milliseconds)
  POST /send                    {"text": "..."} or {"binary": "..."}: one frame to a hub, as a
                                phone's request ("req", "stream", "cancel") or a report
                                ("pushed") would come
  POST /flood                   {"text": "...", "count": N}: N frames to a hub, each the text
                                with every "{n}" replaced by its number from 0, sent as fast as
                                the hub reads them (after frames queued before); with /pause
                                first, a relay that floods and never reads
  POST /close                   {"code": CODE}: close a hub's connection with this code
  POST /drop                    {}: end a hub's TCP connection without a close frame
  POST /pause                   {"ms": N}: read nothing from a hub for N milliseconds once the
                                message being read is complete (its sends back up meanwhile)
  /send, /flood, /close, /drop and /pause act on the newest registered connection, or on
  {"conn": N}.

Exit status: 0 after a signal; 1 when it cannot listen; 2 for bad arguments.
)";

// A type of its own lets main() answer wrong arguments, and nothing else, with the help text and
// status 2.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads into an unsigned first, so 70000 is seen as too large instead of wrapping to 4464. "80x"
// fails because reading stops before the end of the text. 0 is valid and leaves the choice of a
// free port to the system.
std::uint16_t portValue(const std::string& option, const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535)
        throw ArgumentError(option + " needs a port (0-65535), not \"" + text + "\"");
    return static_cast<std::uint16_t>(value);
}

// Each option except help takes the next argument as its value, whatever it looks like: "--host
// --port" sets the host to "--port". A repeated option overwrites the earlier value.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << helpText;
            // Leaves before main() has created the loop or opened a port. std::exit also flushes
            // the help text; arguments after --help are not looked at.
            std::exit(0);
        }
        // Names are checked before the value is fetched, so a trailing unknown option is reported
        // as unknown and not as lacking a value. It also means that the last branch below can only
        // be --salt.
        if (option != "--host" && option != "--port" && option != "--control-port" &&
            option != "--cert" && option != "--key" && option != "--salt")
            throw ArgumentError("unknown option " + option);
        if (i + 1 >= argc) throw ArgumentError(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--host") {
            options.host = value;
        } else if (option == "--port") {
            options.port = portValue(option, value);
        } else if (option == "--control-port") {
            options.controlPort = portValue(option, value);
        } else if (option == "--cert") {
            options.certificate = value;
        } else if (option == "--key") {
            options.key = value;
        } else {
            // The length is counted in bytes against the build's own salt, so a character outside
            // ASCII counts as more than one.
            if (value.size() != RelayProof::proofKeySalt.size())
                throw ArgumentError("--salt needs exactly 16 characters");
            options.salt = value;
        }
    }
    // Checked after the loop, so the two options may come in either order. One alone is refused;
    // both or neither pass.
    if (options.certificate.has_value() != options.key.has_value())
        throw ArgumentError("--cert and --key go together");
    return options;
}

}  // namespace

// The relay listens first, within its constructor, and failure there is an exception. The control
// port reports later through a callback on the loop, so its failure has to travel through `status`
// to the end of main().
int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const ArgumentError& error) {
        std::cerr << "relay-standin: " << error.what() << "\n" << helpText;
        return 2;
    }

    // One thread runs this loop. The log, the relay and the control interface share their state
    // without locks on that condition; a second thread in run() would break it.
    asio::io_context io(1);
    // Declared before the relay and the control interface, which both keep a reference to it and
    // are therefore destroyed first.
    EventLog log;
    std::unique_ptr<Relay> relay;
    try {
        // Also loads the certificate and key when given, so an unreadable file ends up in the same
        // handler as a port in use.
        relay = std::make_unique<Relay>(io, options, log);
    } catch (const std::exception& error) {
        std::cerr << "relay-standin: cannot listen on " << options.host << ":" << options.port
                  << ": " << error.what() << "\n";
        return 1;
    }
    Control control(io, options.controlPort, *relay, log);
    int status = 0;
    // The callback holds references to locals of main(), which stay valid because main() remains
    // in io.run() while it can be called.
    control.start([&](std::exception_ptr error, std::uint16_t port) {
        if (error) {
            std::cerr << "relay-standin: cannot listen on the control port\n";
            status = 1;
            // The relay's pending accept and the signal wait would otherwise keep run() from
            // returning.
            io.stop();
            return;
        }
        // Printed once both ports are known: the relay has listened since its constructor, and
        // this callback brings the control port. std::endl flushes, so a test reading a pipe gets
        // the line at once, and _exit, which flushes nothing, cannot lose it.
        std::cout << "relay-standin ready relay=" << relay->url()
                  << " control=http://127.0.0.1:" << port << std::endl;
    });

    // A tool that tests kill at will: a signal ends it at once.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // An error here means that the wait was cancelled, not that a signal came.
    signals.async_wait([](boost::system::error_code error, int) {
        if (!error) _exit(0);
    });
    io.run();
    // Leaves without running destructors, as coroutines may still be suspended with references to
    // the objects above.
    if (status != 0) _exit(status);
    return status;
}
