/*
 * Turns the kernel's text under /proc into a process record, the boot time and a start date. The
 * files are read whole and then parsed, with malformed text giving nothing rather than a partial
 * record. A process's start date combines its start ticks with the boot time, so both reads must
 * succeed.
 */
#include "kit/support/proc_stat.hpp"

#include <unistd.h>

#include <charconv>

#include "kit/support/private_file.hpp"

namespace veltrimora::ProcStat {
namespace {

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x" fails although from_chars reads 12 from it.
    return error == std::errc() && end == text.data() + text.size();
}

// The space-separated field at `index` (0 = the first) of the text.
std::optional<std::string_view> field(std::string_view text, std::size_t index) {
    std::size_t begin = 0;
    for (std::size_t i = 0;; ++i) {
        std::size_t end = text.find(' ', begin);
        // The last field has no space after it and ends with the text. Asking for a later one
        // gives nothing.
        if (end == std::string_view::npos) end = text.size();
        if (i == index) return text.substr(begin, end - begin);
        if (end == text.size()) return std::nullopt;
        begin = end + 1;
    }
}

}  // namespace

std::optional<Record> parse(std::string_view text) {
    std::size_t open = text.find(" (");
    // In "42 (a) b) S 1" the name is "a) b": the last ") " is at 8, so the rest starts at 10 with
    // "S 1".
    std::size_t close = text.rfind(") ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    Record record;
    if (!parseNumber(text.substr(0, open), record.pid)) return std::nullopt;
    // After the name: state (field 3 of the file), parent (4), ... start time (22).
    std::string_view rest = text.substr(close + 2);
    // Without this, the newline would cling to the last field, and parseNumber would reject it if
    // it were one of those read.
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' '))
        rest.remove_suffix(1);
    auto state = field(rest, 0);
    auto parent = field(rest, 1);
    // The rest starts at field 3 of the file, so index 19 is field 22.
    auto start = field(rest, 19);
    if (!state || state->size() != 1 || !parent || !start) return std::nullopt;
    record.state = (*state)[0];
    if (!parseNumber(*parent, record.parent) || !parseNumber(*start, record.startTicks)) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::string> readFile(pid_t pid, const char* name) {
    // Plain reads: a process that exits while its file is read makes the read fail with ESRCH,
    // which must count as "gone", not escape as an exception from the stream library.
    auto file = PrivateFile::read("/proc/" + std::to_string(pid) + "/" + name);
    if (file.status != PrivateFile::ReadStatus::ok) return std::nullopt;
    return toString(file.bytes);
}

std::optional<Record> read(pid_t pid) {
    std::optional<std::string> text = readFile(pid, "stat");
    if (!text) return std::nullopt;
    return parse(*text);
}

std::optional<std::int64_t> bootTime() {
    auto file = PrivateFile::read("/proc/stat");
    if (file.status != PrivateFile::ReadStatus::ok) return std::nullopt;
    std::string text = toString(file.bytes);
    constexpr std::string_view key = "btime ";
    // Searching with the newline in front finds the key only at the start of a line; the first
    // line has none before it and is tested apart.
    std::size_t at = text.starts_with(key) ? 0 : text.find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    // Searching from at + 1 finds the space after the key in both cases, and one further is the
    // first digit: with the key at 0 that is 6.
    at = text.find(' ', at + 1) + 1;
    std::size_t end = text.find('\n', at);
    std::int64_t seconds = 0;
    if (!parseNumber(std::string_view(text).substr(at, end == std::string::npos ? end : end - at),
                     seconds)) {
        return std::nullopt;
    }
    return seconds;
}

Date startDate(std::int64_t bootSeconds, std::uint64_t startTicks, long ticksPerSecond) {
    using namespace std::chrono;
    // A tick rate of zero or less, such as the -1 of a failed sysconf, falls back to 100 and
    // avoids a division by zero.
    const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
    // Whole seconds and the remainder apart, so that long uptimes cannot overflow.
    const auto whole = seconds(static_cast<std::int64_t>(startTicks / perSecond));
    // At 100 ticks per second, 12345 ticks give 123 whole seconds and 45 ticks, which are
    // 450000000 nanoseconds.
    const auto part = nanoseconds(
        static_cast<std::int64_t>((startTicks % perSecond) * 1'000'000'000ULL / perSecond));
    return Date(duration_cast<system_clock::duration>(seconds(bootSeconds) + whole + part));
}

std::optional<Date> startDate(pid_t pid) {
    std::optional<Record> record = read(pid);
    std::optional<std::int64_t> boot = bootTime();
    // The pid inside the file must be the one asked for, or the record does not describe this
    // process.
    if (!record || record->pid != pid || !boot) return std::nullopt;
    return startDate(*boot, record->startTicks, ::sysconf(_SC_CLK_TCK));
}

}  // namespace veltrimora::ProcStat
