// phone: a command-line phone for the hub's API, on the LAN or through a relay's web address.
//
//   phone --state FILE pair LINK [CODE] [--name NAME]
//   phone --state FILE request METHOD TARGET [--body TEXT | --body-file FILE] [--ct TYPE]
//                                            [--header NAME:VALUE]...
//   phone --state FILE stream [--query QUERY] [--max-events N] [--seconds S]
//   common: [--timeout SECONDS] [--url URL]...
//
// pair reads a pairing link ("veltrimora://pair?..."), sends the sealed pairing request with the
// link's code (or CODE) and keeps the phone's key and the hub's key and addresses in FILE (0600).
// The addresses are tried in order, the first that takes a connection serves; --url names the
// addresses to use instead of the link's (pair keeps them) or the state file's.
// request sends one sealed request (TARGET is a path with an optional "?query") and prints
// "status N", "content-type T" when there is one, an empty line and the opened body.
// stream opens the hub's event stream and prints each opened event as one JSON line.
//
// Exit status: 0 done; 1 no connection, a time-out or an unusable reply; 2 bad arguments, link
// or state file; 3 the hub refused (a plain error reply, a failed pairing, or a stream that
// ended with an "error" line); 4 a reply that does not open under the session.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_json.hpp"
#include "tools/phone/phone.hpp"

using namespace veltrimora;
using namespace veltrimora::phone;

namespace {

constexpr const char* usageText =
    "usage: phone --state FILE pair LINK [CODE] [--name NAME]\n"
    "       phone --state FILE request METHOD TARGET [--body TEXT | --body-file FILE]\n"
    "                          [--ct TYPE] [--header NAME:VALUE]...\n"
    "       phone --state FILE stream [--query QUERY] [--max-events N] [--seconds S]\n"
    "       phone --help\n"
    "common options:\n"
    "  --timeout SECONDS  limit of each operation (default 180)\n"
    "  --url URL          an http:// address of the hub to use instead of the link's (pair keeps\n"
    "                     it) or the state file's; repeat it for more; for example the LAN API\n"
    "                     on this machine, http://127.0.0.1:47900, when the link names none\n"
    "Addresses are http:// only: the hub's LAN API, or the relay stand-in's web address\n"
    "(http://127.0.0.1:PORT/h/HUBID, the last address of a link from a hub linked to it).\n"
    "Exit status: 0 done; 1 no connection, a time-out or an unusable reply; 2 bad arguments,\n"
    "link or state file; 3 the hub refused; 4 a reply that does not open under the session.\n";

// A mistake on the command line: the usage text follows the message.
struct ArgumentError : PhoneError {
    explicit ArgumentError(const std::string& what) : PhoneError(Case::usage, what) {}
};

ArgumentError usage(const std::string& what) {
    return ArgumentError(what);
}

struct Arguments {
    bool help = false;
    std::optional<std::string> state;
    std::vector<std::string> urls;
    std::vector<std::string> positional;
    std::optional<std::string> name;
    std::optional<std::string> body;
    std::optional<std::string> bodyFile;
    std::optional<std::string> contentType;
    std::map<std::string, std::string> headers;
    std::optional<std::string> query;
    std::optional<long long> maxEvents;
    std::optional<double> seconds;
    double timeout = 180;
};

double positiveSeconds(const std::string& option, const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0 || value > 1e7)
        throw usage(option + " needs a positive number of seconds, not \"" + text + "\"");
    return value;
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    const std::vector<std::string> all(argv + 1, argv + argc);
    static const std::vector<std::string> options = {
        "--state", "--name",       "--body",    "--body-file", "--ct", "--header",
        "--query", "--max-events", "--seconds", "--timeout",   "--url"};
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& word = all[i];
        if (word == "--help" || word == "-h") {
            args.help = true;
            return args;
        }
        if (word.size() < 2 || word[0] != '-') {
            args.positional.push_back(word);
            continue;
        }
        if (std::find(options.begin(), options.end(), word) == options.end())
            throw usage("unknown option " + word);
        if (i + 1 >= all.size()) throw usage(word + " needs a value");
        const std::string& value = all[++i];
        if (word == "--state") {
            args.state = value;
        } else if (word == "--name") {
            args.name = value;
        } else if (word == "--body") {
            args.body = value;
        } else if (word == "--body-file") {
            args.bodyFile = value;
        } else if (word == "--ct") {
            args.contentType = value;
        } else if (word == "--header") {
            const auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0)
                throw usage("--header needs NAME:VALUE, not \"" + value + "\"");
            std::string headerValue = value.substr(colon + 1);
            headerValue.erase(0, headerValue.find_first_not_of(' '));
            args.headers[value.substr(0, colon)] = headerValue;
        } else if (word == "--query") {
            args.query = value;
        } else if (word == "--max-events") {
            long long count = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), count);
            if (error != std::errc() || end != value.data() + value.size() || count <= 0)
                throw usage("--max-events needs a positive whole number, not \"" + value + "\"");
            args.maxEvents = count;
        } else if (word == "--seconds") {
            args.seconds = positiveSeconds(word, value);
        } else if (word == "--timeout") {
            args.timeout = positiveSeconds(word, value);
        } else {
            try {
                BaseURL::parse(value);
            } catch (const std::invalid_argument& error) {
                throw usage("--url needs an http:// address, not \"" + value + "\" (" +
                            error.what() + ")");
            }
            args.urls.push_back(value);
        }
    }
    if (!args.state) throw usage("--state FILE is required");
    if (args.positional.empty()) throw usage("no command given");
    return args;
}

