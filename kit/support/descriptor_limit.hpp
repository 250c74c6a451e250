#pragma once

// The process's limit on open descriptors. Desktop sessions usually start programs with a soft
// limit of 1024, far below the hard one; a server holding a descriptor per connection and per
// hub stream raises its soft limit to the hard one at start, as servers do.

#include <cstdint>
#include <optional>

namespace veltrimora::DescriptorLimit {

// Raises the soft limit to the hard one and answers the soft limit in force afterwards
// (unchanged when raising it fails); nothing when the limit cannot be read.
std::optional<std::uint64_t> raiseToHard();

}  // namespace veltrimora::DescriptorLimit
