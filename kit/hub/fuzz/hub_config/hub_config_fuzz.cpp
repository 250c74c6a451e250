// The readers of the hub's "config.json": any bytes are either a broken file (no object, and a
// reading with neither token nor port) or an object; the object written back, as the repair of
// its edition does, reads as the same object with only "edition" changed, and gives the same
// token and port.

#include <cstddef>
#include <cstdint>

#include "e2e/fuzz/fuzz_check.hpp"
#include "kit/hub/hub_config_file.hpp"

using namespace veltrimora;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes = fuzz::bytesOf(data, size);
    std::optional<HubConfigFile::Json> object = HubConfigFile::parseObject(bytes);
    HubConfigFile::Reading reading = HubConfigFile::parseReading(bytes);
    if (!object) {
        expect(reading == HubConfigFile::Reading{}, "a broken file gives no token and no port");
        return 0;
    }
    if (reading.token) expect(!reading.token->empty(), "an empty token reads as none");

    HubConfigFile::Json fixed = *object;
    fixed["edition"] = HubConfigFile::edition;
    Bytes written = HubConfigFile::fileBytes(fixed);
    expect(HubConfigFile::parseObject(written) == fixed, "the written object reads back");
    expect(HubConfigFile::parseReading(written) == reading, "the written file reads the same");
    return 0;
}
