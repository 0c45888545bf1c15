/*
 * Checks the identity of an install: the key and certificate that Identity makes or loads, and the
 * fingerprint and short code derived from the public key. Certificates are read back with OpenSSL
 * directly, so the results are compared with a second opinion and not with the code under test.
 * The refusal tests start from a pair or a text that is accepted and spoil it, so that a refusal
 * can be laid to the change.
 */
#include "trust/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

#include "sync/tls_material.h"

namespace zelko {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// Gives null when the text holds no readable certificate, which callers check. The BIO reads the
// string in place without copying it, so `pem` has to live until the parse is done; the X509
// returned no longer depends on it.
CertPtr ReadCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// What `openssl x509 -pubkey | openssl pkey -pubin -outform DER | sha256sum` prints, by another
// route through OpenSSL than the code under test: the key as EVP_PKEY, then i2d_PUBKEY.
Fingerprint ExpectedFingerprint(const std::string& certificate_pem) {
  CertPtr cert = ReadCertificate(certificate_pem);
  EXPECT_TRUE(cert);
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer itself and returns its length, so the buffer
  // is ours to release with OPENSSL_free.
  int length = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  EXPECT_GT(length, 0);
  Fingerprint digest{};
  unsigned int digest_length = 0;
  EVP_Digest(der, std::size_t(length), digest.data(), &digest_length, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  EXPECT_EQ(digest_length, digest.size());
  return digest;
}

// `key_pem` encrypted under a passphrase, as no store of ours keeps it.
std::string EncryptedKey(const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())),
                                               BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  static char passphrase[] = "secret";
  // The length leaves out the terminating zero of the array, so the passphrase is six bytes long.
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), passphrase,
                                          int(sizeof passphrase - 1), nullptr, nullptr),
            1);
  char* data = nullptr;
  // `data` points into memory that `out` owns. The string returned copies it before `out` is freed
  // at the end of the function.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, std::size_t(length));
}

// An empty string stands for material that could not be loaded; the caller asserts that it is not
// empty.
std::string SharedCertificate() {
  auto tls = LoadServerTlsMaterial();
  return tls ? tls->server_chain : std::string();
}

