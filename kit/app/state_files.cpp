#include "kit/app/state_files.hpp"

#include <ctime>

#include "e2e/bytes.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {

namespace StateFiles {
namespace {

using Clock = std::chrono::system_clock;

// The date's whole second in UTC, rounded down (also before 1970).
std::tm utcSecond(Clock::time_point date) {
    const std::time_t seconds = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    return fields;
}

std::string format(Clock::time_point date, const char* pattern) {
    const std::tm fields = utcSecond(date);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &fields);
    return std::string(text, length);
}

}  // namespace

std::filesystem::path supportDirectory() {
    return xdgDataHome() / folderName;
}

std::string internetDateTime(Clock::time_point date) {
    return format(date, "%Y-%m-%dT%H:%M:%SZ");
}

std::string dateDescription(Clock::time_point date) {
    return format(date, "%Y-%m-%d %H:%M:%S +0000");
}

nlohmann::json pairingObject(std::string_view code, Clock::time_point expiresAt,
                             std::string_view link) {
    return {{"code", code}, {"expiresAt", internetDateTime(expiresAt)}, {"link", link}};
}

std::optional<std::string> fileText(const nlohmann::json& object) {
    std::string text;
    try {
        text = object.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A "/" can only stand inside a string of the JSON text, so each one becomes "\/" there.
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    escaped += '\n';
    return escaped;
}

}  // namespace StateFiles

void writeJSONFileAtomically(const nlohmann::json& object, const std::filesystem::path& target) {
    const std::optional<std::string> text = StateFiles::fileText(object);
    if (!text) return;
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    try {
        // Written on the GUI thread every few seconds: never wait for the disk's flush.
        PrivateFile::writeAtomically(target, toBytes(*text), temporary, false);
    } catch (const std::exception&) {
        // Other programs read these files; a failed write leaves the last one in place.
    }
}

}  // namespace veltrimora