std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

PhoneState pairedState(const Arguments& args) {
    auto state = PhoneState::load(*args.state);
    if (!state)
        throw PhoneError(PhoneError::Case::usage, "not paired: " + *args.state +
                                                      " does not exist (run phone --state " +
                                                      *args.state + " pair LINK first)");
    if (!args.urls.empty()) state->urls = args.urls;
    return *state;
}

std::string why(const PairingPayloadError& error) {
    switch (error.kind()) {
        case PairingPayloadError::Case::notPairingURL:
            return "it is not a veltrimora://pair link";
        case PairingPayloadError::Case::badCode:
            return "its code is not one item of six digits";
        case PairingPayloadError::Case::badHubKey:
            return "its hub key (h) is not one 32-byte base64url key";
        case PairingPayloadError::Case::noURL:
            return "it names no usable http or https address (u)";
    }
    return error.what();
}

int pairCommand(const Arguments& args) {
    if (args.positional.size() < 2 || args.positional.size() > 3)
        throw usage("pair needs LINK and optionally CODE");
    PairingPayload link;
    try {
        link = PairingPayload::fromLink(args.positional[1]);
    } catch (const PairingPayloadError& error) {
        throw PhoneError(PhoneError::Case::usage, "not a usable pairing link: " + why(error));
    }
    const std::string code = args.positional.size() == 3 ? args.positional[2] : link.code;
    if (!args.urls.empty()) link.urls = args.urls;
    const auto current = PhoneState::load(*args.state);
    Phone phone(millis(args.timeout));
    auto result = phone.pair(link, code, args.name.value_or("phone"), current);
    if (!result.answer.ok)
        throw PhoneError(PhoneError::Case::refused,
                         "pairing refused: " + result.answer.error.value_or("(no reason)"));
    result.state.save(*args.state);
    std::cout << "paired " << result.state.devId() << " with "
              << result.answer.hubName.value_or("(unnamed hub)") << std::endl;
    return 0;
}

int requestCommand(const Arguments& args) {
    if (args.positional.size() != 3) throw usage("request needs METHOD and TARGET");
    if (args.body && args.bodyFile) throw usage("give --body or --body-file, not both");
    std::optional<Bytes> body;
    if (args.body) body = toBytes(*args.body);
    if (args.bodyFile) {
        std::ifstream in(*args.bodyFile, std::ios::binary);
        if (!in) throw PhoneError(PhoneError::Case::usage, "cannot read " + *args.bodyFile);
        body = Bytes(std::istreambuf_iterator<char>(in), {});
    }
    const PhoneState state = pairedState(args);
    E2ERequest request =
        makeRequest(args.positional[1], args.positional[2], std::move(body), args.contentType);
    if (!args.headers.empty()) request.hdr = args.headers;
    Phone phone(millis(args.timeout));
    const E2EResponse reply = phone.request(state, request);
    std::cout << "status " << reply.status << "\n";
    if (reply.ct) std::cout << "content-type " << *reply.ct << "\n";
    std::cout << "\n";
    if (reply.body)
        std::cout.write(reinterpret_cast<const char*>(reply.body->data()),
                        static_cast<std::streamsize>(reply.body->size()));
    std::cout.flush();
    return 0;
}

int streamCommand(const Arguments& args) {
    if (args.positional.size() != 1) throw usage("stream takes no further words");
    const PhoneState state = pairedState(args);
    E2ERequest request = makeRequest("GET", "/api/v1/stream");
    request.query = args.query;
    const auto until =
        args.seconds ? std::chrono::steady_clock::now() + millis(*args.seconds) : Deadline::max();
    long long count = 0;
    std::optional<E2EStreamEvent> last;
    Phone phone(millis(args.timeout));
    phone.stream(
        state, request,
        [&](const E2EStreamEvent& event) {
            std::cout << E2EJSON::encodeText(event.toJson()) << std::endl;
            last = event;
            ++count;
            return !args.maxEvents || count < *args.maxEvents;
        },
        until);
    if (last && last->event == "error" && (!args.maxEvents || count < *args.maxEvents))
        throw PhoneError(PhoneError::Case::refused,
                         "the stream ended with an error: " + last->data.value_or(""));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse(argc, argv);
        if (args.help) {
            std::cout << usageText;
            return 0;
        }
        const std::string& command = args.positional.front();
        if (command == "pair") return pairCommand(args);
        if (command == "request") return requestCommand(args);
        if (command == "stream") return streamCommand(args);
        throw usage("unknown command " + command);
    } catch (const ArgumentError& error) {
        std::cerr << "phone: " << error.what() << "\n" << usageText;
        return error.exitCode();
    } catch (const PhoneError& error) {
        std::cerr << "phone: " << error.what() << "\n";
        return error.exitCode();
    } catch (const std::exception& error) {
        std::cerr << "phone: " << error.what() << "\n";
        return 1;
    }
}
