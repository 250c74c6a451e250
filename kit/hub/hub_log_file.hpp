#pragma once

// The hub's output file while a child runs. The child writes into a pipe and the supervisor
// moves what it reads into this file, so the supervisor alone writes the file and can keep it
// bounded without racing the child: past the limit the file is cut to its last half, starting
// at a line's beginning where the half holds one. The kept half goes into a fresh file that then
// takes the log's name, so a reader never meets a torn log, and the newest output is always
// kept whole.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace veltrimora {

class HubLogFile {
  public:
    // Takes the readable, appending descriptor of `file`, whose end is at `size`.
    HubLogFile(std::filesystem::path file, int descriptor, std::uint64_t size, std::uint64_t limit);
    ~HubLogFile();
    HubLogFile(const HubLogFile&) = delete;
    HubLogFile& operator=(const HubLogFile&) = delete;

    // Appends the bytes, then cuts the file when it has passed the limit. Answers how many
    // bytes the cut took from the file's beginning (0 without a cut), by which every offset
    // into the file moves down.
    std::uint64_t append(std::string_view bytes);

    std::uint64_t size() const { return size_; }

  private:
    std::uint64_t cut();

    std::filesystem::path file_;
    int descriptor_;
    std::uint64_t size_;
    std::uint64_t limit_;
};

}  // namespace veltrimora
