#include "discovery/pin_token.h"

#include <algorithm>
#include <random>

#include "common/crypto.h"
#include "common/text.h"

namespace zelko {

namespace {

constexpr char kSaltAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<std::uint8_t, 20> TokenDigest(std::string_view salt, std::string_view pin) {
  std::string input;
  input.reserve(salt.size() + 1 + pin.size());
  input.append(salt).append(".").append(pin);
  return Sha1(input);
}

}  // namespace

std::string MakePinToken(std::string_view pin, unsigned min_salt_length,
                         unsigned salt_length_bound) {
  std::random_device device;
  unsigned length = min_salt_length;
  if (salt_length_bound > min_salt_length) {
    std::mt19937 length_generator(device());
    length += static_cast<unsigned>(length_generator()) % (salt_length_bound - min_salt_length);
  }
  std::mt19937 char_generator(device());
  std::string salt(length, '\0');
  for (char& c : salt) c = kSaltAlphabet[char_generator() & 63];
  auto digest = TokenDigest(salt, pin);
  return salt + "." + BytesToHex(digest);
}

bool VerifyPinToken(std::string_view pin, std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view salt = token.substr(0, dot);
  std::string_view hex = token.substr(dot + 1);
  if (salt.empty() || hex.size() != 40) return false;
  auto claimed = HexToBytes(hex);
  if (claimed.size() != 20) return false;
  auto digest = TokenDigest(salt, pin);
  // Every byte is compared, so how long a refusal takes tells a caller nothing about how much
  // of its guess was right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < digest.size(); ++i)
    difference |= static_cast<unsigned char>(digest[i] ^ claimed[i]);
  return difference == 0;
}

}  // namespace zelko
