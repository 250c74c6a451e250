#include "e2e/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace veltrimora::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void check(bool ok, const char* what) {
    if (!ok) throw Failure(std::string("crypto library failure: ") + what);
}

Pkey privateKeyObject(const SecretBytes& key) {
    check(key.size() == x25519KeySize, "X25519 private key size");
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
    check(pkey != nullptr, "EVP_PKEY_new_raw_private_key");
    return pkey;
}

// The cipher, looked up once: a lookup by name costs about as much as sealing a short message.
// Its default nonce is the 12 bytes we use, so no call has to set the length.
const EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        check(fetched != nullptr, "EVP_CIPHER_fetch");
        check(EVP_CIPHER_get_iv_length(fetched) == static_cast<int>(aeadNonceSize),
              "ChaCha20-Poly1305 nonce length");
        return fetched;  // kept for the life of the process
    }();
    return cipher;
}

// A ChaCha20-Poly1305 context set up for one message. Making a context costs several times more
// than sealing a short message with it, so each thread keeps one and sets every message's key and
// nonce into it. A call made while the thread's context is in use (from a slice's callback) makes
// one of its own. The kept context holds the last key until the next message or the thread's
// end, when the library wipes it, as it does for every context it frees.
class AeadContext {
  public:
    AeadContext(bool encrypt, const SecretBytes& key, const Bytes& nonce, const Bytes& aad) {
        check(key.size() == aeadKeySize && nonce.size() == aeadNonceSize, "AEAD key or nonce size");
        Kept& kept = threadKept();
        if (kept.inUse) {
            own_.reset(EVP_CIPHER_CTX_new());
            check(own_ != nullptr, "EVP_CIPHER_CTX_new");
            ctx_ = own_.get();
            init(chachaPoly(), encrypt, key, nonce, aad);
            return;
        }
        if (!kept.ctx) {
            kept.ctx.reset(EVP_CIPHER_CTX_new());
            check(kept.ctx != nullptr, "EVP_CIPHER_CTX_new");
        }
        ctx_ = kept.ctx.get();
        kept.inUse = true;
        borrowed_ = true;
        try {
            // Once the cipher is set, none is given: giving it again would free the context's
            // state and make it anew.
            init(kept.ready ? nullptr : chachaPoly(), encrypt, key, nonce, aad);
            kept.ready = true;
        } catch (...) {
            // A context whose set-up failed is not trusted again.
            kept.ctx.reset();
            kept.ready = false;
            kept.inUse = false;
            throw;
        }
    }
    ~AeadContext() {
        if (borrowed_) threadKept().inUse = false;
    }
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;

    EVP_CIPHER_CTX* get() const { return ctx_; }

  private:
    struct Kept {
        CipherCtx ctx;
        bool ready = false;  // set up with the cipher once
        bool inUse = false;
    };
    static Kept& threadKept() {
        thread_local Kept kept;
        return kept;
    }

    void init(const EVP_CIPHER* cipher, bool encrypt, const SecretBytes& key, const Bytes& nonce,
              const Bytes& aad) {
        check(EVP_CipherInit_ex2(ctx_, cipher, key.data(), nonce.data(), encrypt ? 1 : 0,
                                 nullptr) == 1,
              "EVP_CipherInit_ex2");
        int outLength = 0;
        if (!aad.empty()) {
            check(EVP_CipherUpdate(ctx_, nullptr, &outLength, aad.data(),
                                   static_cast<int>(aad.size())) == 1,
                  "AAD");
        }
    }

    CipherCtx own_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool borrowed_ = false;
};

// EVP_CipherUpdate takes int lengths; larger inputs go through in slices. The stream cipher
// may write over its own input (out == in).
constexpr std::size_t updateSlice = 1 << 30;

void cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                  const char* what) {
    std::size_t done = 0;
    while (done < size) {
        const int chunk = static_cast<int>(std::min(updateSlice, size - done));
        int written = 0;
        check(
            EVP_CipherUpdate(ctx, out + done, &written, in + done, chunk) == 1 && written == chunk,
            what);
        done += static_cast<std::size_t>(chunk);
    }
}

