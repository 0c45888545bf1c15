#include "clipboard/image_conversion.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

using namespace zelko;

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
      {124, 3, 0, 0, true, 150, 150},  // also counted after a 124-byte header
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
