/*
 * Tests the SPAKE2 exchange against the RFC's published vectors, with fixed scalars in place of
 * random ones, and then with PINs and messages made up here. An exchange has a fixed order:
 * DerivePinScalar turns the PIN into w, Start gives a side its message, Finish takes the other
 * side's message and gives the keys, and VerifyPeerConfirmation tells whether both sides agree. A
 * state is good for one Finish, so the test that tries many messages starts a new state for each.
 */
#include "trust/spake2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

using namespace zelko;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "04a5" gives the bytes 0x04 and 0xa5. A single digit left over at
// the end is dropped, and std::stoi throws on a pair that does not begin as a number.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// N is deduced from the argument, which works for something that is already a span but not for an
// array; that is why the confirmation array has its own overload below.
template <std::size_t N>
Bytes ToBytes(std::span<const std::uint8_t, N> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

Bytes ToBytes(const std::array<std::uint8_t, kSpake2ConfirmationBytes>& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `hex` must spell exactly kSpake2ScalarBytes bytes, because a span of fixed size does not check
// the length of the vector it is made from.
Spake2Scalar ScalarFromHex(std::string_view hex) {
  Bytes bytes = FromHex(hex);
  return Spake2Scalar(std::span<const std::uint8_t, kSpake2ScalarBytes>(bytes));
}

// Stands in for the random source, so that a side's message can be foretold. The digits are
// decoded once and the scalar is held by value, so every call gives the same one.
Spake2ScalarSource Fixed(std::string_view hex) {
  return [scalar = ScalarFromHex(hex)] { return std::optional<Spake2Scalar>(scalar); };
}

// RFC 9382 appendix B, SPAKE2-P256-SHA256-HKDF-HMAC, no AAD.
struct RfcVector {
  // The first two are plain text and go through ToBytes; the others are hex digits for FromHex.
  // The rows below fill the fields by position, so the order here must not change without them.
  std::string_view a, b, w, x, p_a, y, p_b, k, tt, ke, ka, kc_a, kc_b, mac_a, mac_b;
};

// The four rows cover both identities given, either one empty, and both empty, so a transcript
// that leaves out an empty name would be noticed.
const RfcVector kRfcVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e"
     "4"
     "2c9b4e6be662766e1eeb4116988ede5f912c",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8"
     "e"
     "d6e4a1155cf8f1543ceca528afb591a1e0b7",
     "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d5"
     "2"
     "8501f907e04d97515fbe83db277b715d3325",
     "06000000000000007365727665720600000000000000636c69656e74410000000000000004a56fa807caaa53a4d28"
     "d"
     "bb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4"
     "1"
     "16988ede5f912c41000000000000000406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a42067"
     "6"
     "d09857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b741000000000000000412af7e897"
     "1"
     "7850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d528501f907e04"
     "d"
     "97515fbe83db277b715d332520000000000000002ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97"
     "d"
     "ca461b1a5f",
     "0e0672dc86f8e45565d338b0540abe69", "15bdf72e2b35b5c9e5663168e960a91b",
     "00c12546835755c86d8c0db7851ae86f", "a9fa3406c3b781b93d804485430ca27a",
     "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498"
     "8"
     "34078262caa5b441ecfa9d4a9485720e918a",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c6"
     "4"
     "565560cb5671f696048050ca66ca5f8cc7fc",
     "048f83ec9f6e4f87cc6f9dc740bdc2769725f923364f01c84148c049a39a735ebda82eac03e00112fd6a571068276"
     "7"
     "cff5361f7e819e53d8d3c3a2922e0d837aa6",
     "00000000000000000600000000000000636c69656e74410000000000000004a897b769e681c62ac1c2357319a3d36"
     "3"
     "f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498834078262caa5b441ecfa9d4a9485720e9"
     "1"
     "8a410000000000000004e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c823"
     "2"
     "7687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc4100000000000000048f83ec9f6e4f87cc6f9dc"
     "7"
     "40bdc2769725f923364f01c84148c049a39a735ebda82eac03e00112fd6a5710682767cff5361f7e819e53d8d3c3a"
     "2"
     "922e0d837aa620000000000000000548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "642f05c473c2cd79909f9a841e2f30a7", "0bf89b18180af97353ba198789c2b963",
     "c6be376fc7cd1301fd0a13adf3e7bffd", "b7243f4ae60440a49b3f8cab3c1fba07",
     "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a39"
     "2"
     "d2ba309b48bfd7879aefd0f2cea6009763b0",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e729c"
     "0"
     "732e1b528879c086f39ba0f31a9661bd34db",
     "0445ee233b8ecb51ebd6e7da3f307e88a1616bae2166121221fdc0dadb986afaf3ec8a988dc9c626fa3b99f58a7ca"
     "7"
     "c9b844bb3e8dd9554aafc5b53813504c1cbe",
     "06000000000000007365727665720000000000000000410000000000000004f88fb71c99bfffaea370966b7eb99cd"
     "4"
     "be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea600976"
     "3"
     "b04100000000000000040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8e"
     "b"
     "362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db41000000000000000445ee233b8ecb51ebd6e7d"
     "a"
     "3f307e88a1616bae2166121221fdc0dadb986afaf3ec8a988dc9c626fa3b99f58a7ca7c9b844bb3e8dd9554aafc5b"
     "5"
     "3813504c1cbe2000000000000000626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "005184ff460da2ce59062c87733c299c", "3521297d736598fc0a1127600efa1afb",
     "f3da53604f0aeecea5a33be7bddf6edf", "9e3f86848736f159bd92b6e107ec6799",
     "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de2950ab"
     "8"
     "120b79a5ef1ea4c9f44bc98f585634b46d66",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030c6"
     "a"
     "f045cb738bc81ba35b043c3dcb46adf6f58d",
     "041a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a994b4477f93c64d928edbbcd3e85"
     "a"
     "7c709b7ea73ee97986ce3d1438e135543772",
     "00000000000000000000000000000000410000000000000004a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8"
     "b"
     "a6063e8658563890f46ca1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66410000000"
     "0"
     "00000004589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc31825"
     "0"
     "030c6af045cb738bc81ba35b043c3dcb46adf6f58d4100000000000000041a3c03d51b452537ca2a1fea6110353c6"
     "d"
     "5ed483c4f0f86f4492ca3f378d40a994b4477f93c64d928edbbcd3e85a7c709b7ea73ee97986ce3d1438e13554377"
     "2"
     "20000000000000007bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "fc6374762ba5cf11f4b2caa08b2cd1b9", "907ae0e26e8d6234318d91583cd74c86",
     "5dbd2f477166b7fb6d61febbd77a5563", "7689b4654407a5faeffdc8f18359d8a3",
     "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

TEST(Spake2, MatchesEveryRfcVector) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(std::string("A='") + std::string(v.a) + "', B='" + std::string(v.b) + "'");
    const Bytes id_a = ToBytes(v.a), id_b = ToBytes(v.b);
    const Spake2Scalar w = ScalarFromHex(v.w);

    // The steps after K, each on its own.
    const Bytes k = FromHex(v.k);
    // Each part of the transcript follows its own length, written as eight bytes with the lowest
    // first. In the first row "server" goes in as 06, seven zero bytes and the six letters; an
    // empty identity still leaves its eight zero bytes.
    SecretBuffer tt = Spake2Transcript(id_a, id_b, FromHex(v.p_a), FromHex(v.p_b), k, w.bytes());
    EXPECT_EQ(Bytes(tt.bytes().begin(), tt.bytes().end()), FromHex(v.tt));
    // This starts from the published transcript and not from `tt`, so a mistake in building the
    // transcript does not also upset the checks of the key schedule. The empty second argument is
    // the AAD, which these vectors do not have.
    auto schedule = Spake2DeriveKeys(FromHex(v.tt), {});
    ASSERT_TRUE(schedule);
    EXPECT_EQ(ToBytes(schedule->ke.bytes()), FromHex(v.ke));
    EXPECT_EQ(ToBytes(schedule->ka.bytes()), FromHex(v.ka));
    EXPECT_EQ(ToBytes(schedule->kc_a.bytes()), FromHex(v.kc_a));
    EXPECT_EQ(ToBytes(schedule->kc_b.bytes()), FromHex(v.kc_b));
    EXPECT_EQ(ToBytes(schedule->mac_a), FromHex(v.mac_a));
    EXPECT_EQ(ToBytes(schedule->mac_b), FromHex(v.mac_b));

    // Both sides from w, x and y: their messages, and through Ke and the MACs their K.
    auto a = Spake2::Start(Spake2Role::kA, w, id_a, id_b, {}, Fixed(v.x));
    // Both sides get the identities in the same order, A's first; the role alone says which of
    // them a side is. Swapping the two for B would give it another transcript.
    auto b = Spake2::Start(Spake2Role::kB, w, id_a, id_b, {}, Fixed(v.y));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Bytes(a->message().begin(), a->message().end()), FromHex(v.p_a));
    EXPECT_EQ(Bytes(b->message().begin(), b->message().end()), FromHex(v.p_b));
    // Each side is fed the published message and not the other object's, so a fault in one side
    // cannot be hidden by the same fault in the other.
    auto keys_a = a->Finish(FromHex(v.p_b));
    auto keys_b = b->Finish(FromHex(v.p_a));
    ASSERT_TRUE(keys_a && keys_b);
    EXPECT_EQ(ToBytes(keys_a->shared_key()), FromHex(v.ke));
    EXPECT_EQ(ToBytes(keys_b->shared_key()), FromHex(v.ke));
    EXPECT_EQ(ToBytes(keys_a->confirmation()), FromHex(v.mac_a));
    EXPECT_EQ(ToBytes(keys_b->confirmation()), FromHex(v.mac_b));
    // A side accepts the other's MAC, so the two values are crossed here: A is given mac_b and B
    // is given mac_a.
    EXPECT_TRUE(keys_a->VerifyPeerConfirmation(FromHex(v.mac_b)));
    EXPECT_TRUE(keys_b->VerifyPeerConfirmation(FromHex(v.mac_a)));
    // Each side's own MAC is not what it expects back: a reflected confirmation fails.
    EXPECT_FALSE(keys_a->VerifyPeerConfirmation(FromHex(v.mac_a)));
  }
}

