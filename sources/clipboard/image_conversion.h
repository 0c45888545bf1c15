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

// Dimensions from the header of a PNG (or any format stb_image recognises); no pixels decoded.
std::optional<ImageSize> ReadImageDimensions(std::span<const std::uint8_t> data);

// `file` holds 14 free bytes followed by a DIB block (info header first). Writes the bitmap
// file header in front of it; false when the info header is neither 40 nor 124 bytes long.
bool RebuildBitmapFileHeader(std::span<std::uint8_t> file);

// Any image stb_image decodes (a bitmap file in particular) to PNG.
std::optional<ConvertedImage> BitmapToPng(std::span<const std::uint8_t> data);

// PNG (or any image stb_image decodes) to a bitmap file: 32-bit with a 108-byte header for
// four channels, 24-bit with a 40-byte header otherwise.
std::optional<ConvertedImage> PngToBitmap(std::span<const std::uint8_t> data);

}  // namespace zelko
