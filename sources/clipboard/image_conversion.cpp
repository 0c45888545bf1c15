#include "clipboard/image_conversion.h"

#include <climits>
#include <cstring>
#include <new>

// The only translation unit that holds the stb implementations; static linkage keeps them
// from clashing with any other copy linked into the program.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace zelko {
namespace {

std::uint32_t ReadU32(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) |
         static_cast<std::uint32_t>(data[offset + 1]) << 8 |
         static_cast<std::uint32_t>(data[offset + 2]) << 16 |
         static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

void WriteU32(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    data[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Output of the encoders: grows in whole 4096-byte steps and is cut to length once at the end.
struct GrowingBuffer {
  static constexpr std::size_t kStep = 4096;
  Bytes bytes;
  std::size_t offset = 0;
  bool failed = false;

  static void Write(void* context, void* data, int size) {
    auto* self = static_cast<GrowingBuffer*>(context);
    if (self->failed || size <= 0) return;
    const auto length = static_cast<std::size_t>(size);
    const std::size_t needed = self->offset + length;
    if (needed > self->bytes.size()) {
      const std::size_t missing = needed - self->bytes.size();
      const std::size_t grow = (missing + kStep - 1) / kStep * kStep;
      try {
        self->bytes.resize(self->bytes.size() + grow);
      } catch (const std::bad_alloc&) {
        self->failed = true;
        return;
      }
    }
    std::memcpy(self->bytes.data() + self->offset, data, length);
    self->offset = needed;
  }
};

enum class Encoding { kPng, kBmp };

std::optional<ConvertedImage> Convert(std::span<const std::uint8_t> data, Encoding encoding) {
  if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width,
                                          &height, &channels, 0);
  if (!pixels) return std::nullopt;
  GrowingBuffer out;
  int ok =
      encoding == Encoding::kPng
          ? stbi_write_png_to_func(&GrowingBuffer::Write, &out, width, height, channels, pixels,
                                   width * channels)
          : stbi_write_bmp_to_func(&GrowingBuffer::Write, &out, width, height, channels, pixels);
  stbi_image_free(pixels);
  if (!ok || out.failed) return std::nullopt;
  out.bytes.resize(out.offset);
  return ConvertedImage{width, height, std::move(out.bytes)};
}

}  // namespace

std::optional<ImageSize> ReadImageDimensions(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &width, &height,
                             &channels)) {
    return std::nullopt;
  }
  return ImageSize{width, height};
}

bool RebuildBitmapFileHeader(std::span<std::uint8_t> file) {
  constexpr std::size_t kInfo = kBitmapFileHeaderSize;
  if (file.size() < kInfo + 40) return false;
  const std::uint32_t header_size = ReadU32(file, kInfo);
  if (header_size != 40 && header_size != 124) return false;
  if (file.size() < kInfo + header_size) return false;
  const std::uint32_t compression = ReadU32(file, kInfo + 16);
  const std::uint32_t image_size = ReadU32(file, kInfo + 20);
  const std::uint32_t colours_used = ReadU32(file, kInfo + 32);
  const std::uint32_t extra = compression == 3 ? 12 : 0;  // the three colour masks
  file[0] = 'B';
  file[1] = 'M';
  WriteU32(file, 2,
           static_cast<std::uint32_t>(kInfo) + header_size + image_size + 4 * colours_used + extra);
  WriteU32(file, 6, 0);
  WriteU32(file, 10, static_cast<std::uint32_t>(kInfo) + header_size + 4 * colours_used + extra);
  return true;
}

std::optional<ConvertedImage> BitmapToPng(std::span<const std::uint8_t> data) {
  return Convert(data, Encoding::kPng);
}

std::optional<ConvertedImage> PngToBitmap(std::span<const std::uint8_t> data) {
  return Convert(data, Encoding::kBmp);
}

}  // namespace zelko