void finishSeal(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
    int finalLength = 0;
    check(EVP_CipherFinal_ex(ctx, tag, &finalLength) == 1 && finalLength == 0, "encrypt final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aeadTagSize, tag) == 1, "get tag");
}

// False when the tag does not verify.
bool finishOpen(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag) {
    std::uint8_t expected[aeadTagSize];
    std::memcpy(expected, tag, aeadTagSize);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, aeadTagSize, expected) == 1, "set tag");
    int finalLength = 0;
    std::uint8_t none[1];
    return EVP_CipherFinal_ex(ctx, none, &finalLength) == 1;
}

}  // namespace

SecretBytes::~SecretBytes() {
    wipe(bytes_.data(), bytes_.size());
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constantTimeEqual(a.bytes_, b.bytes_);
}

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0) check(RAND_bytes(out.data(), static_cast<int>(count)) == 1, "RAND_bytes");
    return out;
}

namespace {

// Asking the generator for twelve bytes costs about as much as for a few hundred, so nonces and
// ids come from a store of its output that each thread fills now and then; every byte is handed
// out once.
// The store lives in a page the kernel empties in any child process (MADV_WIPEONFORK), however
// the child was made (fork, _Fork, clone): an empty store reads as exhausted, so a child never
// hands out its parent's bytes. Where the kernel cannot do that, every nonce asks the generator.
class NonceStore {
  public:
    NonceStore() = default;
    NonceStore(const NonceStore&) = delete;
    NonceStore& operator=(const NonceStore&) = delete;
    ~NonceStore() {
        if (page_ != nullptr) ::munmap(page_, pageSize_);
    }

    void take(std::uint8_t* out, std::size_t count) {
        Page* page = ready();
        if (page == nullptr || count > sizeof page->bytes) {
            check(RAND_bytes(out, static_cast<int>(count)) == 1, "RAND_bytes");
            return;
        }
        if (page->left < count) {
            page->left = 0;  // stays empty if the generator fails
            check(RAND_bytes(page->bytes, static_cast<int>(sizeof page->bytes)) == 1, "RAND_bytes");
            page->left = sizeof page->bytes;
        }
        std::memcpy(out, page->bytes + sizeof page->bytes - page->left, count);
        page->left -= count;
    }

  private:
    // All zero in a child: nothing left.
    struct Page {
        std::size_t left;
        std::uint8_t bytes[32 * aeadNonceSize];
    };

    Page* ready() {
        if (page_ != nullptr || unavailable_) return page_;
        const long size = ::sysconf(_SC_PAGESIZE);
        if (size < static_cast<long>(sizeof(Page))) {
            unavailable_ = true;
            return nullptr;
        }
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            unavailable_ = true;
            return nullptr;
        }
        if (::madvise(mapped, static_cast<std::size_t>(size), MADV_WIPEONFORK) != 0) {
            ::munmap(mapped, static_cast<std::size_t>(size));
            unavailable_ = true;
            return nullptr;
        }
        page_ = static_cast<Page*>(mapped);  // fresh anonymous memory: all zero, so empty
        pageSize_ = static_cast<std::size_t>(size);
        return page_;
    }

    Page* page_ = nullptr;
    std::size_t pageSize_ = 0;
    bool unavailable_ = false;
};

thread_local NonceStore nonceStore;

}  // namespace

Bytes randomPublicBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0) nonceStore.take(out.data(), out.size());
    return out;
}

Bytes randomNonce() {
    return randomPublicBytes(aeadNonceSize);
}

Bytes sha256(const std::uint8_t* data, std::size_t size) {
    Bytes digest(sha256Size);
    unsigned int length = 0;
    check(EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
              length == sha256Size,
          "EVP_Digest");
    return digest;
}

Bytes hmacSha256(const Bytes& key, const Bytes& message) {
    Bytes mac(sha256Size);
    unsigned int length = 0;
    static const std::uint8_t empty = 0;
    const unsigned char* result =
        HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
             message.empty() ? &empty : message.data(), message.size(), mac.data(), &length);
    check(result != nullptr && length == sha256Size, "HMAC");
    return mac;
}

