/*
 * Makes, reloads and fingerprints a peer's key and self-signed certificate through OpenSSL.
 * Generate and FromPem both end in Serialise, which writes fresh PEM and derives the fingerprint
 * from the certificate's public key, so the three parts of an Identity belong together. The
 * helpers that build or parse report failure as a null result, and their public callers log it or
 * empty OpenSSL's error queue. The last functions turn a fingerprint into hex and back, and into
 * the short code.
 */
#include "trust/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "common/logging.h"
#include "common/text.h"

namespace zelko {

namespace {

// The free function is a template argument, so the deleter holds no state and one template serves
// every OpenSSL type below.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Stored identities are a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxPemBytes = std::size_t{64} * 1024;

// Logs the first queued OpenSSL error (its reason text names no key material) and empties the
// thread's queue, which gRPC's TLS code on the same thread would otherwise find later.
void LogOpenSslFailure(const char* what) {
  // This text stands when the queue is empty, for instance when ReadBio refused the input before
  // OpenSSL saw it.
  char reason[256] = "unknown error";
  if (unsigned long code = ERR_peek_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  LOG_ERROR("Identity: {} failed: {}", what, reason);
}

// No passphrase: a stored key is never encrypted, and OpenSSL's default would ask the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The BIO reads straight from `text` without copying, so the caller's buffer must outlive it. The
// size limit also keeps the cast to int lossless.
BioPtr ReadBio(std::string_view text) {
  if (text.empty() || text.size() > kMaxPemBytes) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

CertPtr ParseCertificate(std::string_view pem) {
  auto bio = ReadBio(pem);
  if (!bio) return nullptr;
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
}

// Hashes the whole encoded public key structure, algorithm included. `der` starts as null so that
// OpenSSL allocates the buffer, which then has to be freed here.
std::optional<Fingerprint> FingerprintOf(X509* cert) {
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  unsigned char* der = nullptr;
  int length = key ? i2d_X509_PUBKEY(key, &der) : -1;
  if (length <= 0) return std::nullopt;
  Fingerprint fingerprint;
  unsigned int digest_length = 0;
  bool ok = EVP_Digest(der, static_cast<std::size_t>(length), fingerprint.data(), &digest_length,
                       EVP_sha256(), nullptr) == 1 &&
            digest_length == fingerprint.size();
  // Freed before `ok` is looked at, so both outcomes release the buffer.
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  return fingerprint;
}

// The pointer leads into the BIO's own buffer, which has no terminating zero: the text is copied
// by length while the BIO still lives.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Canonical PEM of both halves: a stored text with extra blocks or trailing bytes comes out as
// the one key and the one certificate gRPC is to present.
struct IdentityParts {
  std::string key_pem;
  std::string certificate_pem;
  Fingerprint fingerprint;
};

std::optional<IdentityParts> Serialise(EVP_PKEY* key, X509* cert) {
  // The key's buffer comes from the secure heap, which is wiped when freed.
  BioPtr key_bio(BIO_new(BIO_s_secmem()));
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, which is the form FromPem can read back without a
  // passphrase.
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), cert) != 1) {
    LogOpenSslFailure("writing PEM");
    return std::nullopt;
  }
  auto fingerprint = FingerprintOf(cert);
  if (!fingerprint) {
    LogOpenSslFailure("hashing the public key");
    return std::nullopt;
  }
  return IdentityParts{BioText(key_bio.get()), BioText(cert_bio.get()), *fingerprint};
}

// The certificate stands as both issuer and subject in the context. The "hash" value is computed
// from the subject's public key, so the key must be set before this is called. X509_add_ext stores
// a copy, which leaves `extension` to be freed here.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

CertPtr SelfSignedCertificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return nullptr;
  // A random positive 127-bit serial: two certificates of one key never share one.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BignumPtr serial_number(BN_bin2bn(serial, sizeof serial, nullptr));
  // The certificate hands out its own serial field, so the conversion writes in place and there is
  // nothing to set afterwards.
  if (!serial_number || !BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())))
    return nullptr;
  // A day back, so a peer whose clock is behind still sees a certificate already valid.
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, nullptr) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kIdentityValidityDays, 0, nullptr))
    return nullptr;
  // Also the certificate's own object: adding the entry changes the subject directly. The finished
  // name is then copied as issuer, as a self-signed certificate needs, so the entry has to come
  // first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kPeerTlsName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  // One certificate serves both ends of a link: the server's and the client's.
  const std::string alt_name = std::string("DNS:") + kPeerTlsName;
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert.get(), NID_subject_alt_name, alt_name.c_str()) ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash"))
    return nullptr;
  // Signing comes last because the signature covers every field and extension set above. Success
  // returns the signature's size, not 1, hence the comparison with zero.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

