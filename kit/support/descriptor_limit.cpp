/*
 * Raises the soft descriptor limit through a copy of the limits read, so that the untouched
 * original still gives the right answer when the system refuses the change.
 */
#include "kit/support/descriptor_limit.hpp"

#include <sys/resource.h>

namespace veltrimora::DescriptorLimit {

std::optional<std::uint64_t> raiseToHard() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return static_cast<std::uint64_t>(raised.rlim_cur);
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace veltrimora::DescriptorLimit
