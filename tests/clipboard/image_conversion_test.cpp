#include "clipboard/image_conversion.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QBuffer>
#include <QImage>

#include "clipboard/image_bombs.h"

using namespace zelko;
using zelko::testing::PngShape;

namespace {

std::uint32_t U32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t U16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

Bytes Encode(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return Bytes(out.begin(), out.end());
}

QImage Decode(const Bytes& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()),
                          static_cast<int>(bytes.size()));
}

// Noise, so the PNG does not compress below several growth steps.
QImage NoiseImage(int w, int h, QImage::Format format) {
  QImage image(w, h, format);
  std::uint32_t x = 7;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w; ++i) {
      x = x * 1664525u + 1013904223u;
      image.setPixel(i, y,
                     format == QImage::Format_Grayscale8
                         ? (x >> 24)
                         : (x | (format == QImage::Format_ARGB32 ? 0x40000000u : 0xFF000000u)));
    }
  return image;
}

}  // namespace

TEST(RebuildBitmapFileHeader, SizesAndPixelOffsetFollowTheInfoHeader) {
  struct Case {
    std::uint32_t header_size, compression, image_size, colours_used;
    bool accepted;
    std::uint32_t file_size, pixel_offset;
  } cases[] = {
      {40, 3, 400, 0, true, 466, 66},  // bit fields: three masks follow a 40-byte header
      {124, 3, 0, 0, true, 138, 138},  // a 124-byte header holds its masks itself
      {40, 0, 8, 2, true, 70, 62},     // palette of two colours
      {108, 0, 0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes file(14 + 124, 0);
    file[14] = static_cast<std::uint8_t>(c.header_size);
    file[14 + 16] = static_cast<std::uint8_t>(c.compression);
    file[14 + 20] = static_cast<std::uint8_t>(c.image_size & 0xFF);
    file[14 + 21] = static_cast<std::uint8_t>(c.image_size >> 8);
    file[14 + 32] = static_cast<std::uint8_t>(c.colours_used);
    ASSERT_EQ(RebuildBitmapFileHeader(file), c.accepted) << c.header_size;
    if (!c.accepted) continue;
    EXPECT_EQ(U16(file, 0), 0x4D42);
    EXPECT_EQ(U32(file, 2), c.file_size);
    EXPECT_EQ(U32(file, 6), 0u);
    EXPECT_EQ(U32(file, 10), c.pixel_offset);
  }
  Bytes too_short(20, 0);
  EXPECT_FALSE(RebuildBitmapFileHeader(too_short));
}

TEST(ImageConversion, PngBecomesBitmapOfTheRightShapeAndBack) {
  struct Case {
    QImage::Format format;
    std::uint32_t header_size, bits, compression;
  } cases[] = {
      {QImage::Format_ARGB32, 108, 32, 3},
      {QImage::Format_RGB32, 40, 24, 0},
      {QImage::Format_Grayscale8, 40, 24, 0},
  };
  for (const auto& c : cases) {
    const QImage source = NoiseImage(150, 90, c.format);
    const Bytes png = Encode(source, "PNG");
    auto size = ReadImageDimensions(png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 150);
    EXPECT_EQ(size->height, 90);

    auto bmp = PngToBitmap(png);
    ASSERT_TRUE(bmp) << c.header_size;
    EXPECT_EQ(bmp->width, 150);
    EXPECT_EQ(bmp->height, 90);
    EXPECT_EQ(U16(bmp->bytes, 0), 0x4D42);
    EXPECT_EQ(U32(bmp->bytes, 2), bmp->bytes.size());
    EXPECT_EQ(U32(bmp->bytes, 14), c.header_size);
    EXPECT_EQ(U16(bmp->bytes, 28), c.bits);
    EXPECT_EQ(U32(bmp->bytes, 30), c.compression);

    auto back = BitmapToPng(bmp->bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 150);
    EXPECT_EQ(back->height, 90);
    EXPECT_GT(back->bytes.size(), 4096u);  // several growth steps, cut to the written length
    const QImage decoded = Decode(back->bytes);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32),
              source.convertToFormat(QImage::Format_ARGB32));
  }
}

