#include "trust/spake2.h"

#include <memory>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

namespace zelko {

void CleanseSecret(void* data, std::size_t size) {
  if (size > 0) OPENSSL_cleanse(data, size);
}

namespace {

constexpr std::uint8_t HexDigit(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> FromHex(const char (&hex)[2 * N + 1]) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return out;
}

// RFC 9382 section 6, P-256: each point is hashed from the seed "1.2.840.10045.3.1.7 point
// generation seed (M)" (or "(N)"), so nobody knows its discrete logarithm; whoever did could test
// PINs offline against one recorded exchange.
constexpr auto kM =
    FromHex<33>("02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f");
constexpr auto kN =
    FromHex<33>("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49");

// scrypt over the PIN. The PIN is short, so its strength against a recorded exchange is all in
// this cost, aimed at 50-100 ms on a laptop and at most 32 MiB. N = 2^14, r = 8 use
// 128 * r * N = 16 MiB; p = 2 runs that twice in sequence, for twice the work at the same memory.
// One derivation took 58-67 ms of processor time (median of 30, bench/trust/trust_bench) on the
// 2-core build machine; p = 1 took half that.
constexpr std::uint64_t kScryptN = std::uint64_t{1} << 14;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 2;
constexpr std::uint64_t kScryptMaxMemBytes = 32ull * 1024 * 1024;
// Names the purpose and its version, so this w is of no use for anything else and a future
// derivation can change without colliding with this one.
constexpr std::string_view kPinSalt = "zelko pairing v1";
// ceil(log2(order)) + 64 bits: reducing it modulo the order leaves a bias below 2^-64
// (RFC 9382 section 3.2).
constexpr std::size_t kPinHashBytes = 40;

constexpr std::string_view kConfirmationInfo = "ConfirmationKeys";

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct GroupFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

struct Curve {
  GroupPtr group;
  BnCtxPtr ctx;

  static std::optional<Curve> Make() {
    Curve curve{GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), BnCtxPtr(BN_CTX_new())};
    if (!curve.group || !curve.ctx) return std::nullopt;
    return curve;
  }
  const BIGNUM* order() const { return EC_GROUP_get0_order(group.get()); }

  PointPtr NewPoint() const { return PointPtr(EC_POINT_new(group.get())); }

  // A secret scalar as a BIGNUM that OpenSSL treats in constant time; empty unless in [1, order).
  BnPtr Scalar(std::span<const std::uint8_t, kSpake2ScalarBytes> bytes) const {
    BnPtr bn(BN_new());
    if (!bn) return nullptr;
    BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    if (!BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get())) return nullptr;
    if (BN_is_zero(bn.get()) || BN_cmp(bn.get(), order()) >= 0) return nullptr;
    return bn;
  }

  // scalar * point, or scalar * P without a point. One product per call: OpenSSL takes its
  // constant-time ladder only for a single product, and its two-product form runs in variable
  // time.
  PointPtr Mul(const BIGNUM* scalar, const EC_POINT* point = nullptr) const {
    PointPtr out = NewPoint();
    if (!out) return nullptr;
    int ok = point ? EC_POINT_mul(group.get(), out.get(), nullptr, point, scalar, ctx.get())
                   : EC_POINT_mul(group.get(), out.get(), scalar, nullptr, nullptr, ctx.get());
    return ok == 1 ? std::move(out) : nullptr;
  }

  PointPtr Add(const EC_POINT* a, const EC_POINT* b) const {
    PointPtr out = NewPoint();
    if (!out || EC_POINT_add(group.get(), out.get(), a, b, ctx.get()) != 1) return nullptr;
    return out;
  }

  PointPtr Decode(std::span<const std::uint8_t> bytes) const {
    PointPtr out = NewPoint();
    if (!out ||
        EC_POINT_oct2point(group.get(), out.get(), bytes.data(), bytes.size(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), out.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), out.get())) {
      return nullptr;
    }
    return out;
  }

  bool Encode(const EC_POINT* point, std::span<std::uint8_t, kSpake2MessageBytes> out) const {
    return EC_POINT_point2oct(group.get(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                              out.size(), ctx.get()) == out.size();
  }

  bool IsIdentity(const EC_POINT* point) const {
    return EC_POINT_is_at_infinity(group.get(), point) == 1;
  }
};

// w * M for A, w * N for B.
PointPtr Mask(const Curve& curve, Spake2Role role, const BIGNUM* w) {
  PointPtr base = curve.Decode(role == Spake2Role::kA ? kM : kN);
  return base ? curve.Mul(w, base.get()) : nullptr;
}

