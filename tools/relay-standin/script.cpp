/*
 * Turns the JSON form of a handshake script into a Script value. Script::fromJSON walks the
 * top-level keys and hands the two step lists to parseSteps, which calls parseStep for each item.
 * Input that fails a check raises ScriptError, and since the result is built in a local and
 * returned at the end, the caller never gets a half-filled script.
 */
#include "tools/relay-standin/standin.hpp"

namespace veltrimora::standin {
namespace {

Step parseStep(const Json& item) {
    // Exactly one member is required, so begin() below is valid and its key alone names the step's
    // kind.
    if (!item.is_object() || item.size() != 1)
        throw ScriptError("a step is an object with one member: " + item.dump());
    const auto member = item.begin();
    const std::string& name = member.key();
    const Json& value = member.value();
    Step step;
    if (name == "text" || name == "binary") {
        if (!value.is_string()) throw ScriptError("\"" + name + "\" needs a string");
        step.kind = name == "text" ? Step::Kind::text : Step::Kind::binary;
        step.text = value.get<std::string>();
    } else if (name == "challenge") {
        // The member's value is not looked at here, nor for "verdict" and "drop": {"drop": null}
        // and {"drop": true} give the same step.
        step.kind = Step::Kind::challenge;
    } else if (name == "verdict") {
        step.kind = Step::Kind::verdict;
    } else if (name == "registered") {
        step.kind = Step::Kind::registered;
        // Any other value, such as true, leaves hubId unset.
        if (value.is_object() && value.contains("hubId")) {
            if (!value["hubId"].is_string()) throw ScriptError("\"hubId\" needs a string");
            step.hubId = value["hubId"].get<std::string>();
        }
    } else if (name == "close") {
        if (!value.is_number_unsigned() || value.get<unsigned>() > 4999)
            throw ScriptError("\"close\" needs a close code");
        step.kind = Step::Kind::close;
        step.code = static_cast<std::uint16_t>(value.get<unsigned>());
    } else if (name == "pause") {
        if (!value.is_number_unsigned()) throw ScriptError("\"pause\" needs milliseconds");
        step.kind = Step::Kind::pause;
        // Shares the field with the close code: {"pause": 250} replaces the default 1000 with 250.
        step.code = value.get<std::uint32_t>();
    } else if (name == "drop") {
        step.kind = Step::Kind::drop;
    } else {
        throw ScriptError("unknown step \"" + name + "\"");
    }
    return step;
}

std::vector<Step> parseSteps(const Json& json, const char* key) {
    if (!json.is_array()) throw ScriptError(std::string("\"") + key + "\" needs a list of steps");
    std::vector<Step> steps;
    for (const auto& item : json)
        steps.push_back(parseStep(item));
    return steps;
}

bool flag(const Json& json, const char* key) {
    if (!json.is_boolean()) throw ScriptError(std::string("\"") + key + "\" needs true or false");
    return json.get<bool>();
}

}  // namespace

// Starts from Script's defaults, not from a script already in force: {"pongs": false} still
// challenges after a hello.
Script Script::fromJSON(const Json& json) {
    if (!json.is_object()) throw ScriptError("the script is a JSON object");
    Script script;
    for (const auto& [key, value] : json.items()) {
        if (key == "upgrade") {
            // A value that is not a string equals neither word, so it is refused here too.
            if (value != "accept" && value != "refuse")
                throw ScriptError("\"upgrade\" is \"accept\" or \"refuse\"");
            script.refuseUpgrade = value == "refuse";
        } else if (key == "onHello") {
            // Replaces the default list whole; [] leaves no steps.
            script.onHello = parseSteps(value, "onHello");
        } else if (key == "onProof") {
            script.onProof = parseSteps(value, "onProof");
        } else if (key == "pongs") {
            script.pongs = flag(value, "pongs");
        } else if (key == "takeOver") {
            script.takeOver = flag(value, "takeOver");
        } else if (key == "hubKey") {
            if (!value.is_string()) throw ScriptError("\"hubKey\" needs a base64url key");
            script.hubKey = value.get<std::string>();
        } else {
            throw ScriptError("unknown script key \"" + key + "\"");
        }
    }
    return script;
}

}  // namespace veltrimora::standin
