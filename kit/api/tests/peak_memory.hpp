#pragma once

// How much this process's resident memory rose at its peak since the meter was made: the
// kernel's high-water mark, reset first, against the resident size at that moment. Counts
// touched pages only, so a large reservation that is never written costs nothing. Under the
// address sanitizer, whose allocator holds freed memory in quarantine and pads every block, the
// figure says nothing about the code under test, so there is none.

#include <fstream>
#include <optional>
#include <string>

#include "kit/support/tests/address_sanitizer.hpp"

namespace veltrimora::testing {

class PeakMemory {
  public:
    PeakMemory() {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // resets the high-water mark to the current resident size
        reset.flush();
        if (reset) start_ = field("VmRSS:");
    }

    // The rise in bytes; none where the kernel does not let the mark be reset.
    std::optional<long> growth() const {
        if (VELTRIMORA_ADDRESS_SANITIZER || !start_) return std::nullopt;
        auto peak = field("VmHWM:");
        if (!peak) return std::nullopt;
        return (*peak - *start_) * 1024;
    }

  private:
    // A "kB" line of /proc/self/status.
    static std::optional<long> field(const std::string& name) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
        }
        return std::nullopt;
    }

    std::optional<long> start_;
};

}  // namespace veltrimora::testing
