#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zelko {

// Overwrites `size` bytes at `data` in a way the compiler may not drop (OPENSSL_cleanse).
void CleanseSecret(void* data, std::size_t size);

// A fixed-size secret (a scalar, a key) that is wiped when it goes away. Copies are allowed and
// each copy wipes itself; nothing here hands the bytes to anything that might log them.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { CleanseSecret(bytes_.data(), N); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  void Cleanse() { CleanseSecret(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A secret of variable length (a transcript that holds K and w). Growing it wipes the block it
// leaves, so no stale copy stays on the heap; reserving the final size up front avoids that copy.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t capacity) { bytes_.reserve(capacity); }
  SecretBuffer(SecretBuffer&&) = default;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    Cleanse();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Cleanse(); }

  void Append(std::span<const std::uint8_t> data) {
    if (bytes_.size() + data.size() > bytes_.capacity()) {
      std::vector<std::uint8_t> grown;
      grown.reserve(std::max(2 * bytes_.capacity(), bytes_.size() + data.size()));
      grown.assign(bytes_.begin(), bytes_.end());
      Cleanse();
      bytes_ = std::move(grown);
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  void Cleanse() {
    CleanseSecret(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zelko