SecretBytes hkdfSha256(const Bytes& inputKeyMaterial, const Bytes& salt, const Bytes& info,
                       std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    check(kdf != nullptr, "EVP_KDF_fetch HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    check(ctx != nullptr, "EVP_KDF_CTX_new");
    char digest[] = "SHA256";
    // OpenSSL's parameters take non-const pointers but only read through them.
    static std::uint8_t empty = 0;
    auto pointer = [](const Bytes& b) {
        return b.empty() ? static_cast<void*>(&empty) : const_cast<std::uint8_t*>(b.data());
    };
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(inputKeyMaterial),
                                          inputKeyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "EVP_KDF_derive");
    return SecretBytes(std::move(out));
}

SecretBytes x25519GeneratePrivateKey() {
    return SecretBytes(randomBytes(x25519KeySize));
}

Bytes x25519PublicKey(const SecretBytes& privateKey) {
    Pkey pkey = privateKeyObject(privateKey);
    Bytes out(x25519KeySize);
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) == 1 &&
              length == x25519KeySize,
          "EVP_PKEY_get_raw_public_key");
    return out;
}

std::optional<SecretBytes> x25519(const SecretBytes& privateKey, const Bytes& peerPublicKey) {
    if (privateKey.size() != x25519KeySize || peerPublicKey.size() != x25519KeySize) {
        return std::nullopt;
    }
    Pkey own = privateKeyObject(privateKey);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                          peerPublicKey.size()));
    if (!peer) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    check(ctx != nullptr, "EVP_PKEY_CTX_new");
    check(EVP_PKEY_derive_init(ctx.get()) == 1, "EVP_PKEY_derive_init");
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return std::nullopt;
    Bytes secret(x25519KeySize);
    std::size_t length = secret.size();
    // OpenSSL refuses an all-zero result itself; the check below keeps that rule explicit.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != x25519KeySize) {
        wipe(secret.data(), secret.size());
        return std::nullopt;
    }
    SecretBytes result(std::move(secret));
    if (std::all_of(result.bytes().begin(), result.bytes().end(),
                    [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    return result;
}

Bytes chachaSeal(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                 const std::uint8_t* plaintext, std::size_t size) {
    AeadContext ctx(true, key, nonce, aad);
    Bytes out(size + aeadTagSize);
    cipherUpdate(ctx.get(), out.data(), plaintext, size, "encrypt");
    finishSeal(ctx.get(), out.data() + size);
    return out;
}

std::optional<Bytes> chachaOpen(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                                const Bytes& sealed) {
    if (key.size() != aeadKeySize || nonce.size() != aeadNonceSize || sealed.size() < aeadTagSize) {
        return std::nullopt;
    }
    std::size_t size = sealed.size() - aeadTagSize;
    AeadContext ctx(false, key, nonce, aad);
    Bytes out(size);
    cipherUpdate(ctx.get(), out.data(), sealed.data(), size, "decrypt");
    if (!finishOpen(ctx.get(), sealed.data() + size)) {
        // The tag did not verify: the decrypted bytes never leave this function.
        wipe(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

void chachaSealInPlace(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                       std::uint8_t* data, std::size_t size, std::uint8_t* tag, std::size_t slice,
                       const SealedSlice& sealedSlice) {
    AeadContext ctx(true, key, nonce, aad);
    if (slice == 0) slice = std::max<std::size_t>(size, 1);
    for (std::size_t done = 0; done < size;) {
        const std::size_t count = std::min(slice, size - done);
        cipherUpdate(ctx.get(), data + done, data + done, count, "encrypt");
        if (sealedSlice) sealedSlice(done, count);
        done += count;
    }
    finishSeal(ctx.get(), tag);
}

bool chachaOpenInPlace(const SecretBytes& key, const Bytes& nonce, const Bytes& aad,
                       std::uint8_t* data, std::size_t size, const std::uint8_t* tag) {
    if (key.size() != aeadKeySize || nonce.size() != aeadNonceSize) return false;
    AeadContext ctx(false, key, nonce, aad);
    cipherUpdate(ctx.get(), data, data, size, "decrypt");
    if (!finishOpen(ctx.get(), tag)) {
        wipe(data, size);
        return false;
    }
    return true;
}

}  // namespace veltrimora::crypto