TEST(ImageConversion, BytesThatDoNotDecodeGiveNothing) {
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(ReadImageDimensions(garbage));
  EXPECT_FALSE(BitmapToPng(garbage));
  EXPECT_FALSE(PngToBitmap(garbage));
  EXPECT_FALSE(BitmapToPng(Bytes{}));
  Bytes png = Encode(NoiseImage(4, 4, QImage::Format_RGB32), "PNG");
  png.resize(png.size() / 2);  // truncated after the header: size known, pixels not
  EXPECT_TRUE(ReadImageDimensions(png));
  EXPECT_FALSE(PngToBitmap(png));
}

namespace {

std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const char* Name(ImageCheck check) {
  switch (check) {
    case ImageCheck::kFits:
      return "fits";
    case ImageCheck::kUnreadable:
      return "unreadable";
    case ImageCheck::kTooLarge:
      return "too large";
  }
  return "?";
}

}  // namespace

// Headers are judged without decoding: the PNGs here carry no pixel data at all.
TEST(ImageLimits, HeadersAreJudgedAtAndJustOverEachLimit) {
  using zelko::testing::BitmapHeader;
  using zelko::testing::BlackPng;
  const PngShape header_only{8, 0, false};
  const PngShape rgba16{16, 6, false};
  struct Case {
    const char* what;
    std::string bytes;
    ImageCheck expected;
  } cases[] = {
      {"64 Mpx", BlackPng(8000, 8000, header_only), ImageCheck::kFits},
      {"64 Mpx + 1 row", BlackPng(8000, 8001, header_only), ImageCheck::kTooLarge},
      {"longest side", BlackPng(32768, 1000, header_only), ImageCheck::kFits},
      {"side + 1", BlackPng(32769, 10, header_only), ImageCheck::kTooLarge},
      {"30000^2 grey", BlackPng(30000, 30000, header_only), ImageCheck::kTooLarge},
      {"4G^2", BlackPng(0xFFFFFFFF, 0xFFFFFFFF, header_only), ImageCheck::kTooLarge},
      {"zero width", BlackPng(0, 10, header_only), ImageCheck::kUnreadable},
      // 16-bit RGBA decodes through 8 bytes a pixel: the decoded-bytes limit applies first.
      {"16-bit RGBA 32 Mpx", BlackPng(4000, 8000, rgba16), ImageCheck::kFits},
      {"16-bit RGBA 32 Mpx + 1 row", BlackPng(4000, 8001, rgba16), ImageCheck::kTooLarge},
      {"bitmap with its rows", BitmapHeader(16, 16, 24, 16 * 48), ImageCheck::kFits},
      {"bitmap one row short", BitmapHeader(16, 16, 24, 15 * 48), ImageCheck::kUnreadable},
      // A 54-byte file that would make the decoder allocate and write 256 MB of zeros.
      {"bitmap bomb header", BitmapHeader(8000, 8000, 32), ImageCheck::kUnreadable},
      {"bitmap over the pixel limit", BitmapHeader(8001, 8000, 32), ImageCheck::kTooLarge},
      {"bitmap of 0 bits", BitmapHeader(16, 16, 0, 1024), ImageCheck::kUnreadable},
      {"top-down bitmap, height INT_MIN", BitmapHeader(16, 0x80000000u, 24), ImageCheck::kTooLarge},
      {"signature only", std::string("\x89PNG\r\n\x1a\n", 8), ImageCheck::kUnreadable},
      {"empty", std::string(), ImageCheck::kUnreadable},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Name(CheckImageForDecoding(AsBytes(c.bytes))), Name(c.expected)) << c.what;
  }
  // The dimensions of images beyond the limits are still reported (for the log).
  auto size = ReadImageDimensions(AsBytes(BlackPng(30000, 30000, header_only)));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 30000);
  EXPECT_EQ(size->height, 30000);
  // Input longer than any image within the limits is refused before its header is read.
  // (Untouched anonymous pages: only the first one is ever written.)
  const std::size_t huge_size = kMaxEncodedImageBytes + 1;
  void* huge = mmap(nullptr, huge_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
  const std::string png = BlackPng(2, 2);
  std::memcpy(huge, png.data(), png.size());
  EXPECT_EQ(CheckImageForDecoding({static_cast<const std::uint8_t*>(huge), huge_size}),
            ImageCheck::kTooLarge);
  munmap(huge, huge_size);
}