std::optional<Identity> Identity::Generate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    LogOpenSslFailure("making a key pair");
    return std::nullopt;
  }
  CertPtr cert = SelfSignedCertificate(key.get());
  if (!cert) {
    LogOpenSslFailure("making a certificate");
    return std::nullopt;
  }
  auto parts = Serialise(key.get(), cert.get());
  // Serialise has already logged its own failure.
  if (!parts) return std::nullopt;
  return Identity(std::move(parts->key_pem), std::move(parts->certificate_pem), parts->fingerprint);
}

std::optional<Identity> Identity::FromPem(std::string_view private_key_pem,
                                          std::string_view certificate_pem) {
  CertPtr cert = ParseCertificate(certificate_pem);
  if (!cert) {
    LogOpenSslFailure("reading the certificate");
    return std::nullopt;
  }
  auto key_bio = ReadBio(private_key_pem);
  KeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr)
                     : nullptr);
  if (!key) {
    LogOpenSslFailure("reading the private key");
    return std::nullopt;
  }
  // Compares the key's public half with the one in the certificate. A mismatch also queues an
  // OpenSSL error, which is cleared here because a fixed message is logged instead.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    LOG_ERROR("Identity: the private key does not belong to the certificate");
    return std::nullopt;
  }
  // A length of 0 means the name ends at its zero byte. The result is 1 for a match, 0 for none
  // and negative for an error, so this test refuses both of the latter.
  if (X509_check_host(cert.get(), kPeerTlsName, 0, 0, nullptr) != 1) {
    ERR_clear_error();
    LOG_ERROR("Identity: the certificate does not carry the name {}", kPeerTlsName);
    return std::nullopt;
  }
  auto parts = Serialise(key.get(), cert.get());
  if (!parts) return std::nullopt;
  return Identity(std::move(parts->key_pem), std::move(parts->certificate_pem), parts->fingerprint);
}

std::optional<Fingerprint> FingerprintOfPem(std::string_view certificate_pem) {
  CertPtr cert = ParseCertificate(certificate_pem);
  if (!cert) {
    // Text that does not parse is an ordinary answer here and is not logged, but its errors must
    // still leave the thread's queue.
    ERR_clear_error();
    return std::nullopt;
  }
  return FingerprintOf(cert.get());
}

std::string FingerprintHex(const Fingerprint& fingerprint) { return BytesToHex(fingerprint); }

std::optional<Fingerprint> FingerprintFromHex(std::string_view hex) {
  if (hex.size() != 2 * Fingerprint{}.size()) return std::nullopt;
  auto bytes = HexToBytes(hex);
  // The copy below reads exactly 32 bytes, so a conversion that yields any other count is refused
  // first.
  if (bytes.size() != Fingerprint{}.size()) return std::nullopt;
  Fingerprint fingerprint;
  std::memcpy(fingerprint.data(), bytes.data(), fingerprint.size());
  return fingerprint;
}

// Takes the fingerprint as one bit stream, highest bit first, five bits to a character. For bytes
// ff 00 the first five bits are 11111, index 31, "Z"; three bits remain, the next byte makes
// eleven, and 11100 gives index 28, "W". Twenty characters read 13 bytes and leave the last four
// bits unused, so `next_byte` stays well inside the array. Peers compare this text, so a change to
// the alphabet, order or grouping makes equal fingerprints look different.
std::string ShortCode(const Fingerprint& fingerprint) {
  static constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  constexpr int kCharacters = 20;
  constexpr int kGroup = 4;
  std::string code;
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t next_byte = 0;
  for (int i = 0; i < kCharacters; ++i) {
    if (bit_count < 5) {
      // One byte is enough, as it adds eight bits and a character takes five. Bits already used
      // are not cleared: they move up and the 0x1f mask below hides them.
      bits = (bits << 8) | fingerprint[next_byte++];
      bit_count += 8;
    }
    bit_count -= 5;
    // Puts a space before characters 4, 8, 12 and 16 but none at the start, for 24 characters in
    // all.
    if (i > 0 && i % kGroup == 0) code += ' ';
    code += kCrockford[(bits >> bit_count) & 0x1f];
  }
  return code;
}

}  // namespace zelko
