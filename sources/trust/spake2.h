#pragma once

// SPAKE2 as RFC 9382 defines it, suite SPAKE2-P256-SHA256-HKDF-HMAC: two computers that share
// a PIN agree on a key, and each learns whether the other knew the PIN, without anyone who
// watches or relays the exchange learning anything that lets them test a PIN offline.
//
// Each side's identity is the SHA-256 fingerprint of the certificate key it saw in the TLS
// session, both sides naming A's and B's in the same order; a host in the middle, who shows each
// side another certificate, makes the two transcripts differ and so fails key confirmation.
//
// One exchange:
//   auto a = Spake2::Start(Spake2Role::kA, w, id_a, id_b, aad);   // and B likewise
//   send a->message(); receive B's message m_b
//   auto keys = a->Finish(m_b);                 // empty: m_b refused (a->failure() says why)
//   send keys->confirmation(); receive B's confirmation c_b
//   keys->VerifyPeerConfirmation(c_b)            // false: another PIN or another party
//   only then use keys->shared_key()

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "trust/secret_bytes.h"

namespace zelko {

// A P-256 scalar, big-endian, below the group order.
inline constexpr std::size_t kSpake2ScalarBytes = 32;
// An uncompressed P-256 point: 0x04 || X || Y.
inline constexpr std::size_t kSpake2MessageBytes = 65;
// HMAC-SHA256.
inline constexpr std::size_t kSpake2ConfirmationBytes = 32;
// Half of SHA-256: Ke, Ka, KcA, KcB.
inline constexpr std::size_t kSpake2KeyBytes = 16;

using Spake2Scalar = SecretBytes<kSpake2ScalarBytes>;
using Spake2Key = SecretBytes<kSpake2KeyBytes>;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageBytes>;
using Spake2Confirmation = std::array<std::uint8_t, kSpake2ConfirmationBytes>;

// w from the PIN: scrypt over the PIN's bytes, reduced modulo the group order. Empty only when
// OpenSSL fails (out of memory).
std::optional<Spake2Scalar> DerivePinScalar(std::string_view pin);

// A masks its point with M, B with N; the two sides must take different roles and agree on
// which is which (the pairing protocol fixes it, e.g. the side that opened the connection is A).
enum class Spake2Role { kA, kB };

enum class Spake2Failure {
  kNone,
  kMalformedMessage,  // not 65 bytes of 0x04 || X || Y naming a point on P-256
  kIdentity,          // the peer's point with its mask removed is the identity
  kAlreadyFinished,   // Finish was called before: a state answers one message only
  kCryptoFailure,     // OpenSSL failed (out of memory)
};

// The keys of one finished exchange. Ke becomes usable only once the peer's confirmation checks
// out; until then it is a key shared with whoever sent the peer message, PIN or not.
class Spake2Keys {
 public:
  Spake2Role role() const { return role_; }
  std::span<const std::uint8_t, kSpake2KeyBytes> shared_key() const { return ke_.bytes(); }
  // What this side sends: MAC(KcA, TT) for A, MAC(KcB, TT) for B.
  const Spake2Confirmation& confirmation() const { return own_; }
  // Constant-time comparison against the MAC the peer must have sent; any other length fails.
  bool VerifyPeerConfirmation(std::span<const std::uint8_t> received) const;

 private:
  friend class Spake2;
  Spake2Keys(Spake2Role role, const Spake2Key& ke, const Spake2Confirmation& own,
             const Spake2Confirmation& peer)
      : role_(role), ke_(ke), own_(own), peer_(peer) {}

  Spake2Role role_;
  Spake2Key ke_;
  Spake2Confirmation own_;
  Spake2Confirmation peer_;
};

// Gives a scalar for x or y, uniform in [1, order). Tests pass fixed ones.
using Spake2ScalarSource = std::function<std::optional<Spake2Scalar>()>;
std::optional<Spake2Scalar> Spake2RandomScalar();

class Spake2 {
 public:
  // Empty when w or the drawn scalar is 0 or not below the group order, or OpenSSL fails.
  static std::optional<Spake2> Start(Spake2Role role, const Spake2Scalar& w,
                                     std::span<const std::uint8_t> id_a,
                                     std::span<const std::uint8_t> id_b,
                                     std::span<const std::uint8_t> aad,
                                     const Spake2ScalarSource& scalar_source = Spake2RandomScalar);

  Spake2(Spake2&&) = default;
  Spake2& operator=(Spake2&&) = default;
  // A copy could answer two messages with one secret scalar.
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2() = default;

  Spake2Role role() const { return role_; }
  // pA for A, pB for B.
  const Spake2Message& message() const { return message_; }
  // Takes the peer's message; the secret scalars are wiped whatever the outcome, so a state
  // answers one message only. Empty on refusal, with failure() telling why.
  std::optional<Spake2Keys> Finish(std::span<const std::uint8_t> peer_message);
  // The same, with the identities and the AAD given now rather than at Start: they enter only
  // the transcript, and one side may learn the other's identity only with the peer's message
  // (the caller of a pairing learns the certificate of the computer that answers with its
  // answer).
  std::optional<Spake2Keys> Finish(std::span<const std::uint8_t> peer_message,
                                   std::span<const std::uint8_t> id_a,
                                   std::span<const std::uint8_t> id_b,
                                   std::span<const std::uint8_t> aad);
  Spake2Failure failure() const { return failure_; }

 private:
  Spake2(Spake2Role role, const Spake2Scalar& w, const Spake2Scalar& secret,
         const Spake2Message& message, std::span<const std::uint8_t> id_a,
         std::span<const std::uint8_t> id_b, std::span<const std::uint8_t> aad);
  std::optional<Spake2Keys> FinishInternal(std::span<const std::uint8_t> peer_message);

  Spake2Role role_;
  Spake2Scalar w_;
  Spake2Scalar secret_;  // x for A, y for B
  Spake2Message message_;
  std::vector<std::uint8_t> id_a_;
  std::vector<std::uint8_t> id_b_;
  std::vector<std::uint8_t> aad_;
  bool finished_ = false;
  Spake2Failure failure_ = Spake2Failure::kNone;
};

// The steps after K, apart so that each can be held against the RFC's vectors on its own.

// TT = len(A) || A || len(B) || B || len(pA) || pA || len(pB) || pB || len(K) || K || len(w) || w,
// each length 8 bytes little-endian. Holds K and w, hence a SecretBuffer.
SecretBuffer Spake2Transcript(std::span<const std::uint8_t> id_a,
                              std::span<const std::uint8_t> id_b, std::span<const std::uint8_t> p_a,
                              std::span<const std::uint8_t> p_b, std::span<const std::uint8_t> k,
                              std::span<const std::uint8_t, kSpake2ScalarBytes> w);

struct Spake2KeySchedule {
  Spake2Key ke;  // first half of SHA-256(TT)
  Spake2Key ka;  // second half
  Spake2Key kc_a;
  Spake2Key kc_b;  // KcA || KcB = HKDF(Ka, salt = nil, info = "ConfirmationKeys" || AAD)
  Spake2Confirmation mac_a{};  // HMAC(KcA, TT)
  Spake2Confirmation mac_b{};  // HMAC(KcB, TT)
};
std::optional<Spake2KeySchedule> Spake2DeriveKeys(std::span<const std::uint8_t> transcript,
                                                  std::span<const std::uint8_t> aad);

}  // namespace zelko
