/*
 * Turns a PIN into its stored text and back, under a key built from the computer name. RC4 XORs
 * the data with a key stream, so the same function encrypts and decrypts. It yields bytes under a
 * wrong key too, so decoding relies on the SHA-1 after the dot to recognise the PIN.
 */
#include "config/stored_code.h"

#include <algorithm>

#include <array>
#include <cstdint>
#include <vector>

#include "common/crypto.h"
#include "common/masked_text.h"
#include "common/text.h"

namespace zelko {
namespace {

// RC4 is only an obfuscation of the stored value here; OpenSSL 3 keeps it in the legacy
// provider, so the few lines live here instead.
std::string Rc4(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  if (!key.empty()) {
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      // The key repeats over the 256 steps: with a 12-byte key, i = 13 uses byte 1 again. The sum
      // wraps modulo 256, so j stays a valid index.
      j = static_cast<std::uint8_t>(j + s[i] + static_cast<std::uint8_t>(key[i % key.size()]));
      std::swap(s[i], s[j]);
    }
  }
  std::string out(data);
  std::uint8_t i = 0, j = 0;
  for (char& c : out) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    c = static_cast<char>(static_cast<std::uint8_t>(c) ^ s[static_cast<std::uint8_t>(s[i] + s[j])]);
  }
  return out;
}

// The suffix of the key, at most 15 bytes.
constexpr auto kPinCipherSuffix = MaskBytes<16>("zk.pin.v1", 0x5A3C96E1F00D4B27);

std::string CipherKey(std::string_view computer_name) {
  // Taken byte for byte: a name that differs only in case gives another key.
  std::string key(computer_name);
  key.append(UnmaskBytes(kPinCipherSuffix));
  return key;
}

}  // namespace

std::string EncodeStoredCode(std::string_view pin, std::string_view computer_name) {
  std::string cipher = Rc4(CipherKey(computer_name), pin);
  return Base64Encode(cipher) + "." + BytesToHex(Sha1(pin));
}

std::string DecodeStoredCode(std::string_view stored, std::string_view computer_name) {
  auto dot = stored.find('.');
  // Neither Base64 nor hex contains a dot, so a whole value has exactly one.
  if (dot == std::string_view::npos || stored.find('.', dot + 1) != std::string_view::npos) {
    return {};
  }
  std::string cipher = Base64DecodeLenient(stored.substr(0, dot));
  // The stored form of an empty PIN, a dot and its digest, also ends here.
  if (cipher.empty()) return {};
  std::string pin = Rc4(CipherKey(computer_name), cipher);
  std::vector<std::uint8_t> digest = HexToBytes(stored.substr(dot + 1));
  auto actual = Sha1(pin);
  // Sizes go first: std::equal walks all of digest and would read past the 20 bytes of actual if
  // digest were longer.
  if (digest.size() != actual.size() || !std::equal(digest.begin(), digest.end(), actual.begin())) {
    return {};
  }
  return pin;
}

}  // namespace zelko
