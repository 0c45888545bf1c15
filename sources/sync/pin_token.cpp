/*
 * Makes and checks salted SHA-1 proofs of a PIN. The maker draws a random salt and appends a dot
 * and the digest; the checker splits the token at its dot, recomputes the digest from the given
 * salt and its own PIN, and compares the bytes. Both must hash salt, dot and PIN in the same
 * order.
 */
#include "sync/pin_token.h"

#include <algorithm>
#include <random>

#include "common/crypto.h"
#include "common/text.h"

namespace zelko {

namespace {

// Exactly 64 characters, so a six-bit mask indexes it evenly and within bounds. It has no dot, so
// the first dot in a token ends the salt.
constexpr std::string_view kSaltAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kDigestHexLength = 40;

std::string DigestHex(std::string_view salt, std::string_view pin) {
  std::string input;
  input.reserve(salt.size() + 1 + pin.size());
  input.append(salt).append(".").append(pin);
  auto digest = Sha1(input);
  return BytesToHex(digest);
}

}  // namespace

std::string MakePinToken(std::string_view pin, unsigned shortest, unsigned bound) {
  std::random_device device;
  std::mt19937 length_generator(device());
  // A bound not above the shortest length would divide by zero; such a caller gets the
  // shortest length.
  const unsigned span = bound > shortest ? bound - shortest : 1;
  // With shortest 8 and bound 12 the span is 4, giving lengths 8 to 11.
  const unsigned length = shortest + static_cast<unsigned>(length_generator() % span);

  std::mt19937 char_generator(device());
  std::string salt;
  salt.reserve(length);
  for (unsigned i = 0; i < length; ++i) salt.push_back(kSaltAlphabet[char_generator() & 0x3F]);

  std::string token = salt;
  token.push_back('.');
  token += DigestHex(salt, pin);
  return token;
}

bool VerifyPinToken(std::string_view pin, std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view salt = token.substr(0, dot);
  const std::string_view hex = token.substr(dot + 1);
  if (hex.find('.') != std::string_view::npos || hex.size() != kDigestHexLength) return false;
  const auto claimed = HexToBytes(hex);
  if (claimed.size() != kDigestHexLength / 2) return false;
  const auto expected = Sha1(std::string(salt) + "." + std::string(pin));
  return std::equal(claimed.begin(), claimed.end(), expected.begin(), expected.end());
}

}  // namespace zelko
