#pragma once

// The one door to the crypto library. Every function takes and returns plain bytes and
// checks every return code; no other file of the project includes OpenSSL for these.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>

#include "e2e/bytes.hpp"

namespace veltrimora::crypto {

constexpr std::size_t x25519KeySize = 32;
constexpr std::size_t aeadKeySize = 32;
constexpr std::size_t aeadNonceSize = 12;
constexpr std::size_t aeadTagSize = 16;
constexpr std::size_t sha256Size = 32;

// Raised only when the library itself fails (out of memory, a broken build): never for
// bad input, which every function reports through its result.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes that are wiped when they die: private keys, shared secrets, session keys.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes other) noexcept {
        swap(other);
        return *this;
    }
    ~SecretBytes();

    const Bytes& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    void swap(SecretBytes& other) noexcept { bytes_.swap(other.bytes_); }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

  private:
    Bytes bytes_;
};

void wipe(void* data, std::size_t size);
bool constantTimeEqual(const Bytes& a, const Bytes& b);

// Fills with bytes from the system's secure random source.
Bytes randomBytes(std::size_t count);
// Bytes from the same source, drawn from a small store of its output kept per thread: asking the
// source costs about as much for a few bytes as for a few hundred. Only for values that are
// public once used (nonces, request ids): never for keys.
Bytes randomPublicBytes(std::size_t count);
// A fresh AEAD nonce (aeadNonceSize bytes), as randomPublicBytes.
Bytes randomNonce();

Bytes sha256(const std::uint8_t* data, std::size_t size);
inline Bytes sha256(const Bytes& data) {
    return sha256(data.data(), data.size());
}

Bytes hmacSha256(const Bytes& key, const Bytes& message);

// HKDF-SHA256 extract then expand (RFC 5869).
SecretBytes hkdfSha256(const Bytes& inputKeyMaterial, const Bytes& salt, const Bytes& info,
                       std::size_t length);

// X25519 (RFC 7748). The private key is any 32 bytes (clamped by the function).
SecretBytes x25519GeneratePrivateKey();
Bytes x25519PublicKey(const SecretBytes& privateKey);
// Absent when the agreement fails, including an all-zero result from a low-order point.
std::optional<SecretBytes> x25519(const SecretBytes& privateKey, const Bytes& peerPublicKey);

// ChaCha20-Poly1305 (RFC 8439): the result is the ciphertext followed by the 16-byte tag.
Bytes chachaSeal(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                 const std::uint8_t* plaintext, std::size_t size);
inline Bytes chachaSeal(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                        const Bytes& plaintext) {
    return chachaSeal(key, nonce, aad, plaintext.data(), plaintext.size());
}
// Absent when the tag does not verify; no plaintext is given out before it does.
std::optional<Bytes> chachaOpen(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                                const Bytes& sealed);

// The same in place, for messages of megabytes: data[0, size) becomes its ciphertext and the
// 16-byte tag goes to `tag`. With a slice size, the work goes in slices of that many bytes and
// `sealedSlice(offset, count)` runs after each, while its bytes are still in the cache.
using SealedSlice = std::function<void(std::size_t offset, std::size_t count)>;
void chachaSealInPlace(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                       std::uint8_t* data, std::size_t size, std::uint8_t* tag,
                       std::size_t slice = 0, const SealedSlice& sealedSlice = nullptr);
// data[0, size) is the ciphertext and becomes the plaintext when `tag` verifies; otherwise it
// is wiped and the answer is false.
bool chachaOpenInPlace(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                       std::uint8_t* data, std::size_t size, const std::uint8_t* tag);

}  // namespace veltrimora::crypto