void AppendLength(SecretBuffer& out, std::size_t size) {
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < le.size(); ++i) {
    le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
  }
  out.Append(le);
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<Spake2Scalar> DerivePinScalar(std::string_view pin) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) return std::nullopt;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // OpenSSL wants a non-null pointer even for an empty password.
  static char empty = 0;
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  std::uint64_t max_mem = kScryptMaxMemBytes;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        pin.empty() ? &empty : const_cast<char*>(pin.data()),
                                        pin.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kPinSalt.data()),
                                        kPinSalt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_mem),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes<kPinHashBytes> hash;
  if (EVP_KDF_derive(ctx.get(), hash.mutable_bytes().data(), kPinHashBytes, params) != 1) {
    return std::nullopt;
  }
  auto curve = Curve::Make();
  if (!curve) return std::nullopt;
  BnPtr wide(BN_new());
  BnPtr reduced(BN_new());
  if (!wide || !reduced) return std::nullopt;
  BN_set_flags(wide.get(), BN_FLG_CONSTTIME);
  BN_set_flags(reduced.get(), BN_FLG_CONSTTIME);
  Spake2Scalar w;
  if (!BN_bin2bn(hash.bytes().data(), kPinHashBytes, wide.get()) ||
      BN_nnmod(reduced.get(), wide.get(), curve->order(), curve->ctx.get()) != 1 ||
      BN_bn2binpad(reduced.get(), w.mutable_bytes().data(), kSpake2ScalarBytes) !=
          static_cast<int>(kSpake2ScalarBytes)) {
    return std::nullopt;
  }
  return w;
}

std::optional<Spake2Scalar> Spake2RandomScalar() {
  auto curve = Curve::Make();
  if (!curve) return std::nullopt;
  BnPtr bn(BN_new());
  if (!bn) return std::nullopt;
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  do {
    if (BN_priv_rand_range(bn.get(), curve->order()) != 1) return std::nullopt;
  } while (BN_is_zero(bn.get()));
  Spake2Scalar scalar;
  if (BN_bn2binpad(bn.get(), scalar.mutable_bytes().data(), kSpake2ScalarBytes) !=
      static_cast<int>(kSpake2ScalarBytes)) {
    return std::nullopt;
  }
  return scalar;
}

bool Spake2Keys::VerifyPeerConfirmation(std::span<const std::uint8_t> received) const {
  return received.size() == peer_.size() &&
         CRYPTO_memcmp(received.data(), peer_.data(), peer_.size()) == 0;
}

Spake2::Spake2(Spake2Role role, const Spake2Scalar& w, const Spake2Scalar& secret,
               const Spake2Message& message, std::span<const std::uint8_t> id_a,
               std::span<const std::uint8_t> id_b, std::span<const std::uint8_t> aad)
    : role_(role),
      w_(w),
      secret_(secret),
      message_(message),
      id_a_(id_a.begin(), id_a.end()),
      id_b_(id_b.begin(), id_b.end()),
      aad_(aad.begin(), aad.end()) {}

std::optional<Spake2> Spake2::Start(Spake2Role role, const Spake2Scalar& w,
                                    std::span<const std::uint8_t> id_a,
                                    std::span<const std::uint8_t> id_b,
                                    std::span<const std::uint8_t> aad,
                                    const Spake2ScalarSource& scalar_source) {
  auto curve = Curve::Make();
  if (!curve) return std::nullopt;
  BnPtr w_bn = curve->Scalar(w.bytes());
  if (!w_bn) return std::nullopt;
  std::optional<Spake2Scalar> secret = scalar_source ? scalar_source() : std::nullopt;
  if (!secret) return std::nullopt;
  BnPtr secret_bn = curve->Scalar(secret->bytes());
  if (!secret_bn) return std::nullopt;

  // pA = x * P + w * M, pB = y * P + w * N.
  PointPtr public_part = curve->Mul(secret_bn.get());
  PointPtr mask = Mask(*curve, role, w_bn.get());
  if (!public_part || !mask) return std::nullopt;
  PointPtr masked = curve->Add(public_part.get(), mask.get());
  Spake2Message message{};
  if (!masked || !curve->Encode(masked.get(), message)) return std::nullopt;
  return Spake2(role, w, *secret, message, id_a, id_b, aad);
}

std::optional<Spake2Keys> Spake2::Finish(std::span<const std::uint8_t> peer_message) {
  if (finished_) {
    failure_ = Spake2Failure::kAlreadyFinished;
    return std::nullopt;
  }
  finished_ = true;
  std::optional<Spake2Keys> keys = FinishInternal(peer_message);
  w_.Cleanse();
  secret_.Cleanse();
  return keys;
}

std::optional<Spake2Keys> Spake2::Finish(std::span<const std::uint8_t> peer_message,
                                         std::span<const std::uint8_t> id_a,
                                         std::span<const std::uint8_t> id_b,
                                         std::span<const std::uint8_t> aad) {
  id_a_.assign(id_a.begin(), id_a.end());
  id_b_.assign(id_b.begin(), id_b.end());
  aad_.assign(aad.begin(), aad.end());
  return Finish(peer_message);
}

