#include "kit/reach/computer_name.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>

namespace veltrimora::ComputerName {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The value of one shell-style assignment as systemd writes and reads it: single quotes keep
// everything, double quotes let a backslash escape the next character, and outside quotes a
// backslash escapes the next character and trailing blanks are dropped.
std::string unquote(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    std::string value;
    std::size_t keep = 0;  // length of value up to the last character that is not a plain blank
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '\'') {
            while (i < text.size() && text[i] != '\'')
                value += text[i++];
            ++i;
            keep = value.size();
        } else if (c == '"') {
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            ++i;
            keep = value.size();
        } else if (c == '\\' && i < text.size()) {
            value += text[i++];
            keep = value.size();
        } else {
            value += c;
            if (!isBlank(c)) keep = value.size();
        }
    }
    value.resize(keep);
    return value;
}

}  // namespace

std::optional<std::string> prettyHostName(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && isBlank(line[start]))
            ++start;
        if (start == line.size() || line[start] == '#' || line[start] == ';') continue;
        const std::size_t equals = line.find('=', start);
        if (equals == std::string::npos) continue;
        std::size_t end = equals;
        while (end > start && isBlank(line[end - 1]))
            --end;
        if (std::string_view(line).substr(start, end - start) != "PRETTY_HOSTNAME") continue;
        found = unquote(std::string_view(line).substr(equals + 1));
    }
    return found;
}

std::optional<std::string> hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

Sources systemSources() {
    return {[] { return prettyHostName(); }, [] { return hostName(); }};
}

std::string resolve(const Sources& sources) {
    if (sources.prettyHostName) {
        if (std::optional<std::string> pretty = sources.prettyHostName();
            pretty && !pretty->empty())
            return *pretty;
    }
    if (sources.hostName) {
        if (std::optional<std::string> host = sources.hostName()) return *host;
    }
    return fallback;
}

}  // namespace veltrimora::ComputerName
