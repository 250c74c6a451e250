// Writes the seed envelopes of the envelope target: requests and pairing requests sealed for the
// fixed keys with fixed nonces, so the files stay the same whenever they are written again.
//   envelope_write_seeds FOLDER

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_pair_request.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/fuzz/fixed_sessions.hpp"

using namespace veltrimora;

namespace {

void write(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes nonce(std::uint8_t fill) {
    return Bytes(E2ESession::nonceSize, fill);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: envelope_write_seeds FOLDER\n";
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const fuzz::FixedParties& parties = fuzz::fixedParties();

    E2ERequest get{"r1", 1700000000, "GET", "/api/v1/status", {}, {}, {}, {}};
    E2ERequest post{"r2",
                    1700000000,
                    "POST",
                    "/api/v1/send",
                    "x=1",
                    toBytes("{\"t\":\"hi\"}"),
                    "application/json",
                    std::map<std::string, std::string>{{"X-Language", "ja"}, {"x-machine", "mac"}}};
    write(folder, "sealed_get", parties.phone.sealRequest(get, nonce(1)).json());
    write(folder, "sealed_post", parties.phone.sealRequest(post, nonce(2)).json());
    write(folder, "sealed_stream",
          parties.phone
              .sealRequest(E2ERequest{"s1", 1700000000, "GET", "/api/v1/stream", {}, {}, {}, {}},
                           nonce(3))
              .json());
    E2EPairRequest pair =
        E2EPairRequest::pair("123456", "Pixel", parties.newPhoneKey.publicKey().base64url());
    write(folder, "sealed_pair", parties.newPhone.sealPairRequest(pair, nonce(4)).json());
    // Sealed texts that are not the record the hub expects.
    write(folder, "sealed_not_json", parties.phone.sealRequest(toBytes("[1,"), nonce(5)).json());
    write(folder, "sealed_pair_as_request",
          parties.phone.sealRequest(pair.encode(), nonce(6)).json());
    return 0;
}