TEST(IdentityTest, GeneratedCertificateServesBothEndsOfALinkForACentury) {
  auto identity = Identity::Generate();
  ASSERT_TRUE(identity);
  CertPtr cert = ReadCertificate(identity->certificate_pem());
  ASSERT_TRUE(cert);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char curve[64] = {};
  EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  // The certificate's own public key must verify its signature. The result is compared with 1
  // because OpenSSL reports errors as negative numbers, which would count as true.
  EXPECT_EQ(X509_verify(cert.get(), key), 1) << "self-signed";
  EXPECT_EQ(X509_check_host(cert.get(), kPeerTlsName, 0, 0, nullptr), 1);
  // Whatever the peer's TLS stack checks of the purpose, the one certificate passes as both.
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  // The last argument, 0, asks about an end certificate and not about a CA.
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  int days = 0;
  int seconds = 0;
  // A null start means now, so the result is the time left. The bound of 99 * 365 = 36135 days
  // lies about a year below a full century, which leaves room for leap days and rounding.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())), 1);
  EXPECT_GE(days, 99 * 365);
  // Measured from now, a start that has already passed gives zero or negative days.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert.get())), 1);
  EXPECT_LE(days, 0);
  // This heading marks unencrypted PKCS#8. An encrypted key would say BEGIN ENCRYPTED PRIVATE KEY,
  // and the older form for this key type BEGIN EC PRIVATE KEY.
  EXPECT_NE(identity->private_key_pem().find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(IdentityTest, EachGenerationIsANewKey) {
  auto a = Identity::Generate();
  auto b = Identity::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  EXPECT_NE(a->private_key_pem(), b->private_key_pem());
}

TEST(IdentityTest, PemRoundTripKeepsKeyCertificateAndFingerprint) {
  auto made = Identity::Generate();
  ASSERT_TRUE(made);
  // What a store hands back may carry other line ends or trailing text.
  auto loaded = Identity::FromPem(made->private_key_pem() + "\n", made->certificate_pem() + "\n");
  ASSERT_TRUE(loaded);
  // The added newline is not kept: loading gives back exactly the text that was generated.
  EXPECT_EQ(loaded->private_key_pem(), made->private_key_pem());
  EXPECT_EQ(loaded->certificate_pem(), made->certificate_pem());
  EXPECT_EQ(loaded->fingerprint(), made->fingerprint());
}

TEST(IdentityTest, LoadRefusesWhatCannotServeAsThisInstall) {
  auto a = Identity::Generate();
  auto b = Identity::Generate();
  ASSERT_TRUE(a && b);
  auto shared = LoadServerTlsMaterial();
  ASSERT_TRUE(shared);
  const std::string& key = a->private_key_pem();
  const std::string& cert = a->certificate_pem();
  // `key` and `cert` belong together and would load; the rows depart from that pair. The oversized
  // text still begins with the intact certificate, so it is the 70,000 letters after it that must
  // cause the refusal.
  struct Case {
    const char* name;
    std::string key;
    std::string cert;
  } cases[] = {
      {"another install's key", b->private_key_pem(), cert},
      {"another install's certificate", key, b->certificate_pem()},
      {"the shared pair, which lacks the peer name", shared->server_key, shared->server_chain},
      {"no key", "", cert},
      {"no certificate", key, ""},
      {"key text cut short", key.substr(0, key.size() / 2), cert},
      {"certificate text cut short", key, cert.substr(0, cert.size() / 2)},
      {"key and certificate swapped", cert, key},
      // Must fail at once: OpenSSL's default would ask the terminal for the passphrase.
      {"an encrypted key", EncryptedKey(key), cert},
      {"an oversized certificate text", key, cert + std::string(70'000, 'A')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Identity::FromPem(c.key, c.cert)) << c.name;
  }
}

TEST(IdentityTest, FingerprintIsSha256OfTheDerPublicKey) {
  auto identity = Identity::Generate();
  ASSERT_TRUE(identity);
  const std::string shared = SharedCertificate();
  ASSERT_FALSE(shared.empty());
  EXPECT_EQ(identity->fingerprint(), ExpectedFingerprint(identity->certificate_pem()));
  // The shared certificate was not made by Identity, so the fingerprint is also checked on one
  // from elsewhere.
  for (const std::string* pem : {&identity->certificate_pem(), &shared}) {
    auto fingerprint = FingerprintOfPem(*pem);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint, ExpectedFingerprint(*pem));
  }
  // The shared certificate's key is fixed, and so is its fingerprint, whatever reads it.
  EXPECT_EQ(FingerprintHex(*FingerprintOfPem(shared)), FingerprintHex(ExpectedFingerprint(shared)));
}

TEST(IdentityTest, FingerprintOfGarbageIsNothing) {
  // The last text has proper PEM framing and its body decodes to three zero bytes, so it must be
  // refused as a certificate and not merely as PEM.
  for (const char* text : {"", "not a certificate",
                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(FingerprintOfPem(text)) << text;
  }
}

TEST(IdentityTest, FingerprintHexRoundTripAndRefusals) {
  Fingerprint fingerprint;
  // The bytes run 3, 10, 17 up to 31 * 7 + 3 = 220, all different, so a swapped or lost byte
  // shows. The first ones, 03 and 0a, also need their leading zero in the hex.
  for (std::size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = std::uint8_t(i * 7 + 3);
  const std::string hex = FingerprintHex(fingerprint);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(FingerprintFromHex(hex), fingerprint);
  std::string upper = hex;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(FingerprintFromHex(upper), fingerprint);
  // The first three have 63, 65 and 62 digits. The one with the g and the one of spaces have the
  // right length, so there the characters themselves must be refused.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(2), "g" + hex.substr(1),
                                 std::string(), std::string(64, ' ')}) {
    EXPECT_FALSE(FingerprintFromHex(bad)) << bad;
  }
}

// The first bytes come from `head` and the others are `rest`. `head` may have at most as many
// bytes as a fingerprint, since the loop does not check.
Fingerprint Bytes(std::initializer_list<std::uint8_t> head, std::uint8_t rest) {
  Fingerprint fingerprint;
  fingerprint.fill(rest);
  std::size_t i = 0;
  for (auto byte : head) fingerprint[i++] = byte;
  return fingerprint;
}

TEST(IdentityTest, ShortCodeIsTheFirst100BitsInCrockfordBase32) {
  Fingerprint counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = std::uint8_t(i);
  const auto dead =
      Bytes({0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0}, 0);
  // A code has 20 characters of five bits, which takes twelve whole bytes and the upper half of
  // the thirteenth. For `dead` the last character is made of the final bit of 0xef and the upper
  // half of 0xf0, 11111 or Z; with 0xe0 in that place it is 11110, or Y.
  struct Case {
    Fingerprint fingerprint;
    const char* code;
  } cases[] = {
      {Bytes({}, 0x00), "0000 0000 0000 0000 0000"},
      {Bytes({}, 0xff), "ZZZZ ZZZZ ZZZZ ZZZZ ZZZZ"},
      {counting, "000G 40R4 0M30 E209 185G"},
      {dead, "VTPV XVR1 4D2P F2DB SQQZ"},
      // Bits from the 101st on do not count...
      {Bytes({0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff}, 0xff),
       "VTPV XVR1 4D2P F2DB SQQZ"},
      // ...the 100th does.
      {Bytes({0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xe0}, 0),
       "VTPV XVR1 4D2P F2DB SQQY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortCode(c.fingerprint), c.code) << FingerprintHex(c.fingerprint);
  }
}

}  // namespace
}  // namespace zelko
