// What an end of the hub means to the user: the classification, the sentence and the few lines
// of output shown with it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>

#include "kit/hub/hub_process.hpp"
#include "kit/support/unicode_text.hpp"

namespace veltrimora {
namespace {

// Turns the end of a hub child into a reason, a user-facing sentence and a short log excerpt.
// After an exit the supervisor reads the log from the child's start offset with readLogTail, looks
// for another hub through lockHolderPID, and gives both to classifyExit. A port clash is then
// refined by portTaken, and tailLines shortens the same log text for display. ExitInfo::message()
// later words the stored reason. The functions share no state, and unreadable files give empty
// results rather than errors.
constexpr std::uint64_t tailBytes = 8192;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

std::size_t characterCount(std::string_view text) {
    // Counts on the boundaries including both ends of the text, so that n characters give n + 1
    // entries; an empty list would make the subtraction wrap.
    return UnicodeText::characterBoundaries(text).size() - 1;
}

bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Closes a descriptor at the end of a scope; an error of the close does not matter here.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string HubProcess::ExitInfo::message() const {
    constexpr std::string_view lockTail =
        "が同じ置き場（hub.lock）を使っていて起こせません。古いハブが残っていれば止めてください"
        "（PC を再起動しても止まります）";
    switch (reason.kind) {
        case Reason::Case::lockHeld:
            if (reason.pid) {
                return "別のハブ（PID " + std::to_string(*reason.pid) + "）" +
                       std::string(lockTail);
            }
            return "別のハブ" + std::string(lockTail);
        case Reason::Case::portInUse:
            return "127.0.0.1:" + std::to_string(reason.port) +
                   " をほかのアプリが使っていて、ハブが待ち受けできません。そのアプリを終了して"
                   "ください";
        case Reason::Case::portInUseByOtherUser:
            return "127.0.0.1:" + std::to_string(reason.port) +
                   " を別のユーザーのアプリが使っていて、ハブが待ち受けできません。電話の要求は"
                   "そのアプリには渡しません。そのアプリを終了してもらってください";
        // Leaves the switch for the sentences below, where status is a signal number if signaled
        // is set and an exit code otherwise.
        case Reason::Case::crashed:
            break;
    }
    if (signaled) return "ハブが止められました（シグナル " + std::to_string(status) + "）";
    return "ハブが落ちました（終了コード " + std::to_string(status) + "）";
}

HubProcess::ExitInfo::Reason HubProcess::classifyExit(std::int32_t status, bool signaled,
                                                      const std::string& logText, int port,
                                                      std::optional<std::int32_t> lockHolder) {
    // The lock message counts only with a clean exit of 0. The same words next to a failure or a
    // signal fall through to the port phrases and then to crashed.
    if (status == 0 && !signaled && logText.find("already running") != std::string::npos) {
        return ExitInfo::Reason::lockHeld(lockHolder);
    }
    for (std::string_view phrase : {"Address already in use", "[Errno 48]", "port in use"}) {
        if (logText.find(phrase) != std::string::npos) return ExitInfo::Reason::portInUse(port);
    }
    return ExitInfo::Reason::crashed();
}

HubProcess::ExitInfo::Reason HubProcess::portTaken(int port, const SocketOwners* owners) {
    // Without an owner table, or with a port outside 1 to 65535, the plain portInUse answer
    // stands. The range test comes before the cast, which would turn 65536 into 0.
    if (owners && port >= 1 && port <= 65535 &&
        listenerOwner(static_cast<std::uint16_t>(port), *owners, ::geteuid()) ==
            PeerOwner::otherUser) {
        return ExitInfo::Reason::portInUseByOtherUser(port);
    }
    return ExitInfo::Reason::portInUse(port);
}

std::string HubProcess::tailLines(const std::string& text, std::size_t maxLines,
                                  std::size_t maxLineLength, std::size_t maxTotal) {
    const std::string repaired = UnicodeText::repairUTF8(text);
    std::deque<std::string> lines;
    std::size_t begin = 0;
    // With <= an empty text still takes one pass, and begin ends at size + 1. The empty piece
    // between the \r and \n of a CRLF is dropped below, as are blank lines.
    while (begin <= repaired.size()) {
        std::size_t end = repaired.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = repaired.size();
        std::string line =
            UnicodeText::trimHorizontalSpace(std::string_view(repaired).substr(begin, end - begin));
        if (!line.empty()) {
            lines.push_back(std::move(line));
            if (lines.size() > maxLines) lines.pop_front();
        }
        begin = end + 1;
    }

    std::deque<std::size_t> lengths;
    for (std::string& line : lines) {
        std::size_t length = characterCount(line);
        if (length > maxLineLength) {
            // One character is given up for the ellipsis: with a limit of 200, a line of 250 keeps
            // 199 and ends at 200.
            line = UnicodeText::prefixCharacters(line, maxLineLength > 0 ? maxLineLength - 1 : 0);
            line += ellipsis;
            length = characterCount(line);
        }
        lengths.push_back(length);
    }
    // A line feed between two lines is a character of its own.
    auto joinedLength = [&] {
        std::size_t total = lengths.empty() ? 0 : lengths.size() - 1;
        for (std::size_t length : lengths)
            total += length;
        return total;
    };
    // Oldest lines go first, and the last one is never dropped here. Six lines of 200 with a limit
    // of 700 count 1205, then 1004, 803 and 602, so three remain.
    while (lines.size() > 1 && joinedLength() > maxTotal) {
        lines.pop_front();
        lengths.pop_front();
    }

    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    std::vector<std::size_t> boundaries = UnicodeText::characterBoundaries(joined);
    std::size_t count = boundaries.size() - 1;
    // A single line can still exceed maxTotal. Its front is cut at a character boundary: 750
    // characters with a limit of 700 lose the first 50.
    if (count > maxTotal) joined.erase(0, boundaries[count - maxTotal]);
    return joined;
}

std::string HubProcess::readLogTail(const std::filesystem::path& file, std::uint64_t start) {
    if (start == noLog) return {};
    Descriptor log{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (log.fd < 0) return {};
    off_t endOffset = ::lseek(log.fd, 0, SEEK_END);
    if (endOffset < 0) return {};
    auto end = static_cast<std::uint64_t>(endOffset);
    if (start >= end) return {};
    // Reads at most the last 8192 bytes, but nothing from before start. With end at 20000, a start
    // of 1000 gives 11808, while 15000 stays. Testing end > tailBytes first keeps the unsigned
    // subtraction from wrapping.
    std::uint64_t from = (end > tailBytes && start < end - tailBytes) ? end - tailBytes : start;

    std::string bytes(static_cast<std::size_t>(end - from), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n =
            ::pread(log.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;  // cut short since the end was measured
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // The window may open in the middle of a multi-byte character, so the bytes are repaired
    // before they are used as text.
    return UnicodeText::repairUTF8(bytes);
}

std::optional<std::int32_t> HubProcess::readPIDFile(const std::filesystem::path& file) {
    Descriptor pidFile{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (pidFile.fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(pidFile.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > 4096) return std::nullopt;  // not a pid file
    }
    if (UnicodeText::repairUTF8(bytes) != bytes) return std::nullopt;

    // White space and line breaks of any kind around the number.
    std::string text = bytes;
    // Trimming one kind of space can uncover the other, so both passes repeat until the text no
    // longer changes.
    for (;;) {
        std::size_t first = 0, last = text.size();
        while (first < last && isLineSpace(text[first]))
            ++first;
        while (last > first && isLineSpace(text[last - 1]))
            --last;
        std::string trimmed =
            UnicodeText::trimHorizontalSpace(std::string_view(text).substr(first, last - first));
        if (trimmed == text) break;
        text = std::move(trimmed);
    }

    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Lets 2147483648 through because a minus sign may make it INT32_MIN; the check after the
        // loop refuses it without one. Stopping here also keeps a long run of digits from
        // overflowing the 64-bit value.
        if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> HubProcess::lockHolderPID(const std::filesystem::path& pidFile,
                                                      pid_t child) {
    std::optional<std::int32_t> pid = readPIDFile(pidFile);
    // For kill, 0 and negative numbers address process groups, and 1 is init. The child that just
    // ended cannot be the other hub.
    if (!pid || *pid <= 1 || *pid == child) return std::nullopt;
    // Signal 0 delivers nothing and only tests the pid. Any error, including a lack of permission,
    // counts as no known holder.
    if (::kill(*pid, 0) != 0) return std::nullopt;
    return pid;
}

}  // namespace veltrimora
