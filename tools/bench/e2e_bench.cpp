// The cost of the protocol around the cipher: a reply sealed by the hub and opened by the phone,
// against ChaCha20-Poly1305 alone over the same body sizes.
//
//   build/tools/bench/e2e_bench
//
// Each benchmark runs its protocol step and the bare cipher on a body of the same size in turns,
// so that both see the same load on a shared machine. The time column is that of one batch of
// protocol steps; the counters give both rates and `of_cipher`, the protocol's rate as a
// fraction of the cipher's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "e2e/crypto.hpp"
#include "e2e/e2e_session.hpp"

namespace veltrimora {
namespace {

using Clock = std::chrono::steady_clock;

struct Parties {
    PrivateKey hubKey = PrivateKey::generate();
    PrivateKey phoneKey = PrivateKey::generate();
    E2ESession hub = E2ESession::hubSide(hubKey, phoneKey.publicKey());
    E2ESession phone = E2ESession::deviceSide(phoneKey, hubKey.publicKey());
};

Bytes body(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

E2EResponse reply(std::size_t size) {
    return E2EResponse{"0123456789abcdef", 200, "application/octet-stream", body(size)};
}

// The bare cipher on a body of the benchmark's size, in the direction of the protocol step.
struct Cipher {
    explicit Cipher(std::size_t size)
        : key(crypto::randomBytes(32)),
          nonce(crypto::randomBytes(12)),
          aad(83, 'a'),
          plaintext(body(size)),
          sealed(crypto::chachaSeal(key, nonce, aad, plaintext)) {}

    void seal() const {
        Bytes out = crypto::chachaSeal(key, nonce, aad, plaintext);
        benchmark::DoNotOptimize(out.data());
    }
    void open() const {
        auto out = crypto::chachaOpen(key, nonce, aad, sealed);
        benchmark::DoNotOptimize(out->data());
    }

    crypto::SecretBytes key;
    Bytes nonce;
    Bytes aad;
    Bytes plaintext;
    Bytes sealed;
};

// Runs the protocol step and the bare cipher in turns, each a batch of repetitions over about
// 8 MiB of body: both see the same load, and each keeps the cache state it has when running alone.
template <typename Step, typename Bare>
void compare(benchmark::State& state, Step step, Bare bare) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int repetitions = static_cast<int>(std::max<std::size_t>(1, (8u << 20) / size));
    auto batch = [&](auto& work) {
        work();  // not timed: brings back this work's own buffers after the other's
        const auto start = Clock::now();
        for (int i = 0; i < repetitions; ++i)
            work();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double stepSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        const double stepTime = batch(step);
        bareSeconds += batch(bare);
        stepSeconds += stepTime;
        state.SetIterationTime(stepTime);
    }
    const double bytes = static_cast<double>(state.iterations()) * repetitions * size;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB_per_s"] = bytes / stepSeconds / 1e6;
    state.counters["cipher_MB_per_s"] = bytes / bareSeconds / 1e6;
    state.counters["of_cipher"] = bareSeconds / stepSeconds;
}

// Seals a reply of the benchmark's size with `seal` (session, record -> the bytes sent).
template <typename Seal>
void sealReply(benchmark::State& state, Seal seal) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Parties parties;
    E2EResponse response = reply(size);
    Cipher cipher(size);
    compare(
        state,
        [&] {
            Bytes wire = seal(parties.hub, response);
            benchmark::DoNotOptimize(wire.data());
        },
        [&] { cipher.seal(); });
}

// Encode the record, seal it and write the envelope's JSON: what the hub sends.
void sealResponse(benchmark::State& state) {
    sealReply(state,
              [](const E2ESession& s, const E2EResponse& r) { return s.sealResponse(r).json(); });
}

// The same in one step, the sealed text written straight into the envelope's JSON.
void sealResponseJSON(benchmark::State& state) {
    sealReply(state,
              [](const E2ESession& s, const E2EResponse& r) { return s.sealResponseJSON(r); });
}

// Read the envelope, open it and read the record: what the phone does with it.
void openResponse(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Parties parties;
    Bytes wire = parties.hub.sealResponse(reply(size)).json();
    Cipher cipher(size);
    compare(
        state,
        [&] {
            E2EResponse opened =
                parties.phone.openResponse(E2EEnvelope::decode(wire), "0123456789abcdef");
            benchmark::DoNotOptimize(opened.body->data());
        },
        [&] { cipher.open(); });
}

#define BODY_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime()
BENCHMARK(sealResponse)->BODY_SIZES;
BENCHMARK(sealResponseJSON)->BODY_SIZES;
BENCHMARK(openResponse)->BODY_SIZES;

}  // namespace
}  // namespace veltrimora

BENCHMARK_MAIN();
