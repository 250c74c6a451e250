// ReplayGuard under contention, and what it holds in memory when full.
//
//   build/tools/bench/replay_guard_bench
//
// Memory is measured two ways around filling a guard with 200000 pairs: the heap bytes the
// guard's allocations occupy (this program counts every operator new/delete by the allocator's
// usable size, so allocator rounding is included but malloc's own chunk headers are not), and
// the growth of the resident set read from /proc/self/statm.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "e2e/replay_guard.hpp"

namespace {

std::atomic<long long> heapBytes{0};

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    heapBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    heapBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace veltrimora {
namespace {

using Clock = ReplayGuard::Clock;
constexpr double t0 = 1'700'000'000;

Clock::time_point at(double seconds) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Bytes nonceFor(std::uint64_t n) {
    Bytes b(12, 0);
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
}

std::string deviceFor(int thread) {
    std::string id = "0123456789abcdef0123456789abcde0";
    id.back() = static_cast<char>('0' + thread % 10);
    return id;
}

std::unique_ptr<ReplayGuard> shared;
std::atomic<std::uint64_t> calls{0};

// New pairs from every thread at a steady rate: one every 6 ms of simulated time, so about
// 100000 pairs are live and every call also prunes the ones that age out.
void BM_RecordNewPairs(benchmark::State& state) {
    if (state.thread_index() == 0) {
        shared = std::make_unique<ReplayGuard>(300, 600, 200000);
        calls = 0;
    }
    const std::string dev = deviceFor(state.thread_index());
    for (auto _ : state) {
        std::uint64_t n = calls.fetch_add(1, std::memory_order_relaxed);
        auto verdict = shared->record(dev, nonceFor(n), at(t0 + static_cast<double>(n) * 0.006));
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordNewPairs)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Every thread plays the same captured request again: lookup and refusal only.
void BM_RecordReplays(benchmark::State& state) {
    if (state.thread_index() == 0) {
        shared = std::make_unique<ReplayGuard>(300, 600, 200000);
        shared->record(deviceFor(0), nonceFor(1), at(t0));
    }
    const std::string dev = deviceFor(0);
    const Bytes nonce = nonceFor(1);
    for (auto _ : state) {
        auto verdict = shared->record(dev, nonce, at(t0 + 1));
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordReplays)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A guard filled with `calls` new pairs (32-character device ids, 12-byte nonces) from ten
// devices in turn, within the memory, as the runtime builds it: 200000 fill the room, more make
// the busiest device give up its oldest pairs for each new one.
void memoryAfter(benchmark::State& state, std::size_t calls) {
    constexpr std::size_t room = 200000;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        long long heapBefore = heapBytes.load();
        long long rssBefore = residentBytes();
        state.ResumeTiming();

        auto guard = std::make_unique<ReplayGuard>(300, 600, room);
        for (std::size_t i = 0; i < calls; ++i) {
            const double now = t0 + static_cast<double>(i) * 0.001;
            guard->check(deviceFor(static_cast<int>(i % 10)), nonceFor(i),
                         static_cast<std::int64_t>(now) + 300, at(now));
        }

        state.PauseTiming();
        if (guard->count() != room) state.SkipWithError("guard did not fill");
        long long heap = heapBytes.load() - heapBefore;
        long long rss = residentBytes() - rssBefore;
        state.counters["heap_MB"] = static_cast<double>(heap) / 1e6;
        state.counters["heap_B_per_pair"] = static_cast<double>(heap) / room;
        state.counters["rss_MB"] = static_cast<double>(rss) / 1e6;
        guard.reset();
        state.ResumeTiming();
    }
}

void BM_MemoryAtCapacity(benchmark::State& state) {
    memoryAfter(state, 200000);
}
BENCHMARK(BM_MemoryAtCapacity)->Iterations(3)->Unit(benchmark::kMillisecond);

// Three times the room within the memory: 400000 pairs given up, the room's bound held.
void BM_MemoryPastCapacity(benchmark::State& state) {
    memoryAfter(state, 600000);
}
BENCHMARK(BM_MemoryPastCapacity)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrimora

BENCHMARK_MAIN();
