// The reader of the user's settings file: any bytes are either a file that cannot be used or an
// object; storing a value in that object and writing it as setValue does gives a file that reads
// back as the same object.

#include <cstddef>
#include <cstdint>

#include "e2e/e2e_json.hpp"
#include "e2e/fuzz/fuzz_check.hpp"
#include "kit/support/user_settings.hpp"

using namespace veltrimora;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<nlohmann::json> object = UserSettings::parse(fuzz::bytesOf(data, size));
    if (!object) return 0;
    expect(object->is_object(), "a usable file is an object");
    (*object)["welcomeShown"] = true;
    expect(UserSettings::parse(E2EJSON::encode(*object)) == object,
           "the written settings read back");
    return 0;
}
