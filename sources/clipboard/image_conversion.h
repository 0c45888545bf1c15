#pragma once

// Peers exchange images as PNG files only; the local clipboard may hold bitmaps. These helpers
// convert between the two with stb_image / stb_image_write.

#include <cstdint>
#include <optional>
#include <span>

#include "clipboard/clipboard_model.h"

namespace zelko {

struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ConvertedImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  Bytes bytes;
};

inline constexpr std::size_t kBitmapFileHeaderSize = 14;

// What the conversions below agree to decode. Images come from peers (any bytes) and from
// local programs; their headers are read first and nothing beyond these limits is decoded, so a
// PNG of under 1 MiB that claims 30000 x 30000 pixels costs a header read instead of
// minutes of CPU and gigabytes of memory.
// - 64 million pixels: an 8000 x 8000 image, beyond the screens in use (four 4K screens are 33
//   million); decoded to RGBA that is 256 MB, and its bitmap file as much again.
// - 32768 pixels per side: long scrolling screenshots (1920 x 30000) still pass; every row and
//   size computation stays far from 32-bit overflow.
// - 16-bit PNGs decode through a buffer twice as large: the decoded bytes (pixels x channels x
//   bytes per channel) are held to what an 8-bit RGBA image of the pixel limit takes.
// - Encoded input: the largest file that can hold the pixel limit (a 32-bit bitmap) plus room
//   for headers and row padding.
inline constexpr std::int64_t kMaxImageSide = 32768;
inline constexpr std::int64_t kMaxImagePixels = 64'000'000;
inline constexpr std::int64_t kMaxDecodedImageBytes = kMaxImagePixels * 4;
inline constexpr std::size_t kMaxEncodedImageBytes =
    static_cast<std::size_t>(kMaxDecodedImageBytes) + (std::size_t{1} << 20);

enum class ImageCheck {
  kFits,        // decodable as far as the header tells, within the limits
  kUnreadable,  // not a PNG or bitmap file stb_image can read
  kTooLarge,    // beyond the limits above: refused without decoding
};

// Reads the header only (PNG and bitmap files); never decodes pixels. A bitmap file must also
// be long enough to hold the rows its header promises (stb_image would fill missing rows with
// zeros, so a 54-byte file could make it allocate and write 256 MB).
ImageCheck CheckImageForDecoding(std::span<const std::uint8_t> data);

// Dimensions from the header of a PNG or bitmap file; no pixels decoded. Also given for images
// beyond the limits.
std::optional<ImageSize> ReadImageDimensions(std::span<const std::uint8_t> data);

// `file` holds 14 free bytes followed by a DIB block (info header first). Writes the bitmap
// file header in front of it; false when the info header is neither 40 nor 124 bytes long. A
// copy of a 124-byte header's colour masks right after it, as the system's CF_DIBV5 with bit
// fields often has, is taken out: the pixels then follow the header, as the decoder wants.
bool RebuildBitmapFileHeader(Bytes& file);

// A bitmap file (or a PNG) to PNG; nothing for images that do not pass CheckImageForDecoding.
std::optional<ConvertedImage> BitmapToPng(std::span<const std::uint8_t> data);

// PNG (or a bitmap file) to a bitmap file: 32-bit with a 108-byte header for four channels,
// 24-bit with a 40-byte header otherwise; nothing for images that do not pass
// CheckImageForDecoding.
std::optional<ConvertedImage> PngToBitmap(std::span<const std::uint8_t> data);

}  // namespace zelko
