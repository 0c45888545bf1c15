/*
 * Hashes and Base64 over OpenSSL's EVP calls, with the Base64 sizes worked out here because the
 * block codec handles whole groups of 3 bytes and 4 characters.
 */
#include "common/crypto.h"

#include <openssl/evp.h>

namespace zelko {

std::array<std::uint8_t, 20> Sha1(std::string_view data) {
  std::array<std::uint8_t, 20> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string Base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte: 4 input bytes need 8
  // characters plus 1, and the resize below drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

namespace {
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
}  // namespace

std::string Base64DecodeLenient(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsBase64Char(text[n])) ++n;
  std::string prefix(text.substr(0, n));
  // One character left over carries 6 bits, less than a byte.
  if (prefix.size() % 4 == 1) prefix.pop_back();
  std::size_t padding = (4 - prefix.size() % 4) % 4;
  prefix.append(padding, '=');
  if (prefix.empty()) return {};
  std::string out(prefix.size() / 4 * 3, '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(prefix.data()),
                             static_cast<int>(prefix.size()));
  if (size < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QUI" becomes "QUI=", yields 3 bytes,
  // and taking off 1 leaves the 2 real ones.
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

}  // namespace zelko
