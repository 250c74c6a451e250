#pragma once

#include <cstdint>
#include <optional>

namespace veltrimora {

// Whether the peer of a TCP socket goes on taking what is written to it, judged by the bytes it
// acknowledges: they grow while it reads, however slowly, and stand still while it reads nothing
// (its window is full) or is gone. How much the socket takes from the writer is no measure: a
// large send buffer takes a piece only once a third of it is free, which a slow reader may take
// longer than any stall time to make room for. Used on one thread at a time.
class SendProgress {
  public:
    // From here on, progress is what the peer acknowledges beyond what it has so far.
    void mark(int descriptor);
    // Whether the peer acknowledged anything since the mark or the last ask; marks anew. False
    // where the system does not tell (not a TCP socket, or a kernel without the count).
    bool advanced(int descriptor);
    // Whether the peer has acknowledged everything written to the socket (or the system does
    // not tell).
    static bool allAcknowledged(int descriptor);

  private:
    std::optional<std::uint64_t> acknowledged_;
};

}  // namespace veltrimora
