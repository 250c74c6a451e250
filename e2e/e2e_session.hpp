#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/bytes.hpp"
#include "e2e/e2e_direction.hpp"
#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_keys.hpp"
#include "e2e/e2e_pair_request.hpp"
#include "e2e/e2e_pair_response.hpp"
#include "e2e/e2e_push_payload.hpp"
#include "e2e/e2e_request.hpp"
#include "e2e/e2e_response.hpp"
#include "e2e/e2e_stream_event.hpp"

namespace veltrimora {

// A sealed message before it is placed in an envelope.
struct E2ESealed {
    Bytes nonce;       // 12 bytes
    Bytes ciphertext;  // the ciphertext followed by the 16-byte tag
};

// A sealed push: nonce and ciphertext as unpadded base64url, placed by the push service in a
// message of its own.
struct E2ESealedPush {
    std::string n;
    std::string c;
};

// The symmetric session of one hub-device pair, with every sealing and opening operation of
// both sides. Values are immutable, keep no state between calls and may be shared by threads.
// Every failure is an E2EError; no operation gives out plaintext whose tag did not verify.
class E2ESession {
  public:
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    E2ESession(std::string hubId, std::string devId, SymmetricKey key);
    // The hub's view of a device: ids from the hub's own public key and the device key.
    // E2EError.weakSharedSecret when the agreement fails.
    static E2ESession hubSide(const PrivateKey& hubKey, const PublicKey& deviceKey);
    // The phone's view of the hub.
    static E2ESession deviceSide(const PrivateKey& deviceKey, const PublicKey& hubKey);

    const std::string& hubId() const { return hubId_; }
    const std::string& devId() const { return devId_; }
    const SymmetricKey& key() const { return key_; }

    // "veltrimora-v1|" hubId "|" devId "|" direction: binds a message to its pair and its way.
    static Bytes authenticatedData(std::string_view hubId, std::string_view devId,
                                   E2EDirection direction);
    Bytes authenticatedData(E2EDirection direction) const {
        return authenticatedData(hubId_, devId_, direction);
    }

    // A fresh random nonce unless one is given (it must be 12 bytes, else badEnvelope("n")).
    E2ESealed seal(const Bytes& plaintext, E2EDirection direction,
                   const std::optional<Bytes>& nonce = std::nullopt) const;
    // badEnvelope "n" or "c" for wrong sizes, openFailed when the tag does not verify.
    Bytes open(const Bytes& nonce, const Bytes& sealed, E2EDirection direction) const;

    // Hub side.
    // Opens a phone's request or pairing request and gives its plaintext; the caller reads the
    // record. unsupportedVersion, the sender's badEnvelope cases, wrongDevice, badEnvelope "n"
    // or "c", openFailed.
    Bytes openRequest(const E2EEnvelope& envelope) const;
    E2EEnvelope sealResponse(const E2EResponse& response,
                             const std::optional<Bytes>& nonce = std::nullopt) const;
    E2EEnvelope sealResponse(const Bytes& plaintext,
                             const std::optional<Bytes>& nonce = std::nullopt) const;
    // sealResponse(response).json() in one step, the sealed text written straight into the
    // envelope's JSON: what a reply of megabytes should take.
    Bytes sealResponseJSON(const E2EResponse& response,
                           const std::optional<Bytes>& nonce = std::nullopt) const;
    E2EEnvelope sealPairResponse(const E2EPairResponse& response,
                                 const std::optional<Bytes>& nonce = std::nullopt) const;
    // One line of a reply stream: the envelope's JSON and a line feed.
    Bytes streamLine(const E2EStreamEvent& event,
                     const std::optional<Bytes>& nonce = std::nullopt) const;
    E2ESealedPush sealPush(const E2EPushPayload& payload,
                           const std::optional<Bytes>& nonce = std::nullopt) const;

    // Device side: the phone's mirror of the hub's operations.
    E2EEnvelope sealRequest(const E2ERequest& request,
                            const std::optional<Bytes>& nonce = std::nullopt) const;
    E2EEnvelope sealRequest(const Bytes& plaintext,
                            const std::optional<Bytes>& nonce = std::nullopt) const;
    // The record's devPub must be strict base64url (else badKey) of a 32-byte key whose id is
    // this session's devId (else wrongDevice).
    E2EEnvelope sealPairRequest(const E2EPairRequest& request,
                                const std::optional<Bytes>& nonce = std::nullopt) const;
    E2EEnvelope sealPairRequest(const Bytes& plaintext, const Bytes& deviceKey,
                                const std::optional<Bytes>& nonce = std::nullopt) const;
    // The plaintext of a reply: unsupportedVersion, badEnvelope("dev in response") when the
    // envelope names a sender, badEnvelope "n" or "c", openFailed.
    Bytes openResponseData(const E2EEnvelope& envelope) const;
    // The reply as a record: also badPlaintext("E2EResponse"), and idMismatch when an expected
    // request id is given and the reply answers another.
    E2EResponse openResponse(
        const E2EEnvelope& envelope,
        const std::optional<std::string_view>& expectedId = std::nullopt) const;
    E2EPairResponse openPairResponse(const E2EEnvelope& envelope) const;
    // One stream line; trailing line feeds, carriage returns and spaces are ignored.
    E2EStreamEvent openStreamLine(const Bytes& line) const;
    E2EPushPayload openPush(std::string_view n, std::string_view c) const;

    // Memory for a plaintext of the given size, and what writes a plaintext into it.
    using Place = std::function<std::uint8_t*(std::size_t)>;
    using RecordWriter = std::function<void(const Place&)>;

  private:
    // Memory for the sealed text of the given length.
    using TextPlace = std::function<char*(std::size_t)>;
    // Seals what `write` places and writes the base64url of ciphertext and tag to the memory
    // that `text` gives; answers the nonce.
    Bytes sealText(const RecordWriter& write, E2EDirection direction,
                   const std::optional<Bytes>& nonce, const TextPlace& text) const;
    E2EEnvelope sealInPlace(const RecordWriter& write, E2EDirection direction,
                            const std::optional<Bytes>& nonce) const;
    // A reply's envelope as JSON, with a line feed for a stream line.
    Bytes sealReplyJSON(const RecordWriter& write, const std::optional<Bytes>& nonce,
                        bool line) const;
    Bytes openInPlace(const Bytes& nonce, Bytes sealed, E2EDirection direction) const;

    std::string hubId_;
    std::string devId_;
    SymmetricKey key_;
};

}  // namespace veltrimora
