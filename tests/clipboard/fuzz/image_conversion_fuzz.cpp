// Image bytes as a peer or a local program could shape them, through every conversion: the
// header check, the dimensions, PNG to bitmap file, bitmap file to PNG, and the file header
// rebuilt in front of a bare DIB. Nothing beyond the decoding limits may be decoded, and what
// converts must convert back to the same size.

#include <cstddef>
#include <cstdint>
#include <span>

#include "clipboard/image_conversion.h"

namespace {

using namespace zelko;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckConverted(const std::optional<ConvertedImage>& image, ImageCheck check) {
  if (!image) return;
  Check(check == ImageCheck::kFits);
  Check(image->width > 0 && image->height > 0 && image->width <= kMaxImageSide &&
        image->height <= kMaxImageSide);
  Check(std::int64_t{image->width} * image->height <= kMaxImagePixels);
  Check(!image->bytes.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const ImageCheck check = CheckImageForDecoding(input);
  if (auto dimensions = ReadImageDimensions(input); dimensions && check == ImageCheck::kFits) {
    Check(dimensions->width > 0 && dimensions->height > 0);
  }

  const auto bitmap = PngToBitmap(input);
  CheckConverted(bitmap, check);
  if (bitmap) {
    const auto back = BitmapToPng(bitmap->bytes);
    Check(back && back->width == bitmap->width && back->height == bitmap->height);
  }
  CheckConverted(BitmapToPng(input), check);

  // As a bare DIB from the clipboard: 14 free bytes, then the block.
  Bytes file(kBitmapFileHeaderSize, 0);
  file.insert(file.end(), input.begin(), input.end());
  if (RebuildBitmapFileHeader(file)) CheckConverted(BitmapToPng(file), CheckImageForDecoding(file));
  return 0;
}
