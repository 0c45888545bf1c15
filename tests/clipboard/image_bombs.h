#pragma once

// Images whose headers promise far more pixels than their bytes suggest, made at run time so
// that nothing large is committed: a grey PNG of any size compresses to about 1/1000 of its
// pixels, and a bitmap header needs no pixels at all.

#include <zlib.h>

#include <cstdint>
#include <string>

namespace zelko::testing {

inline void AppendU32Be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline void AppendU32Le(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline void AppendPngChunk(std::string& out, const char* type, const std::string& body) {
  AppendU32Be(out, static_cast<std::uint32_t>(body.size()));
  const std::string typed = std::string(type, 4) + body;
  out += typed;
  AppendU32Be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                    static_cast<uInt>(typed.size()))));
}

struct PngShape {
  std::uint8_t depth = 8;   // bits per channel
  std::uint8_t colour = 0;  // PNG colour type: 0 grey, 2 RGB, 4 grey + alpha, 6 RGBA
  bool with_pixels = true;  // false: an empty IDAT, the header alone for checks that must not
                            // decode
};

// A valid PNG of `width` × `height` black pixels (every row filter 0).
inline std::string BlackPng(std::uint32_t width, std::uint32_t height, PngShape shape = {}) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  AppendU32Be(ihdr, width);
  AppendU32Be(ihdr, height);
  ihdr += static_cast<char>(shape.depth);
  ihdr += static_cast<char>(shape.colour);
  ihdr += std::string(3, '\0');  // deflate, filter 0, no interlace
  AppendPngChunk(png, "IHDR", ihdr);
  std::string idat;
  if (shape.with_pixels) {
    const std::uint64_t channels = shape.colour == 2   ? 3
                                   : shape.colour == 4 ? 2
                                   : shape.colour == 6 ? 4
                                                       : 1;
    // Rows of filter byte 0 and black pixels: the whole stream is zeros. Deflating 900 MB
    // takes seconds, but after a full flush the compressor starts afresh, so one compressed
    // MiB of zeros repeats byte for byte and only the tail is compressed on its own. The
    // Adler-32 of n zeros is (n mod 65521) << 16 | 1.
    const std::uint64_t total = ((width * channels * shape.depth + 7) / 8 + 1) * height;
    constexpr std::uint64_t kUnit = std::uint64_t{1} << 20;
    auto raw_deflate = [](std::uint64_t zeros, int flush) {
      z_stream z{};
      deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
      const std::string in(zeros, '\0');
      std::string out(deflateBound(&z, static_cast<uLong>(zeros)) + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      out.resize(out.size() - z.avail_out);
      deflateEnd(&z);
      return out;
    };
    idat = std::string("\x78\x01", 2);
    const std::string unit = raw_deflate(kUnit, Z_FULL_FLUSH);
    for (std::uint64_t i = 0; i < total / kUnit; ++i) idat += unit;
    idat += raw_deflate(total % kUnit, Z_FINISH);
    AppendU32Be(idat, static_cast<std::uint32_t>((total % 65521) << 16 | 1));
  }
  AppendPngChunk(png, "IDAT", idat);
  AppendPngChunk(png, "IEND", "");
  return png;
}

inline std::string GreyPng(std::uint32_t width, std::uint32_t height) {
  return BlackPng(width, height);
}

// A bitmap file header and 40-byte info header claiming `width` × `height` pixels of
// `bits` bits each, followed by `pixel_bytes` zero bytes instead of the rows it promises.
inline std::string BitmapHeader(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                                std::size_t pixel_bytes = 0) {
  std::string bmp = "BM";
  AppendU32Le(bmp, static_cast<std::uint32_t>(54 + pixel_bytes));
  AppendU32Le(bmp, 0);
  AppendU32Le(bmp, 54);
  AppendU32Le(bmp, 40);
  AppendU32Le(bmp, width);
  AppendU32Le(bmp, height);
  bmp += static_cast<char>(1);
  bmp += static_cast<char>(0);
  bmp += static_cast<char>(bits & 0xFF);
  bmp += static_cast<char>(bits >> 8);
  AppendU32Le(bmp, 0);  // no compression
  for (int i = 0; i < 5; ++i) AppendU32Le(bmp, 0);
  bmp.append(pixel_bytes, '\0');
  return bmp;
}

}  // namespace zelko::testing
