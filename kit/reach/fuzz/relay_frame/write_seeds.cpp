// Writes the sealed seeds of the relay-frame target: request frames whose bodies are requests of
// the fixed phone at the target's fixed time, sealed with fixed nonces, so the files stay the
// same whenever they are written again.
//   relay_frame_write_seeds FOLDER

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "e2e/e2e_request.hpp"
#include "e2e/fuzz/fixed_sessions.hpp"

using namespace veltrimora;

namespace {

void write(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    std::ofstream out(folder / name, std::ios::binary);
    out << text;
}

std::string sealed(const E2ERequest& request, std::uint8_t nonceFill) {
    return toString(fuzz::fixedParties()
                        .phone.sealRequest(request, Bytes(E2ESession::nonceSize, nonceFill))
                        .json());
}

std::string frame(const std::string& id, const std::string& kind, const std::string& body) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","body":)" + body + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: relay_frame_write_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    constexpr std::int64_t now = 1700000000;

    const std::string get =
        sealed(E2ERequest{"q1", now, "GET", "/api/v1/status", {}, {}, {}, {}}, 1);
    const std::string post = sealed(E2ERequest{"q2",
                                               now,
                                               "POST",
                                               "/api/v1/send",
                                               {},
                                               toBytes(R"({"t":"hi"})"),
                                               "application/json",
                                               {}},
                                    2);
    const std::string stream =
        sealed(E2ERequest{"q3", now, "GET", "/api/v1/stream", "delta=1", {}, {}, {}}, 3);
    const std::string openStream =
        sealed(E2ERequest{"q4", now, "GET", "/api/v1/stream", "open=1", {}, {}, {}}, 4);
    const std::string old =
        sealed(E2ERequest{"q5", now - 3600, "GET", "/api/v1/status", {}, {}, {}, {}}, 5);

    write(folder, "sealed_req", frame("r1", "req", get));
    write(folder, "sealed_post", frame("r2", "req", post));
    write(folder, "sealed_stream", frame("s1", "stream", stream));
    write(folder, "sealed_stream_as_req", frame("s1", "req", stream));
    write(folder, "sealed_too_old", frame("r5", "req", old));
    // A stream that stays open, cancelled by the relay; and one left to the client's stop.
    write(folder, "sealed_open_stream_cancelled",
          frame("s2", "stream", openStream) + "\n" + R"({"id":"s2","kind":"cancel"})");
    write(folder, "sealed_open_stream", frame("s2", "stream", openStream));
    // The same request twice under one id (the replay guard answers the second), and one id for
    // two requests at once.
    write(folder, "sealed_replayed", frame("r1", "req", get) + "\n" + frame("r2", "req", get));
    write(folder, "sealed_same_id",
          frame("r1", "req", get) + "\n" + frame("r1", "stream", openStream));
    write(folder, "sealed_mixed",
          frame("r1", "req", get) + "\n" + R"({"id":"p1","kind":"pushed","status":410})" + "\n" +
              frame("s1", "stream", stream) + "\n" + R"({"pong":1})" + "\n" +
              R"({"error":"replaced"})" + "\n" + frame("r2", "req", post));
    return 0;
}
