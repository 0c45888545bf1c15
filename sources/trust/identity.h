#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko {

// What a peer is known by once paired: SHA-256 of its certificate's DER SubjectPublicKeyInfo.
// The key, not the certificate, so a peer that re-signs its certificate (new dates, new
// serial) keeps its pin.
using Fingerprint = std::array<std::uint8_t, 32>;

// The TLS server name every install's own certificate carries and every Zelko client asks
// for by SNI. It is the same for all installs (the fingerprint, not the name, tells peers
// apart) and differs from the shared certificate's name, so one server can present the shared
// certificate to older clients and its own to Zelko clients. ".invalid" can never resolve.
inline constexpr char kPeerTlsName[] = "peer.zelko.invalid";

// Certificates are trusted by pinning, never by expiry: a peer whose certificate had run out
// would have to pair again for nothing, so it is valid for a century.
inline constexpr int kIdentityValidityDays = 36525;

// This install's own key pair (ECDSA P-256) and self-signed certificate, as PEM text. Made
// once and kept by the platform's private store; the key is never logged.
class Identity {
 public:
  // A new key pair and certificate. Nullopt (logged) when OpenSSL fails.
  static std::optional<Identity> Generate();
  // A stored identity. Nullopt (logged, without the key) when either text does not parse,
  // the key does not belong to the certificate, or the certificate lacks kPeerTlsName (a
  // server presenting it would never be chosen by SNI).
  static std::optional<Identity> FromPem(std::string_view private_key_pem,
                                         std::string_view certificate_pem);

  const std::string& private_key_pem() const { return private_key_pem_; }  // PKCS#8
  const std::string& certificate_pem() const { return certificate_pem_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  Identity(std::string key, std::string cert, const Fingerprint& fingerprint)
      : private_key_pem_(std::move(key)),
        certificate_pem_(std::move(cert)),
        fingerprint_(fingerprint) {}

  std::string private_key_pem_;
  std::string certificate_pem_;
  Fingerprint fingerprint_;
};

// The fingerprint of the first certificate in `certificate_pem` (as a TLS connection reports
// the peer's). Nullopt when it does not parse.
std::optional<Fingerprint> FingerprintOfPem(std::string_view certificate_pem);

// Lower-case hex, 64 characters: for settings and debug logs (a fingerprint is public).
std::string FingerprintHex(const Fingerprint& fingerprint);
// Parses FingerprintHex's form (either case); nullopt for anything else.
std::optional<Fingerprint> FingerprintFromHex(std::string_view hex);

// The code people read out to compare two computers' view of a pairing: the fingerprint's first
// 100 bits as 20 characters of Crockford's base32 in groups of four, "7K3Q 0ZXM ...".
// 100 bits because forging a key whose fingerprint starts the same is a 2^100 search, far
// beyond reach, while 20 characters still fit one glance. Crockford's alphabet leaves out
// I, L, O and U, so nothing reads as another character or spells a word by chance.
std::string ShortCode(const Fingerprint& fingerprint);

}  // namespace zelko
