// The cost of the protocol around the cipher: a reply sealed by the hub and opened by the phone,
// against ChaCha20-Poly1305 alone over the same body sizes.

#include <benchmark/benchmark.h>

#include "e2e/crypto.hpp"
#include "e2e/e2e_session.hpp"

namespace veltrimora {
namespace {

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

// Encode the record, seal it and write the envelope's JSON: what the hub sends.
void sealResponse(benchmark::State& state) {
    Parties parties;
    E2EResponse response = reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes wire = parties.hub.sealResponse(response).json();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Read the envelope, open it and read the record: what the phone does with it.
void openResponse(benchmark::State& state) {
    Parties parties;
    Bytes wire = parties.hub.sealResponse(reply(static_cast<std::size_t>(state.range(0)))).json();
    for (auto _ : state) {
        E2EResponse opened =
            parties.phone.openResponse(E2EEnvelope::decode(wire), "0123456789abcdef");
        benchmark::DoNotOptimize(opened.body->data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void aeadSeal(benchmark::State& state) {
    crypto::SecretBytes key(crypto::randomBytes(32));
    Bytes nonce = crypto::randomBytes(12);
    Bytes aad(83, 'a');
    Bytes plaintext = body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes sealed = crypto::chachaSeal(key, nonce, aad, plaintext);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void aeadOpen(benchmark::State& state) {
    crypto::SecretBytes key(crypto::randomBytes(32));
    Bytes nonce = crypto::randomBytes(12);
    Bytes aad(83, 'a');
    Bytes sealed =
        crypto::chachaSeal(key, nonce, aad, body(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto opened = crypto::chachaOpen(key, nonce, aad, sealed);
        benchmark::DoNotOptimize(opened->data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define BODY_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(sealResponse)->BODY_SIZES;
BENCHMARK(aeadSeal)->BODY_SIZES;
BENCHMARK(openResponse)->BODY_SIZES;
BENCHMARK(aeadOpen)->BODY_SIZES;

}  // namespace
}  // namespace veltrimora

BENCHMARK_MAIN();
