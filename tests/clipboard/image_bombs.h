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
  AppendU32Be(out, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                             static_cast<uInt>(typed.size()))));
}

// A valid 8-bit grey PNG of `width` × `height` black pixels (every row filter 0). With
// `with_pixels` false the IDAT holds no data: the header alone, for checks that must not decode.
inline std::string GreyPng(std::uint32_t width, std::uint32_t height, bool with_pixels = true) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  AppendU32Be(ihdr, width);
  AppendU32Be(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, deflate, filter 0, no interlace
  AppendPngChunk(png, "IHDR", ihdr);
  std::string idat;
  if (with_pixels) {
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    const std::string row(width + 1, '\0');
    char buffer[1 << 16];
    for (std::uint32_t y = 0; y <= height; ++y) {
      const bool last = y == height;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
      z.avail_in = last ? 0 : static_cast<uInt>(row.size());
      do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof(buffer);
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        idat.append(buffer, sizeof(buffer) - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  AppendPngChunk(png, "IDAT", idat);
  AppendPngChunk(png, "IEND", "");
  return png;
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