// Pins the derivation: two builds that derive w differently could never pair.
TEST(Spake2, DerivePinScalarIsScryptReducedModuloTheOrder) {
  // The PIN is the only argument, so two computers reach the same w without first exchanging
  // anything. The expected values are written out as digits, so a change to any step of the
  // derivation fails here even if both ends of an exchange still agree with each other.
  auto w = DerivePinScalar("1234");
  ASSERT_TRUE(w);
  EXPECT_EQ(ToBytes(w->bytes()),
            FromHex("b893be7d57b4e4bfb37f09fb4dd9df9fe41a81e3a6ecfb79f5b7735b39ab2109"));
  w = DerivePinScalar("482913");
  ASSERT_TRUE(w);
  EXPECT_EQ(ToBytes(w->bytes()),
            FromHex("b40f4b0523f893f8679d6d7d988901c479cd5fe8fed9e5bb47f13607c8ee2f0e"));
}

// Two computers' certificate fingerprints, and a third: the host in the middle.
const Bytes kFingerprintA(32, 0xa1);
// The round brackets matter: they make 32 bytes of 0xb2, where braces would make a vector of just
// two bytes.
const Bytes kFingerprintB(32, 0xb2);
const Bytes kFingerprintMiddle(32, 0x3c);

// What one side believes about the exchange: the PIN typed there, the identities of A and B in
// that order, and the AAD. A and B confirm each other when their views are equal in all of it.
struct Party {
  std::string_view pin;
  Bytes id_a, id_b, aad;
};

