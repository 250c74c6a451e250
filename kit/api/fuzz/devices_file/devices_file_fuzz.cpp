// The reader of "devices.json" as the store loads it: any bytes give either nothing (a file to
// move aside) or the devices worth keeping, each with a key that matches its id and push fields
// in their clean form; the file written from that list reads back as the same list.

#include <cstddef>
#include <cstdint>

#include "e2e/base64url.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/paired_device_store.hpp"

using namespace veltrimora;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<std::vector<PairedDevice>> list =
        PairedDeviceStore::decodeFile(fuzz::bytesOf(data, size));
    if (!list) return 0;
    for (const PairedDevice& device : *list) {
        std::optional<Bytes> key = Base64URL::decode(device.devPub);
        expect(key && key->size() == 32 && KeyId::of(*key) == device.devId,
               "a kept device's key matches its id");
        if (!device.token) {
            expect(!device.env && !device.platform, "a device without a token has no push kind");
        } else if (device.platform) {
            expect(*device.platform == "fcm" && !device.env, "an FCM device has no env");
        } else {
            expect(device.env == "development" || device.env == "production",
                   "an APNs device has a clean env");
        }
    }
    std::optional<std::vector<PairedDevice>> again =
        PairedDeviceStore::decodeFile(PairedDeviceStore::encodeFile(*list));
    expect(again == list, "the written file reads back as the same devices");
    return 0;
}