// The attack: a real, decodable 30000 x 30000 PNG of 854 KiB. Refused by both conversions
// without decoding (the decoder would take minutes and about 5 GB here).
TEST(ImageLimits, BombsAreRefusedByEveryConversion) {
  const std::string bomb = zelko::testing::GreyPng(30000, 30000);
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_FALSE(PngToBitmap(AsBytes(bomb)));
  EXPECT_FALSE(BitmapToPng(AsBytes(bomb)));
  const std::string bitmap_bomb = zelko::testing::BitmapHeader(8000, 8000, 32);
  EXPECT_FALSE(BitmapToPng(AsBytes(bitmap_bomb)));
  EXPECT_FALSE(PngToBitmap(AsBytes(bitmap_bomb)));
  // Within the limits the same kind of image converts.
  // (1.5 MB of pixel rows: the bomb maker's repeated unit and its tail; libpng checks both.)
  const std::string grey = zelko::testing::GreyPng(1500, 1000);
  const QImage reference = QImage::fromData(QByteArray::fromStdString(grey));
  ASSERT_EQ(reference.size(), QSize(1500, 1000));
  auto small = PngToBitmap(AsBytes(grey));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 1500);
  EXPECT_EQ(small->bytes.size(), 14u + 40u + 1500u * 3u * 1000u);
  auto back = BitmapToPng(small->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->height, 1000);
}

// The kinds of image the decoders handle still convert under the limits: palette, 16-bit,
// interlaced, grey with alpha, top-down rows, bit fields, OS/2 headers, one bit per pixel.
// (The fuzzer's seeds, a few dozen bytes each.)
TEST(ImageLimits, SmallImagesOfEveryKindStillConvert) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZELKO_IMAGE_SEEDS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = entry.path().filename().string();
    ++seen;
    EXPECT_EQ(CheckImageForDecoding(bytes), ImageCheck::kFits) << name;
    const bool png = entry.path().extension() == ".png";
    auto converted = png ? PngToBitmap(bytes) : BitmapToPng(bytes);
    ASSERT_TRUE(converted) << name;
    const QImage reference = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    EXPECT_EQ(QSize(converted->width, converted->height), reference.size()) << name;
    const auto dimensions = ReadImageDimensions(bytes);  // a top-down bitmap's too
    ASSERT_TRUE(dimensions) << name;
    EXPECT_EQ(QSize(dimensions->width, dimensions->height), reference.size()) << name;
    auto back = png ? BitmapToPng(converted->bytes) : PngToBitmap(converted->bytes);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->width, converted->width) << name;
  }
  EXPECT_GE(seen, 10);
}

// Found by the fuzzer: a 1×1 PNG whose second IDAT chunk declares far more bytes than the file
// holds; stb_image grew its buffer to that length before reading (an out-of-memory stop).
TEST(ImageLimits, PngWhoseChunkRunsPastTheEndIsRefusedBeforeDecoding) {
  const Bytes png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
                     0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                     0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44,
                     0x41, 0x54, 0x78, 0xda, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x00, 0x3a,
                     0x7e, 0x74, 0x52, 0x4e, 0x53, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda,
                     0x63, 0x68, 0x00, 0x00, 0x00, 0x00, 0x81, 0xda, 0x45, 0x08, 0x3b, 0x00, 0x00,
                     0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  EXPECT_EQ(CheckImageForDecoding(png), ImageCheck::kUnreadable);
  EXPECT_FALSE(PngToBitmap(png));
}

// Found by fuzzing: a 1x1 PNG whose IDAT chunk is empty made the decoder copy zero bytes to a
// null buffer. It is refused, and the sanitizer builds run it.
TEST(ImageConversion, AnEmptyImageDataChunkIsRefused) {
  const Bytes png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                     0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                     0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00,
                     0x00, 0x49, 0x44, 0x41, 0x54, 0xae, 0x42, 0x60, 0x82};
  EXPECT_FALSE(PngToBitmap(png));
}