TEST(Spake2, ConfirmsOnlyTheSamePinIdentitiesAndAad) {
  struct Case {
    const char* name;
    Party a, b;
    bool confirms;
  };
  const Party honest{"482913", kFingerprintA, kFingerprintB, ToBytes("v1")};
  // In the middle case the PIN is right on both sides, but A's view names the middle as B and B's
  // view names it as A. The identities go into the transcript, so the two transcripts differ and
  // neither confirmation is accepted. Beside the honest row, each of the others differs from it in
  // one respect.
  const Case cases[] = {
      {"same PIN, same view", honest, honest, true},
      {"another PIN", honest, {"482914", kFingerprintA, kFingerprintB, ToBytes("v1")}, false},
      // Each side sees the middle's certificate in place of the other's.
      {"host in the middle",
       {"482913", kFingerprintA, kFingerprintMiddle, ToBytes("v1")},
       {"482913", kFingerprintMiddle, kFingerprintB, ToBytes("v1")},
       false},
      {"another AAD", honest, {"482913", kFingerprintA, kFingerprintB, ToBytes("v2")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w_a = DerivePinScalar(c.a.pin);
    auto w_b = DerivePinScalar(c.b.pin);
    ASSERT_TRUE(w_a && w_b);
    auto a = Spake2::Start(Spake2Role::kA, *w_a, c.a.id_a, c.a.id_b, c.a.aad);
    auto b = Spake2::Start(Spake2Role::kB, *w_b, c.b.id_a, c.b.id_b, c.b.aad);
    ASSERT_TRUE(a && b);
    // Both sides must have started before either can finish, since each needs the other's message.
    auto keys_a = a->Finish(b->message());
    auto keys_b = b->Finish(a->message());
    // Finishing succeeds either way: only confirmation can tell a wrong PIN.
    ASSERT_TRUE(keys_a && keys_b);
    // Checked in both directions, because each side decides by itself whether to go on.
    EXPECT_EQ(keys_a->VerifyPeerConfirmation(keys_b->confirmation()), c.confirms);
    EXPECT_EQ(keys_b->VerifyPeerConfirmation(keys_a->confirmation()), c.confirms);
    if (c.confirms) {
      // Keys are compared where confirmation succeeded; this is the key both sides would go on to
      // use.
      EXPECT_EQ(ToBytes(keys_a->shared_key()), ToBytes(keys_b->shared_key()));
      const auto& mac = keys_b->confirmation();
      // The first 16 bytes are right, but a part of the MAC must not pass for the whole. An empty
      // confirmation must fail too, where a comparison that ran only over the bytes received would
      // find no difference.
      EXPECT_FALSE(keys_a->VerifyPeerConfirmation(std::span(mac).first(16)));
      EXPECT_FALSE(keys_a->VerifyPeerConfirmation({}));
    }
  }
}

// Points the test builds with OpenSSL itself, for messages that a careless decoder would take.
class HostilePoints {
 public:
  // The group and the context are made once and used by both methods; the context is scratch space
  // for OpenSSL's calculations, and the destructor frees the two.
  HostilePoints() : group_(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), ctx_(BN_CTX_new()) {}
  ~HostilePoints() {
    EC_GROUP_free(group_);
    BN_CTX_free(ctx_);
  }

  // w * N: what B's message would be with y = 0, whose unmasking leaves A the identity.
  Bytes MaskOfB(const Spake2Scalar& w) {
    // N in compressed form, 33 bytes: the leading 03 says that y is odd, and the other 32 are x.
    // EC_POINT_oct2point works out y from them.
    Bytes n = FromHex("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49");
    EC_POINT* base = EC_POINT_new(group_);
    EC_POINT* out = EC_POINT_new(group_);
    // With null as the last argument BN_bin2bn allocates the number, so it has to be freed below.
    // The bytes are read with the highest first.
    BIGNUM* scalar = BN_bin2bn(w.bytes().data(), kSpake2ScalarBytes, nullptr);
    Bytes encoded(kSpake2MessageBytes);
    // The steps depend on each other and stop at the first failure, but the result is looked at
    // after the frees, so nothing leaks when one fails. The null given to EC_POINT_mul leaves out
    // the generator's share and leaves plain w * N.
    bool ok = EC_POINT_oct2point(group_, base, n.data(), n.size(), ctx_) == 1 &&
              EC_POINT_mul(group_, out, nullptr, base, scalar, ctx_) == 1 &&
              EC_POINT_point2oct(group_, out, POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                                 encoded.size(), ctx_) == encoded.size();
    BN_free(scalar);
    EC_POINT_free(out);
    EC_POINT_free(base);
    EXPECT_TRUE(ok);
    return encoded;
  }

  // 0x04 || X + p || Y for a point (X, Y) with a small X: X + p still fits 32 bytes, and a
  // decoder that reduced coordinates modulo p would take it for (X, Y).
  Bytes UnreducedX() {
    BIGNUM* p = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT* point = EC_POINT_new(group_);
    Bytes encoded;
    EC_GROUP_get_curve(group_, p, nullptr, nullptr, ctx_);
    // Not every x belongs to a point of the curve, roughly half do, so small values are tried
    // until one fits. The limit of 100 ends the loop in any case, and an empty result is reported
    // below.
    for (BN_ULONG small = 1; small < 100 && encoded.empty(); ++small) {
      BN_set_word(x, small);
      // Any result but 1 means there is no point with this x, so the next one is tried.
      if (EC_POINT_set_compressed_coordinates(group_, point, x, 0, ctx_) != 1) continue;
      EC_POINT_get_affine_coordinates(group_, point, nullptr, y, ctx_);
      // p lies about 2^224 below 2^256, so adding a number under 100 does not spill into a 33rd
      // byte.
      BN_add(x, x, p);
      encoded.assign(kSpake2MessageBytes, 0x04);
      // The format has fixed places: the 0x04 in byte 0, x in bytes 1 to 32 and y in bytes 33 to
      // 64. BN_bn2binpad fills up with leading zeros, where plain BN_bn2bin would write a short y
      // to the left of its place.
      BN_bn2binpad(x, encoded.data() + 1, 32);
      BN_bn2binpad(y, encoded.data() + 33, 32);
    }
    EC_POINT_free(point);
    BN_free(y);
    BN_free(x);
    BN_free(p);
    EXPECT_FALSE(encoded.empty());
    return encoded;
  }

 private:
  EC_GROUP* group_;
  BN_CTX* ctx_;
};

TEST(Spake2, RefusesMessagesThatAreNotAFreshPoint) {
  auto w = DerivePinScalar("482913");
  ASSERT_TRUE(w);
  auto honest_b = Spake2::Start(Spake2Role::kB, *w, kFingerprintA, kFingerprintB, {});
  ASSERT_TRUE(honest_b);
  // A copy of a real message for this PIN, the base that most of the spoiled ones are made from.
  const Bytes valid(honest_b->message().begin(), honest_b->message().end());
  HostilePoints points;

  // Changes a copy, so the rows do not affect each other and `valid` stays fit for the honest
  // tries below.
  auto with = [&](auto change) {
    Bytes out = valid;
    change(out);
    return out;
  };
  struct Case {
    const char* name;
    Bytes message;
    Spake2Failure failure;
  };
  // All rows but the last must fail while the message is being decoded. The last is a well-formed
  // point on the curve, so it gets through decoding and is refused later, when removing the mask
  // leaves nothing; hence the different failure.
  const Case cases[] = {
      {"empty", {}, Spake2Failure::kMalformedMessage},
      {"infinity", {0x00}, Spake2Failure::kMalformedMessage},
      {"zeros", Bytes(kSpake2MessageBytes, 0), Spake2Failure::kMalformedMessage},
      {"compressed", with([](Bytes& m) {
         // The lowest bit of the last byte says whether y is odd, which makes the tag 02 or 03;
         // then y is cut off. What remains is a correct encoding of the same point, so it is
         // refused for its form alone.
         m[0] = static_cast<std::uint8_t>(0x02 | (m[64] & 1));
         m.resize(33);
       }),
       Spake2Failure::kMalformedMessage},
      {"hybrid", with([](Bytes& m) { m[0] = static_cast<std::uint8_t>(0x06 | (m[64] & 1)); }),
       Spake2Failure::kMalformedMessage},
      {"off the curve", with([](Bytes& m) { m[64] ^= 1; }), Spake2Failure::kMalformedMessage},
      {"one byte short", with([](Bytes& m) { m.pop_back(); }), Spake2Failure::kMalformedMessage},
      {"one byte more", with([](Bytes& m) { m.push_back(0); }), Spake2Failure::kMalformedMessage},
      {"x not reduced", points.UnreducedX(), Spake2Failure::kMalformedMessage},
      {"exactly the mask", points.MaskOfB(*w), Spake2Failure::kIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row, since the Finish of the row before has used up its own.
    auto a = Spake2::Start(Spake2Role::kA, *w, kFingerprintA, kFingerprintB, {});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Finish(c.message));
    EXPECT_EQ(a->failure(), c.failure);
    // A refused exchange is over: its secret is gone, even for the honest message.
    EXPECT_FALSE(a->Finish(valid));
    // The second try replaces the first reason, so failure() has to be read before Finish is
    // called again.
    EXPECT_EQ(a->failure(), Spake2Failure::kAlreadyFinished);
  }
  // The same honest message is taken by a fresh state.
  auto a = Spake2::Start(Spake2Role::kA, *w, kFingerprintA, kFingerprintB, {});
  ASSERT_TRUE(a);
  // This shows that the refusals of `valid` in the loop came from the used-up states and not from
  // the message or w.
  EXPECT_TRUE(a->Finish(valid));
}

TEST(Spake2, StartRefusesScalarsOutsideTheGroup) {
  const Spake2Scalar zero;
  // The order of the P-256 group, the smallest value that is too large. Modulo itself it is zero,
  // so letting it in would be the same as letting in zero.
  const std::string_view order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  // 63 zeros and a 1 make the 64 digits a scalar needs; 1 is the smallest value allowed.
  const Spake2Scalar one = ScalarFromHex(std::string(63, '0') + "1");
  EXPECT_FALSE(Spake2::Start(Spake2Role::kA, zero, {}, {}, {}));
  EXPECT_FALSE(Spake2::Start(Spake2Role::kA, ScalarFromHex(order), {}, {}, {}));
  // Here w is good and the side's own secret scalar is out of range, so that one must be checked
  // as well.
  EXPECT_FALSE(Spake2::Start(Spake2Role::kA, one, {}, {}, {}, Fixed(order)));
  // A source that returns nothing, as when no random bytes can be had, must stop the start; the
  // exchange may not go on without a secret.
  EXPECT_FALSE(
      Spake2::Start(Spake2Role::kA, one, {}, {}, {}, [] { return std::optional<Spake2Scalar>(); }));
  // The same w starts with the default source, so neither it nor the empty identities caused the
  // refusals above.
  EXPECT_TRUE(Spake2::Start(Spake2Role::kA, one, {}, {}, {}));
}

}  // namespace
