/*
 * Writes fields as JSON text; a failed encoding looks the same as no fields.
 */
#include "kit/api/json_text.hpp"

namespace veltrimora {

std::string jsonText(const E2EJSON::Json::object_t& fields) {
    try {
        return E2EJSON::encodeText(E2EJSON::Json(fields));
    } catch (const E2EJSON::Error&) {
        return "{}";
    }
}

}  // namespace veltrimora
