#include "clipboard/image_conversion.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

// The only translation unit that holds the stb implementations; static linkage keeps them
// from clashing with any other copy linked into the program. Only the two decoders that the
// conversions need are compiled (a backend that offers images of other kinds from local programs
// decodes them itself: Qt's image plugins on Linux; the Windows clipboard offers only PNG and
// bitmaps), so hostile bytes reach no other parser, and stb_image itself refuses sides beyond
// the limit even if a caller skipped CheckImageForDecoding.
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_WRITE_NO_STDIO
#define STBI_MAX_DIMENSIONS 32768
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
static_assert(STBI_MAX_DIMENSIONS == kMaxImageSide);
namespace {

std::uint32_t ReadU32(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) |
         static_cast<std::uint32_t>(data[offset + 1]) << 8 |
         static_cast<std::uint32_t>(data[offset + 2]) << 16 |
         static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

std::uint32_t ReadU32Be(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) << 24 |
         static_cast<std::uint32_t>(data[offset + 1]) << 16 |
         static_cast<std::uint32_t>(data[offset + 2]) << 8 |
         static_cast<std::uint32_t>(data[offset + 3]);
}

std::uint16_t ReadU16(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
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

// What a PNG or bitmap file header says, read by hand so that sizes beyond stb_image's own
// limit can still be reported and refused for what they are. All in 64 bits: a hostile header
// may hold any 32-bit values.
struct Header {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t min_file_bytes = 0;  // headers and the rows (bitmap) or chunks (PNG) they promise
};

std::optional<Header> PeekHeader(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() >= 24 && std::memcmp(data.data(), kPngSignature, 8) == 0 &&
      std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
    // stb_image grows its buffer to a chunk's declared length before it reads the chunk, so a
    // 100-byte file declaring a 1 GB chunk would allocate 1 GB: every chunk must fit the file.
    std::int64_t end = 8;
    while (end + 8 <= static_cast<std::int64_t>(data.size())) {
      const std::int64_t length = ReadU32Be(data, static_cast<std::size_t>(end));
      const bool last = std::memcmp(data.data() + end + 4, "IEND", 4) == 0;
      end += 12 + length;
      if (last || end > static_cast<std::int64_t>(data.size())) break;
    }
    return Header{ReadU32Be(data, 16), ReadU32Be(data, 20), end};
  }
  if (data.size() < kBitmapFileHeaderSize + 16 || data[0] != 'B' || data[1] != 'M') {
    return std::nullopt;
  }
  constexpr std::size_t kInfo = kBitmapFileHeaderSize;
  const std::uint32_t header_size = ReadU32(data, kInfo);
  Header header;
  std::int64_t bits = 0;
  if (header_size == 12) {  // OS/2 core header: 16-bit sizes
    header.width = ReadU16(data, kInfo + 4);
    header.height = ReadU16(data, kInfo + 6);
    bits = ReadU16(data, kInfo + 10);
  } else if (header_size == 40 || header_size == 56 || header_size == 108 || header_size == 124) {
    if (data.size() < kInfo + 40) return std::nullopt;
    header.width = static_cast<std::int32_t>(ReadU32(data, kInfo + 4));
    // Negative heights mean top-down rows.
    header.height =
        std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(ReadU32(data, kInfo + 8))));
    bits = ReadU16(data, kInfo + 14);
  } else {
    return std::nullopt;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return std::nullopt;
  }
  if (header.width > 0 && header.width <= kMaxImageSide && header.height > 0) {
    // Rows are padded to 4 bytes; the last one may come without its padding.
    header.min_file_bytes = static_cast<std::int64_t>(kInfo + header_size) +
                            (header.width * bits + 31) / 32 * 4 * (header.height - 1) +
                            (header.width * bits + 7) / 8;
  }
  return header;
}

constexpr std::uint32_t kV5HeaderSize = 124;
constexpr std::uint32_t kBitFields = 3;  // the compression that gives the colour masks

// The system's own CF_DIBV5 with bit fields often repeats the header's colour masks in the 12
// bytes after it, as a 40-byte header would have them. Taken for such a copy: those bytes equal
// the masks and the block holds its palette and rows without them (else they are rows).
bool RepeatsMasksAfterHeader(std::span<const std::uint8_t> file) {
  constexpr std::size_t kInfo = kBitmapFileHeaderSize;
  constexpr std::size_t kAfter = kInfo + kV5HeaderSize;
  if (file.size() < kAfter + 12 || std::memcmp(&file[kAfter], &file[kInfo + 40], 12) != 0) {
    return false;
  }
  const std::int64_t width = static_cast<std::int32_t>(ReadU32(file, kInfo + 4));
  const std::int64_t height =
      std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(ReadU32(file, kInfo + 8))));
  const std::int64_t bits = ReadU16(file, kInfo + 14);
  if (width <= 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  const std::int64_t needed =
      std::int64_t{4} * ReadU32(file, kInfo + 32) + (width * bits + 31) / 32 * 4 * height;
  return static_cast<std::int64_t>(file.size() - kAfter - 12) >= needed;
}

