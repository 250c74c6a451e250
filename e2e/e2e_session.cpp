/*
 * Derives the key shared by a hub and a device, then seals and opens the messages between them.
 * Most sealing runs through sealText, which encrypts and encodes in one buffer, supplied by
 * sealInPlace for an envelope or by sealReplyJSON for finished JSON. Opening checks the outer
 * fields first, lets openInPlace verify and strip the tag, and only then parses the record. Both
 * ids and the direction are authenticated with each message, so the two ends must build them
 * identically.
 */
#include "e2e/e2e_session.hpp"

#include <cstring>

#include "e2e/base64_coder.hpp"
#include "e2e/base64url.hpp"
#include "e2e/crypto.hpp"
#include "e2e/e2e_error.hpp"
#include "e2e/key_id.hpp"

namespace veltrimora {
namespace {

constexpr std::string_view adPrefix = "veltrimora-v1|";

// Reads an opened record, turning any reading failure into badPlaintext naming the record.
template <typename Record>
Record readRecord(Bytes&& plaintext, const char* recordName) {
    try {
        // The move lets a record type that can take over the buffer do so, as E2EResponse does for
        // its body. Only JSON errors are translated; other exceptions pass through.
        return Record::decode(std::move(plaintext));
    } catch (const E2EJSON::Error&) {
        throw E2EError::badPlaintext(recordName);
    }
}

// A writer that places a plaintext we already hold.
auto copyOf(const Bytes& plaintext) {
    // The writer holds a reference, so the plaintext must live until the sealing call returns. A
    // temporary in the same full expression does, as in streamLine.
    return [&plaintext](const E2ESession::Place& place) {
        std::uint8_t* out = place(plaintext.size());
        // An empty vector may give a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!plaintext.empty()) std::memcpy(out, plaintext.data(), plaintext.size());
    };
}

}  // namespace

E2ESession::E2ESession(std::string hubId, std::string devId, SymmetricKey key)
    : hubId_(std::move(hubId)), devId_(std::move(devId)), key_(std::move(key)) {}

E2ESession E2ESession::hubSide(const PrivateKey& hubKey, const PublicKey& deviceKey) {
    std::string hubId = KeyId::ofPublicKey(hubKey.publicKey());
    std::string devId = KeyId::ofPublicKey(deviceKey);
    // The ids go in hub first on both sides, whichever private key is at hand. The key is derived
    // before the ids are moved into the session.
    SymmetricKey key = E2EKeys::sessionKey(hubKey, deviceKey, hubId, devId);
    return E2ESession(std::move(hubId), std::move(devId), std::move(key));
}

E2ESession E2ESession::deviceSide(const PrivateKey& deviceKey, const PublicKey& hubKey) {
    std::string hubId = KeyId::ofPublicKey(hubKey);
    std::string devId = KeyId::ofPublicKey(deviceKey.publicKey());
    SymmetricKey key = E2EKeys::sessionKey(deviceKey, hubKey, hubId, devId);
    return E2ESession(std::move(hubId), std::move(devId), std::move(key));
}

Bytes E2ESession::authenticatedData(std::string_view hubId, std::string_view devId,
                                    E2EDirection direction) {
    // For ids "H" and "D" this gives "veltrimora-v1|H|D|" and then the direction's value. A change
    // to any byte of it on one end makes the other end's messages fail to open.
    std::string text;
    text.reserve(adPrefix.size() + hubId.size() + devId.size() + 6);
    text.append(adPrefix).append(hubId).append("|").append(devId).append("|");
    text.append(directionValue(direction));
    return toBytes(text);
}

E2ESealed E2ESession::seal(const Bytes& plaintext, E2EDirection direction,
                           const std::optional<Bytes>& nonce) const {
    // A nonce given by the caller must not have been used before with this key: ChaCha20-Poly1305
    // loses its protection when a nonce repeats.
    if (nonce && nonce->size() != nonceSize) throw E2EError::badEnvelope("n");
    E2ESealed sealed;
    sealed.nonce = nonce ? *nonce : crypto::randomNonce();
    sealed.ciphertext =
        crypto::chachaSeal(key_, sealed.nonce, authenticatedData(direction), plaintext);
    return sealed;
}

Bytes E2ESession::open(const Bytes& nonce, const Bytes& sealed, E2EDirection direction) const {
    // Decryption overwrites its input, so the caller's bytes are copied first.
    return openInPlace(nonce, Bytes(sealed), direction);
}

Bytes E2ESession::openInPlace(const Bytes& nonce, Bytes sealed, E2EDirection direction) const {
    if (nonce.size() != nonceSize) throw E2EError::badEnvelope("n");
    // Without this check the subtraction below would wrap round. Exactly 16 bytes is allowed and
    // means an empty plaintext.
    if (sealed.size() < tagSize) throw E2EError::badEnvelope("c");
    // A key of the wrong size can only come from the memberwise constructor; it opens nothing.
    if (key_.size() != crypto::aeadKeySize) throw E2EError::openFailed();
    const std::size_t size = sealed.size() - tagSize;
    if (!crypto::chachaOpenInPlace(key_, nonce, authenticatedData(direction), sealed.data(), size,
                                   sealed.data() + size)) {
        throw E2EError::openFailed();
    }
    // Reached only once the tag has verified. Of 20 sealed bytes the first 4 remain, in the same
    // memory.
    sealed.resize(size);
    return sealed;
}

Bytes E2ESession::sealText(const RecordWriter& write, E2EDirection direction,
                           const std::optional<Bytes>& nonce, const TextPlace& text) const {
    // The plaintext is written at the tail of the memory of the sealed text, sealed there, and
    // its base64url then fills that memory from the front: one buffer, sized once.
    char* textStart = nullptr;
    std::uint8_t* sealed = nullptr;
    std::size_t size = 0;
    // For a plaintext of 5 bytes the sealed form takes 21 and its text 28 characters, so the
    // plaintext starts at offset 7 and the tag ends exactly at the end of the memory.
    const Place place = [&](std::size_t plaintextSize) {
        size = plaintextSize;
        const std::size_t length = base64coder::encodedLength(size + tagSize, false);
        textStart = text(length);
        sealed = reinterpret_cast<std::uint8_t*>(textStart) + length - (size + tagSize);
        return sealed;
    };
    write(place);
    // A writer that asked for no memory counts as an empty plaintext; the text is then the tag
    // alone, 22 characters.
    if (!textStart) place(0);
    if (nonce && nonce->size() != nonceSize) throw E2EError::badEnvelope("n");
    Bytes nonceBytes = nonce ? *nonce : crypto::randomNonce();
    // Each slice is turned into text while the cipher has left it in the cache. Slices of a
    // multiple of three bytes give their own characters, so the pieces join into the text of
    // the whole; the text never overtakes the bytes it is made of.
    constexpr std::size_t slice = 3 * 4096;
    std::size_t encoded = 0;  // bytes already turned into text
    auto encode = [&](std::size_t count) {
        // Earlier pieces were whole slices, so the count so far divides by three and the position
        // is exact.
        base64coder::encode(sealed + encoded, count, textStart + encoded / 3 * 4,
                            base64coder::Alphabet::url, false);
        encoded += count;
    };
    // The callback may overwrite ciphertext, so the cipher must have finished with a slice,
    // including its share of the tag, before reporting it.
    crypto::chachaSealInPlace(key_, nonceBytes, authenticatedData(direction), sealed, size,
                              sealed + size, slice, [&](std::size_t, std::size_t count) {
                                  // A shorter last slice waits, since its length may not divide by
                                  // three and the tag has to follow it without a break.
                                  if (count == slice) encode(count);
                              });
    // Takes what is left together with the tag. In the example above that is 30000 - 24576 = 5424
    // bytes; after a plaintext of whole slices it is just the 16 tag bytes.
    encode(size + tagSize - encoded);
    return nonceBytes;
}

E2EEnvelope E2ESession::sealInPlace(const RecordWriter& write, E2EDirection direction,
                                    const std::optional<Bytes>& nonce) const {
    E2EEnvelope envelope;
    // No sender is set here: openResponseData refuses a reply that names one, and the request
    // methods add theirs afterwards.
    const Bytes nonceBytes = sealText(write, direction, nonce, [&](std::size_t length) {
        envelope.c.resize(length);
        return envelope.c.data();
    });
    envelope.n = Base64URL::encode(nonceBytes);
    return envelope;
}

Bytes E2ESession::sealReplyJSON(const RecordWriter& write, const std::optional<Bytes>& nonce,
                                bool line) const {
    // {"c":"…","n":"…","v":1}, as E2EEnvelope::json writes a reply's envelope.
    constexpr std::string_view head = "{\"c\":\"";
    constexpr std::string_view middle = "\",\"n\":\"";
    // The version is spelled out here, so it has to change together with E2EEnvelope::version.
    constexpr std::string_view tail = "\",\"v\":1}";
    // The nonce has a fixed size and so always takes 16 characters, which lets the whole buffer be
    // sized before the nonce is chosen.
    const std::size_t nonceLength = base64coder::encodedLength(nonceSize, false);
    Bytes out;
    std::size_t textLength = 0;
    const Bytes nonceBytes =
        sealText(write, E2EDirection::response, nonce, [&](std::size_t length) {
            textLength = length;
            out.resize(head.size() + length + middle.size() + nonceLength + tail.size() +
                       (line ? 1 : 0));
            std::memcpy(out.data(), head.data(), head.size());
            return reinterpret_cast<char*>(out.data()) + head.size();
        });
    // sealText answers only the nonce, so the end of the text is found from the length kept by the
    // callback. Neither text needs JSON escaping, as base64url uses only letters, digits, "-" and
    // "_".
    auto* at = reinterpret_cast<char*>(out.data()) + head.size() + textLength;
    std::memcpy(at, middle.data(), middle.size());
    at += middle.size();
    base64coder::encode(nonceBytes.data(), nonceBytes.size(), at, base64coder::Alphabet::url,
                        false);
    at += nonceLength;
    std::memcpy(at, tail.data(), tail.size());
    // The JSON holds no line feed of its own, so this one marks the end of the event.
    if (line) at[tail.size()] = '\n';
    return out;
}

// Hub side.

Bytes E2ESession::openRequest(const E2EEnvelope& envelope) const {
    if (envelope.v != E2EEnvelope::version) throw E2EError::unsupportedVersion(envelope.v);
    E2ESender sender = envelope.sender();
    // Checked before any decryption: a request for another device is not this session's.
    if (sender.devId != devId_) throw E2EError::wrongDevice();
    // Read in a statement of its own because C++ leaves the order of arguments open: a bad nonce
    // is thus reported before a bad ciphertext.
    Bytes nonce = envelope.nonceData();
    return openInPlace(nonce, envelope.ciphertextData(), E2EDirection::request);
}

E2EEnvelope E2ESession::sealResponse(const E2EResponse& response,
                                     const std::optional<Bytes>& nonce) const {
    // The response writes itself directly into the sealing buffer, so its plaintext needs no
    // buffer of its own.
    return sealInPlace([&](const Place& place) { response.encodeInto(place); },
                       E2EDirection::response, nonce);
}

E2EEnvelope E2ESession::sealResponse(const Bytes& plaintext,
                                     const std::optional<Bytes>& nonce) const {
    return sealInPlace(copyOf(plaintext), E2EDirection::response, nonce);
}

E2EEnvelope E2ESession::sealPairResponse(const E2EPairResponse& response,
                                         const std::optional<Bytes>& nonce) const {
    return sealResponse(response.encode(), nonce);
}

Bytes E2ESession::sealResponseJSON(const E2EResponse& response,
                                   const std::optional<Bytes>& nonce) const {
    return sealReplyJSON([&](const Place& place) { response.encodeInto(place); }, nonce, false);
}

Bytes E2ESession::streamLine(const E2EStreamEvent& event, const std::optional<Bytes>& nonce) const {
    return sealReplyJSON(copyOf(event.encode()), nonce, true);
}

E2ESealedPush E2ESession::sealPush(const E2EPushPayload& payload,
                                   const std::optional<Bytes>& nonce) const {
    // A push travels without an envelope, so the result carries no version and no sender, only the
    // two texts.
    E2ESealed sealed = seal(payload.encode(), E2EDirection::push, nonce);
    return E2ESealedPush{Base64URL::encode(sealed.nonce), Base64URL::encode(sealed.ciphertext)};
}

// Device side.

E2EEnvelope E2ESession::sealRequest(const E2ERequest& request,
                                    const std::optional<Bytes>& nonce) const {
    return sealRequest(request.encode(), nonce);
}

E2EEnvelope E2ESession::sealRequest(const Bytes& plaintext,
                                    const std::optional<Bytes>& nonce) const {
    E2EEnvelope envelope = sealInPlace(copyOf(plaintext), E2EDirection::request, nonce);
    // openRequest compares this id with its own session's before decrypting.
    envelope.dev = devId_;
    return envelope;
}

E2EEnvelope E2ESession::sealPairRequest(const E2EPairRequest& request,
                                        const std::optional<Bytes>& nonce) const {
    // The raw key is needed for the check against this session's id, and the envelope then names
    // the same key as the record inside.
    auto deviceKey = Base64URL::decode(request.devPub);
    if (!deviceKey) throw E2EError::badKey();
    return sealPairRequest(request.encode(), *deviceKey, nonce);
}

E2EEnvelope E2ESession::sealPairRequest(const Bytes& plaintext, const Bytes& deviceKey,
                                        const std::optional<Bytes>& nonce) const {
    // The hub derives the session from the key in the envelope: a key of another device
    // would make a request that no hub can open.
    if (deviceKey.size() != crypto::x25519KeySize || KeyId::of(deviceKey) != devId_) {
        throw E2EError::wrongDevice();
    }
    E2EEnvelope envelope = sealInPlace(copyOf(plaintext), E2EDirection::request, nonce);
    envelope.devPub = Base64URL::encode(deviceKey);
    return envelope;
}

Bytes E2ESession::openResponseData(const E2EEnvelope& envelope) const {
    if (envelope.v != E2EEnvelope::version) throw E2EError::unsupportedVersion(envelope.v);
    if (envelope.dev || envelope.devPub) throw E2EError::badEnvelope("dev in response");
    Bytes nonce = envelope.nonceData();
    return openInPlace(nonce, envelope.ciphertextData(), E2EDirection::response);
}

E2EResponse E2ESession::openResponse(const E2EEnvelope& envelope,
                                     const std::optional<std::string_view>& expectedId) const {
    auto response = readRecord<E2EResponse>(openResponseData(envelope), "E2EResponse");
    // The id comes from the verified plaintext, not from the envelope. Without an expected id a
    // reply to any request is accepted.
    if (expectedId && response.id != *expectedId) throw E2EError::idMismatch();
    return response;
}

E2EPairResponse E2ESession::openPairResponse(const E2EEnvelope& envelope) const {
    return readRecord<E2EPairResponse>(openResponseData(envelope), "E2EPairResponse");
}

E2EStreamEvent E2ESession::openStreamLine(const Bytes& line) const {
    std::size_t end = line.size();
    // Only the end is trimmed; a line of nothing but these characters reaches the envelope reader
    // empty.
    while (end > 0 && (line[end - 1] == 0x0a || line[end - 1] == 0x0d || line[end - 1] == 0x20)) {
        --end;
    }
    E2EEnvelope envelope = E2EEnvelope::decode(Bytes(line.begin(), line.begin() + end));
    return readRecord<E2EStreamEvent>(openResponseData(envelope), "E2EStreamEvent");
}

E2EPushPayload E2ESession::openPush(std::string_view n, std::string_view c) const {
    auto nonce = Base64URL::decode(n);
    // With no envelope to do it, undecodable text and wrong sizes are both turned into badEnvelope
    // here, before either value is used.
    if (!nonce || nonce->size() != nonceSize) throw E2EError::badEnvelope("n");
    auto sealed = Base64URL::decode(c);
    if (!sealed || sealed->size() < tagSize) throw E2EError::badEnvelope("c");
    return readRecord<E2EPushPayload>(openInPlace(*nonce, std::move(*sealed), E2EDirection::push),
                                      "E2EPushPayload");
}

}  // namespace veltrimora
