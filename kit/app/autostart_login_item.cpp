#include "kit/app/autostart_login_item.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "kit/app/desktop_names.hpp"
#include "kit/support/private_file.hpp"
#include "kit/support/unicode_text.hpp"
#include "kit/support/xdg_paths.hpp"

namespace veltrimora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view groupHeader = "[Desktop Entry]";

std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The keys of the entry's main group as written (first occurrence wins), or nothing when the
// text has no such group.
std::optional<std::map<std::string, std::string, std::less<>>> mainGroup(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    bool seen = false, inside = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimSpaces(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inside = line == groupHeader;
            seen = seen || inside;
            continue;
        }
        std::size_t equals = line.find('=');
        if (!inside || equals == std::string_view::npos) continue;
        keys.emplace(std::string(trimSpaces(line.substr(0, equals))),
                     std::string(trimSpaces(line.substr(equals + 1))));
    }
    if (!seen) return std::nullopt;
    return keys;
}

// The escapes that every string value of a desktop entry may hold.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (char next = value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

std::string escapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Starts the program named by its one argument; found at this path on every desktop.
constexpr std::string_view envProgram = "/usr/bin/env";

// Inside a quoted Exec argument these four are written with a backslash.
bool escapedInQuotes(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

bool isExecutableFile(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// A program named without a folder is looked up in PATH, as the desktop does.
bool programExists(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return fs::path(program).is_absolute() && isExecutableFile(program);
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        std::size_t end = folders.find(':');
        std::string_view folder = folders.substr(0, end);
        folders.remove_prefix(end == std::string_view::npos ? folders.size() : end + 1);
        if (!folder.empty() && folder.front() == '/' &&
            isExecutableFile(fs::path(folder) / program)) {
            return true;
        }
    }
    return false;
}

}  // namespace

fs::path runningExecutable() {
    std::error_code error;
    fs::path executable = fs::canonical("/proc/self/exe", error);
    return error ? fs::path() : executable;
}

AutostartLoginItem::AutostartLoginItem()
    : AutostartLoginItem(xdgConfigHome() / "autostart", runningExecutable()) {}

AutostartLoginItem::AutostartLoginItem(fs::path autostartFolder, fs::path executable)
    : entryFile_(std::move(autostartFolder) / DesktopNames::autostartEntryFile),
      executable_(std::move(executable)) {}

LoginItemStatus AutostartLoginItem::status() const {
    PrivateFile::ReadResult file = PrivateFile::read(entryFile_);
    if (file.status == PrivateFile::ReadStatus::missing) return LoginItemStatus::notRegistered;
    if (file.status != PrivateFile::ReadStatus::ok) return LoginItemStatus::notFound;
    auto keys = mainGroup(toString(file.bytes));
    if (!keys) return LoginItemStatus::notFound;
    auto value = [&](std::string_view key) -> std::optional<std::string> {
        auto found = keys->find(key);
        if (found == keys->end()) return std::nullopt;
        return found->second;
    };
    // Hidden means deleted; desktops that switch an entry off write the other key.
    if (value("Hidden") == "true" || value("X-GNOME-Autostart-enabled") == "false") {
        return LoginItemStatus::notRegistered;
    }
    std::optional<std::string> exec = value("Exec");
    std::optional<std::string> program = exec ? execProgram(*exec) : std::nullopt;
    if (!program || !programExists(*program)) return LoginItemStatus::notFound;
    return LoginItemStatus::enabled;
}

void AutostartLoginItem::registerItem() {
    if (executable_.empty()) {
        throw std::system_error(ENOENT, std::generic_category(), "no executable to start");
    }
    PrivateFile::writeAtomically(entryFile_, toBytes(entryText(executable_)));
}

void AutostartLoginItem::unregisterItem() {
    if (::unlink(entryFile_.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot remove " + entryFile_.string());
    }
}

std::string AutostartLoginItem::entryText(const fs::path& executable) {
    return std::string(groupHeader) +
           "\n"
           "Type=Application\n"
           "Name=" +
           std::string(DesktopNames::desktopEntryName) + "\nExec=" + execValue(executable) +
           "\nIcon=" + std::string(DesktopNames::desktopEntryIcon) +
           "\nX-GNOME-Autostart-enabled=true\n";
}

std::string AutostartLoginItem::execValue(const fs::path& executable) {
    const std::string path = executable.string();
    bool representable = !path.empty() && UnicodeText::repairUTF8(path) == path;
    for (unsigned char c : path) {
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) representable = false;
    }
    if (!representable) {
        throw std::system_error(EINVAL, std::generic_category(),
                                "a desktop entry cannot start " + path);
    }
    // GLib looks the program up as written, before it turns "%%" back into "%", and refuses to
    // load an entry whose program it cannot find; so a path with a percent sign is started
    // through env, which every desktop finds.
    std::string quoted =
        path.find('%') == std::string::npos ? "\"" : std::string(envProgram) + " \"";
    for (char c : path) {
        if (escapedInQuotes(c)) quoted += '\\';
        if (c == '%') quoted += '%';  // a literal percent sign, not a field code
        quoted += c;
    }
    quoted += '"';
    // The value escapes apply on top of the quoting: one backslash in the path is four here.
    return escapeValue(quoted);
}

std::optional<std::string> AutostartLoginItem::execProgram(std::string_view value) {
    const std::string text = unescapeValue(value);
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return std::nullopt;
    // Our entry starts a path with a percent sign through env: the program is env's argument.
    const std::string envPrefix = std::string(envProgram) + ' ';
    if (text.compare(i, envPrefix.size(), envPrefix) == 0) {
        i = text.find_first_not_of(' ', i + envPrefix.size());
        if (i == std::string::npos) return std::nullopt;
    }
    std::string argument;
    if (text[i] == '"') {
        for (++i;; ++i) {
            if (i == text.size()) return std::nullopt;  // no closing quote
            if (text[i] == '"') break;
            if (text[i] == '\\' && i + 1 < text.size() && escapedInQuotes(text[i + 1])) ++i;
            argument += text[i];
        }
        if (++i < text.size() && text[i] != ' ') return std::nullopt;
    } else {
        argument = text.substr(i, text.find(' ', i) - i);
    }
    std::string program;
    for (std::size_t j = 0; j < argument.size(); ++j) {
        program += argument[j];
        if (argument[j] == '%' && j + 1 < argument.size() && argument[j + 1] == '%') ++j;
    }
    if (program.empty()) return std::nullopt;
    return program;
}

}  // namespace veltrimora