enum class Encoding { kPng, kBmp };

// The length stb_image_write gives a bitmap file, rounded up to the buffer's growth step, so its
// buffer is allocated once (growing a 256 MB vector doubles its capacity).
std::size_t BitmapBufferSize(int width, int height, int channels) {
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t file = channels == 4 ? kBitmapFileHeaderSize + 108 + w * h * 4
                                         : kBitmapFileHeaderSize + 40 + (w * 3 + 3) / 4 * 4 * h;
  return (file + GrowingBuffer::kStep - 1) / GrowingBuffer::kStep * GrowingBuffer::kStep;
}

std::optional<ConvertedImage> Convert(std::span<const std::uint8_t> data, Encoding encoding) {
  if (CheckImageForDecoding(data) != ImageCheck::kFits) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width,
                                          &height, &channels, 0);
  if (!pixels) return std::nullopt;
  GrowingBuffer out;
  if (encoding == Encoding::kBmp) {
    try {
      out.bytes.reserve(BitmapBufferSize(width, height, channels));
    } catch (const std::bad_alloc&) {
      stbi_image_free(pixels);
      return std::nullopt;
    }
  }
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

ImageCheck CheckImageForDecoding(std::span<const std::uint8_t> data) {
  static_assert(kMaxEncodedImageBytes <= static_cast<std::size_t>(INT_MAX));
  if (data.empty()) return ImageCheck::kUnreadable;
  if (data.size() > kMaxEncodedImageBytes) return ImageCheck::kTooLarge;
  const std::optional<Header> header = PeekHeader(data);
  if (!header || header->width <= 0 || header->height <= 0) return ImageCheck::kUnreadable;
  if (header->width > kMaxImageSide || header->height > kMaxImageSide ||
      header->width * header->height > kMaxImagePixels) {
    return ImageCheck::kTooLarge;
  }
  if (header->min_file_bytes > static_cast<std::int64_t>(data.size())) {
    return ImageCheck::kUnreadable;
  }
  const int size = static_cast<int>(data.size());
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data.data(), size, &width, &height, &channels) ||
      width != header->width || std::abs(std::int64_t{height}) != header->height || channels < 1 ||
      channels > 4) {  // (stb_image gives a top-down bitmap's height as stored: negative)
    return ImageCheck::kUnreadable;
  }
  const std::int64_t channel_bytes = stbi_is_16_bit_from_memory(data.data(), size) ? 2 : 1;
  if (header->width * header->height * channels * channel_bytes > kMaxDecodedImageBytes) {
    return ImageCheck::kTooLarge;
  }
  return ImageCheck::kFits;
}

std::optional<ImageSize> ReadImageDimensions(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  if (stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &width, &height,
                            &channels)) {
    // stb_image's information call passes a top-down bitmap's negative height through as it
    // stands in the header; its decoder takes the magnitude.
    if (width <= 0 || height == 0 || height == INT_MIN) return std::nullopt;
    return ImageSize{width, height < 0 ? -height : height};
  }
  // stb_image refuses sides beyond the limit; the header still tells them.
  const std::optional<Header> header = PeekHeader(data);
  if (!header || header->width <= 0 || header->height <= 0 || header->width > INT32_MAX ||
      header->height > INT32_MAX) {
    return std::nullopt;
  }
  return ImageSize{static_cast<std::int32_t>(header->width),
                   static_cast<std::int32_t>(header->height)};
}

bool RebuildBitmapFileHeader(Bytes& file) {
  constexpr std::size_t kInfo = kBitmapFileHeaderSize;
  if (file.size() < kInfo + 40) return false;
  const std::uint32_t header_size = ReadU32(file, kInfo);
  if (header_size != 40 && header_size != kV5HeaderSize) return false;
  if (file.size() < kInfo + header_size) return false;
  const std::uint32_t compression = ReadU32(file, kInfo + 16);
  const std::uint32_t image_size = ReadU32(file, kInfo + 20);
  const std::uint32_t colours_used = ReadU32(file, kInfo + 32);
  // With bit fields the three colour masks follow a 40-byte header; a 124-byte one holds them
  // itself, and the decoder reads what comes after it (palette, rows) right after it.
  std::uint32_t extra = 0;
  if (compression == kBitFields && header_size == 40) {
    extra = 12;
  } else if (compression == kBitFields && RepeatsMasksAfterHeader(file)) {
    const auto after = file.begin() + static_cast<std::ptrdiff_t>(kInfo + kV5HeaderSize);
    file.erase(after, after + 12);
  }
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