std::optional<Spake2Keys> Spake2::FinishInternal(std::span<const std::uint8_t> peer_message) {
  failure_ = Spake2Failure::kCryptoFailure;
  auto curve = Curve::Make();
  if (!curve) return std::nullopt;
  // Only the uncompressed form: OpenSSL would also take the compressed and hybrid ones, and the
  // transcript must hold the very bytes both sides hash.
  if (peer_message.size() != kSpake2MessageBytes ||
      peer_message[0] != POINT_CONVERSION_UNCOMPRESSED) {
    failure_ = Spake2Failure::kMalformedMessage;
    return std::nullopt;
  }
  PointPtr peer = curve->Decode(peer_message);
  if (!peer) {
    failure_ = Spake2Failure::kMalformedMessage;
    return std::nullopt;
  }
  BnPtr w_bn = curve->Scalar(w_.bytes());
  BnPtr secret_bn = curve->Scalar(secret_.bytes());
  if (!w_bn || !secret_bn) return std::nullopt;
  // The peer masked with the other role's point.
  PointPtr mask =
      Mask(*curve, role_ == Spake2Role::kA ? Spake2Role::kB : Spake2Role::kA, w_bn.get());
  if (!mask || EC_POINT_invert(curve->group.get(), mask.get(), curve->ctx.get()) != 1) {
    return std::nullopt;
  }
  PointPtr unmasked = curve->Add(peer.get(), mask.get());
  if (!unmasked) return std::nullopt;
  // A peer that sent exactly w * N (or w * M) would make K the identity whatever x is, a K it
  // knows without the PIN's help in the rest of the transcript.
  if (curve->IsIdentity(unmasked.get())) {
    failure_ = Spake2Failure::kIdentity;
    return std::nullopt;
  }
  // K = h * x * (pB - w * N) for A, h * y * (pA - w * M) for B; P-256 has cofactor h = 1.
  PointPtr k_point = curve->Mul(secret_bn.get(), unmasked.get());
  SecretBytes<kSpake2MessageBytes> k;
  if (!k_point || !curve->Encode(k_point.get(), k.mutable_bytes())) return std::nullopt;

  const bool is_a = role_ == Spake2Role::kA;
  const std::span<const std::uint8_t> own(message_);
  SecretBuffer transcript = Spake2Transcript(id_a_, id_b_, is_a ? own : peer_message,
                                             is_a ? peer_message : own, k.bytes(), w_.bytes());
  std::optional<Spake2KeySchedule> schedule = Spake2DeriveKeys(transcript.bytes(), aad_);
  if (!schedule) return std::nullopt;
  failure_ = Spake2Failure::kNone;
  return Spake2Keys(role_, schedule->ke, is_a ? schedule->mac_a : schedule->mac_b,
                    is_a ? schedule->mac_b : schedule->mac_a);
}

SecretBuffer Spake2Transcript(std::span<const std::uint8_t> id_a,
                              std::span<const std::uint8_t> id_b, std::span<const std::uint8_t> p_a,
                              std::span<const std::uint8_t> p_b, std::span<const std::uint8_t> k,
                              std::span<const std::uint8_t, kSpake2ScalarBytes> w) {
  const std::span<const std::uint8_t> parts[] = {id_a, id_b, p_a, p_b, k, w};
  std::size_t total = 0;
  for (auto part : parts) total += 8 + part.size();
  SecretBuffer out(total);
  for (auto part : parts) {
    AppendLength(out, part.size());
    out.Append(part);
  }
  return out;
}

std::optional<Spake2KeySchedule> Spake2DeriveKeys(std::span<const std::uint8_t> transcript,
                                                  std::span<const std::uint8_t> aad) {
  Spake2KeySchedule keys;
  SecretBytes<2 * kSpake2KeyBytes> hash;
  unsigned int hash_size = 0;
  if (EVP_Digest(transcript.data(), transcript.size(), hash.mutable_bytes().data(), &hash_size,
                 EVP_sha256(), nullptr) != 1 ||
      hash_size != hash.bytes().size()) {
    return std::nullopt;
  }
  keys.ke = Spake2Key(hash.bytes().first<kSpake2KeyBytes>());
  keys.ka = Spake2Key(hash.bytes().last<kSpake2KeyBytes>());

  // KcA || KcB = HKDF-SHA256(salt = nil, IKM = Ka, info = "ConfirmationKeys" || AAD).
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  const auto info_prefix = Bytes(kConfirmationInfo);
  std::vector<std::uint8_t> info(info_prefix.begin(), info_prefix.end());
  info.insert(info.end(), aad.begin(), aad.end());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(keys.ka.bytes().data()), kSpake2KeyBytes),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes<2 * kSpake2KeyBytes> confirmation_keys;
  if (EVP_KDF_derive(ctx.get(), confirmation_keys.mutable_bytes().data(),
                     confirmation_keys.bytes().size(), params) != 1) {
    return std::nullopt;
  }
  keys.kc_a = Spake2Key(confirmation_keys.bytes().first<kSpake2KeyBytes>());
  keys.kc_b = Spake2Key(confirmation_keys.bytes().last<kSpake2KeyBytes>());

  for (auto [key, mac] : {std::pair{&keys.kc_a, &keys.mac_a}, std::pair{&keys.kc_b, &keys.mac_b}}) {
    std::size_t mac_size = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key->bytes().data(),
                   key->bytes().size(), transcript.data(), transcript.size(), mac->data(),
                   mac->size(), &mac_size) ||
        mac_size != mac->size()) {
      return std::nullopt;
    }
  }
  return keys;
}

}  // namespace zelko
