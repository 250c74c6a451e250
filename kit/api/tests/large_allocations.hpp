#pragma once

// Counts the allocations of a megabyte or more that a piece of work makes, in the test program
// that includes this header in one of its files: it brings operators new and delete of its own.
// Under the address sanitizer, whose operators stay in place, nothing is counted.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "kit/support/tests/address_sanitizer.hpp"

#define VELTRIMORA_COUNTS_ALLOCATIONS (!VELTRIMORA_ADDRESS_SANITIZER)

namespace veltrimora::testing {

struct LargeAllocation {
    void* at = nullptr;
    std::size_t size = 0;
};

namespace largeAllocations {
constexpr std::size_t threshold = 1 << 20;
inline std::atomic<bool> counting{false};
inline std::atomic<std::size_t> count{0};
inline std::array<LargeAllocation, 256> seen;

inline void note(void* at, std::size_t size) {
    if (!counting.load(std::memory_order_relaxed) || size < threshold) return;
    const std::size_t i = count.fetch_add(1);
    if (i < seen.size()) seen[i] = {at, size};
}
}  // namespace largeAllocations

// The large allocations made while `work` runs, by any thread.
inline std::vector<LargeAllocation> largeAllocationsOf(const std::function<void()>& work) {
    using namespace largeAllocations;
    count = 0;
    counting = true;
    work();
    counting = false;
    const std::size_t n = std::min(count.load(), seen.size());
    return {seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace veltrimora::testing

#if VELTRIMORA_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    void* at = std::malloc(size == 0 ? 1 : size);
    if (!at) throw std::bad_alloc();
    veltrimora::testing::largeAllocations::note(at, size);
    return at;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* at) noexcept {
    std::free(at);
}
void operator delete[](void* at) noexcept {
    std::free(at);
}
void operator delete(void* at, std::size_t) noexcept {
    std::free(at);
}
void operator delete[](void* at, std::size_t) noexcept {
    std::free(at);
}
#endif
