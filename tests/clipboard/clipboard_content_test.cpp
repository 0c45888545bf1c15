/*
 * Checks both directions between the system clipboard and the program's own data.
 * SnapshotFromFormats turns the formats on offer into one snapshot, while TextForClipboard and
 * ImageForClipboard turn a peer's content into what is placed. The formats come from a table that
 * hands out reader functions and counts their calls, so a test sees what was read as well as what
 * came out. Tests that match log lines set the component names first, since those names begin the
 * lines.
 */
#include "clipboard/clipboard_content.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "clipboard/cf_html.h"
#include "clipboard/clipboard_log_names.h"
#include "clipboard/image_bombs.h"
#include "config/config_manager.h"
#include "support/log_capture.h"
#include "temp_dir.h"

namespace zelko::testing {
namespace {

// Rows clear one bit of this mask, as in `kAll & ~kLinkFile`, to show what happens to content
// whose kind is not linked.
constexpr std::uint32_t kAll = kLinkText | kLinkImage | kLinkFile | kLinkAudio;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A 2 x 2 black 24-bit bitmap file: rows of 6 bytes padded to 8.
const std::string kBitmap = BitmapHeader(2, 2, 24, 16);

// A clipboard as a table of formats; counts every format it is asked for.
struct Clipboard {
  using Image = std::tuple<ImageOfferKind, std::string, std::string>;  // kind, name, bytes
  // The defaults let a table row name only the leading values it needs. The constructor does not
  // take the secret mark; a test sets it on a copy afterwards.
  Clipboard(std::vector<std::filesystem::path> files = {}, std::optional<std::string> text = {},
            std::optional<std::string> html = {}, std::optional<std::string> rtf = {},
            std::vector<Image> images = {}, std::optional<ConvertedImage> decoded = {})
      : files(std::move(files)),
        text(std::move(text)),
        html(std::move(html)),
        rtf(std::move(rtf)),
        images(std::move(images)),
        decoded(std::move(decoded)) {}

  std::vector<std::filesystem::path> files;
  // An absent value means the format is not offered at all; an empty string would be offered and
  // read.
  std::optional<std::string> text, html, rtf;
  // Handed on in this order, so a row can put a bitmap before a PNG and show that the PNG is still
  // chosen.
  std::vector<Image> images;
  std::optional<ConvertedImage> decoded;  // what the platform decoder gives for other kinds
  bool secret = false;                    // the owner's mark: not to be shared
  // Keyed by format or image name, with "decode " in front for calls of the platform decoder. A
  // name that was never read has no entry, so an empty map means that no reader ran.
  std::map<std::string, int> reads;

  static Clipboard Images(std::vector<Image> images, std::optional<ConvertedImage> decoded = {}) {
    return Clipboard({}, {}, {}, {}, std::move(images), std::move(decoded));
  }

  // The functions in the result point back to this object to count their calls, so it must outlive
  // them and stay where it is. Local files are copied in directly and are not counted.
  ClipboardFormats Formats() {
    ClipboardFormats formats;
    formats.secret = secret;
    formats.local_files = files;
    auto reader = [this](const char* name, const std::optional<std::string>& value) {
      // Stays an empty function when the clipboard lacks the format, which is how the code under
      // test can tell absent from empty.
      std::function<std::string()> read;
      if (value) {
        read = [this, name, value] {
          ++reads[name];
          return *value;
        };
      }
      return read;
    };
    formats.text = reader("text", text);
    formats.html = reader("html", html);
    formats.rtf = reader("rtf", rtf);
    for (const auto& [kind, name, bytes] : images) {
      // The captures make copies of the name and bytes, so the reader does not depend on the
      // loop's bindings.
      formats.images.push_back({kind, name, [this, name = name, bytes = bytes] {
                                  ++reads[name];
                                  return B(bytes);
                                }});
    }
    // Ignores the bytes and gives the scripted picture. For an image beyond the limits, a missing
    // "decode" entry in the counts is the proof that the decoder was never asked.
    formats.decode = [this](const ImageOffer& offer, std::span<const std::uint8_t>) {
      ++reads["decode " + offer.name];
      return decoded;
    };
    return formats;
  }
};

TEST(ClipboardContent, FormatSetsBecomeSnapshots) {
  TempDir dir;
  const auto file = dir.path() / "a.txt";
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the file is offered.
  std::ofstream(file) << "body";
  // Width and height differ, so swapping them would show.
  const std::string png = GreyPng(3, 5);
  // Beyond 32,768 pixels per side; headers only.
  const std::string huge_bitmap = BitmapHeader(40000, 40000, 32);
  // Only 80,000 pixels in all, so it is the length of one side that goes beyond the limit here,
  // not the area.
  const std::string huge_png = BlackPng(40000, 2, {.with_pixels = false});
  const std::string wrapped = WrapCfHtml("<b>x</b>");

  struct Expect {
    // With no arguments this expects no snapshot and no reads. A row that gives only a kind, such
    // as the files row, still expects that nothing was read.
    Expect(std::optional<CBContentIndex> kind = {}, std::string text = {}, std::string html = {},
           std::string rtf = {}, std::int32_t width = 0, std::int32_t height = 0,
           std::string png = {}, std::map<std::string, int> reads = {})
        : kind(kind),
          text(std::move(text)),
          html(std::move(html)),
          rtf(std::move(rtf)),
          width(width),
          height(height),
          png(std::move(png)),
          reads(std::move(reads)) {}
    std::optional<CBContentIndex> kind;  // nullopt: no snapshot
    std::string text, html, rtf;
    std::int32_t width, height;
    // Left empty for an image that is converted, where the exact bytes are not fixed and only the
    // size and the PNG signature are compared.
    std::string png;  // the exact bytes, when passed through
    std::map<std::string, int> reads;
  };
  // The order of preference is files, text, then images. In the row where empty text falls
  // through, the text is cut at its leading NUL to nothing; the counts then show one read of the
  // text, none of the html and one of the PNG.
  const struct {
    const char* name;
    Clipboard clipboard;
    std::uint32_t link;
    Expect expect;
  } rows[] = {
      {"nothing", {}, kAll, {}},
      {"files first; their text is never read",
       {{file}, "/tmp/a.txt", std::nullopt, std::nullopt, {{ImageOfferKind::kPng, "p", png}}},
       kAll,
       {kContentFiles}},
      {"files not linked: nothing, not even the text",
       {{file}, "/tmp/a.txt", std::nullopt, std::nullopt, {}},
       kAll & ~kLinkFile,
       {}},
      {"no link bits: nothing is read",
       {{}, "t", "<b>h</b>", "{\\rtf1}", {{ImageOfferKind::kPng, "p", png}}},
       0,
       {}},
      {"text with html wraps once; NUL cuts",
       {{}, std::string("ab\0cd", 5), "<b>h</b>", std::string("{\\rtf1}\0x", 9), {}},
       kAll,
       {kContentText,
        "ab",
        WrapCfHtml("<b>h</b>"),
        "{\\rtf1}",
        0,
        0,
        "",
        {{"text", 1}, {"html", 1}, {"rtf", 1}}}},
      {"pre-wrapped html is not wrapped twice",
       {{}, "t", wrapped, std::nullopt, {}},
       kAll,
       {kContentText,
        "t",
        WrapCfHtml(StripCfHtml(wrapped)),
        "",
        0,
        0,
        "",
        {{"text", 1}, {"html", 1}}}},
      {"empty text falls through to the image",
       {{}, std::string("\0x", 2), "<b>h</b>", std::nullopt, {{ImageOfferKind::kPng, "p", png}}},
       kAll,
       {kContentImage, "", "", "", 3, 5, png, {{"text", 1}, {"p", 1}}}},
      {"text not linked: the image",
       {{}, "t", std::nullopt, std::nullopt, {{ImageOfferKind::kPng, "p", png}}},
       kLinkImage,
       {kContentImage, "", "", "", 3, 5, png, {{"p", 1}}}},
      {"PNG as it is, before a bitmap",
       Clipboard::Images(
           {{ImageOfferKind::kBitmap, "b", kBitmap}, {ImageOfferKind::kPng, "p", png}}),
       kAll,
       {kContentImage, "", "", "", 3, 5, png, {{"p", 1}}}},
      {"bitmap file to PNG",
       Clipboard::Images({{ImageOfferKind::kBitmap, "b", kBitmap}}),
       kAll,
       {kContentImage, "", "", "", 2, 2, "", {{"b", 1}}}},
      {"bare DIB to PNG",
       Clipboard::Images({{ImageOfferKind::kBitmap, "b", kBitmap.substr(kBitmapFileHeaderSize)}}),
       kAll,
       {kContentImage, "", "", "", 2, 2, "", {{"b", 1}}}},
      {"other kinds stb reads, without the platform",
       Clipboard::Images({{ImageOfferKind::kOther, "o", kBitmap}}),
       kAll,
       {kContentImage, "", "", "", 2, 2, "", {{"o", 1}}}},
      {"other kinds through the platform's decoder",
       Clipboard::Images({{ImageOfferKind::kOther, "o", "GIF89a"}}, ConvertedImage{7, 9, B(png)}),
       kAll,
       {kContentImage, "", "", "", 7, 9, png, {{"o", 1}, {"decode o", 1}}}},
      {"beyond the limits: refused, never decoded",
       Clipboard::Images(
           {{ImageOfferKind::kBitmap, "b", huge_bitmap}, {ImageOfferKind::kOther, "o", huge_png}},
           ConvertedImage{7, 9, B(png)}),
       kAll,
       {std::nullopt, "", "", "", 0, 0, "", {{"b", 1}, {"o", 1}}}},
      {"images not linked",
       Clipboard::Images({{ImageOfferKind::kPng, "p", png}}),
       kAll & ~kLinkImage,
       {}},
  };
  ThreadPool pool(2);
  // Taken by value because the table is const while reading changes the counters. The copy lives
  // through the whole pass, as the readers need.
  for (auto row : rows) {
    auto snapshot = SnapshotFromFormats(row.clipboard.Formats(), row.link, 31, pool);
    const Expect& e = row.expect;
    // Compared before the rows without a snapshot are left, because for those the counts are the
    // main result: the bitmap and the other image beyond the limits are each read once, and
    // nothing is decoded.
    EXPECT_EQ(row.clipboard.reads, e.reads) << row.name;
    if (!e.kind) {
      EXPECT_FALSE(snapshot) << row.name;
      continue;
    }
    ASSERT_TRUE(snapshot) << row.name;
    EXPECT_EQ(snapshot->sequence, 31) << row.name;
    EXPECT_GT(snapshot->time, 0) << row.name;
    // Must stop the test on a mismatch, since std::get below throws when the variant holds another
    // kind.
    ASSERT_EQ(snapshot->content.index(), *e.kind) << row.name;
    if (*e.kind == kContentFiles) {
      const auto& list = std::get<CBFileList>(snapshot->content);
      ASSERT_EQ(list.size(), 1u) << row.name;
      EXPECT_EQ(list[0].rel, "a.txt");
    } else if (*e.kind == kContentText) {
      // The search for a second header starts at position 1 to pass over the one at position 0.
      // Empty html passes as well.
      const auto& text = std::get<CBTextData>(snapshot->content);
      EXPECT_EQ(text.text, e.text) << row.name;
      EXPECT_EQ(text.html, e.html) << row.name;
      // One CF_HTML header, whatever the clipboard held.
      EXPECT_EQ(text.html.find("Version:", 1), std::string::npos) << row.name;
      EXPECT_EQ(text.rtf, e.rtf) << row.name;
    } else {
      const auto& image = std::get<CBImageData>(snapshot->content);
      EXPECT_EQ(image.width, e.width) << row.name;
      EXPECT_EQ(image.height, e.height) << row.name;
      ASSERT_TRUE(image.png) << row.name;
      if (!e.png.empty()) {
        EXPECT_EQ(*image.png, B(e.png)) << row.name;
        continue;
      }
      // Converted here: a PNG of the bitmap's size.
      const auto size = ReadImageDimensions(*image.png);
      ASSERT_TRUE(size) << row.name;
      EXPECT_EQ(size->width, e.width) << row.name;
      // A PNG begins with the byte 0x89 and then the letters PNG, so the byte at index 1 tells it
      // from a bitmap, which begins with BM.
      EXPECT_EQ(image.png->at(1), 'P') << row.name;
    }
  }
}

TEST(ClipboardContent, BitmapsThatCannotBeConvertedAreLoggedAndPassedOver) {
  SetClipboardLogNames("ClipboardListenerWindows", "ClipboardInstanceWindows");
  LogCapture log;
  Clipboard clipboard;
  // An info header of an unknown length: no file header can be rebuilt.
  std::string dib = kBitmap.substr(kBitmapFileHeaderSize);
  // Changes the low byte of the length field, which comes first in an info header and is stored
  // little-endian.
  dib[0] = 12;
  // Two offers that cannot be converted come before a good one. A width of 2 rules out the
  // 40000-pixel bitmap, and the log line about the header accounts for the first offer, so a
  // failed offer must lead on to the next instead of ending the search.
  clipboard.images = {{ImageOfferKind::kBitmap, "dib", dib},
                      {ImageOfferKind::kBitmap, "big", BitmapHeader(40000, 40000, 32)},
                      {ImageOfferKind::kBitmap, "good", kBitmap}};
  ThreadPool pool(1);
  auto snapshot = SnapshotFromFormats(clipboard.Formats(), kAll, 1, pool);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<CBImageData>(snapshot->content).width, 2);
  // Lines of reading carry the name of the backend's reading component.
  EXPECT_EQ(
      log.Count("ClipboardListenerWindows: unable to recover bitmap file header from INFO header"),
      1);
  EXPECT_EQ(log.Count("ClipboardListenerWindows: convert bitmap to PNG failed"), 1);
}

// A CF_DIBV5 as the system hands it out for a 32-bit image with alpha: a 124-byte header with
// bit fields (its masks inside it), then, when `repeated_masks`, the red, green and blue masks
// once more, then bottom-up rows of `pixels` (0xAARRGGBB, stored B, G, R, A).
std::string DibV5(std::int32_t width, std::int32_t height, const std::vector<std::uint32_t>& pixels,
                  bool repeated_masks) {
  // Red, green, blue, alpha. The repeated copy takes only the first three, 12 bytes.
  constexpr std::uint32_t kMasks[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  std::string dib;
  AppendU32Le(dib, 124);
  AppendU32Le(dib, static_cast<std::uint32_t>(width));
  AppendU32Le(dib, static_cast<std::uint32_t>(height));
  // The shift binds before the or, so the low 16 bits hold the planes and the high 16 bits the
  // depth: 0x00200001.
  AppendU32Le(dib, 1 | 32 << 16);  // one plane, 32 bits per pixel
  AppendU32Le(dib, 3);             // bit fields
  // Counts the pixels really passed, not width times height, so a header can promise far more than
  // follows it.
  AppendU32Le(dib, static_cast<std::uint32_t>(pixels.size() * 4));
  for (int i = 0; i < 4; ++i) AppendU32Le(dib, 0);  // resolution, colours used and important
  for (std::uint32_t mask : kMasks) AppendU32Le(dib, mask);
  AppendU32Le(dib, 0x73524742);    // sRGB
  // These 64 bytes complete the header: 40 bytes up to the masks, 16 of masks and 4 of colour
  // space make 60, and 60 + 64 = 124.
  dib.append(36 + 12 + 16, '\0');  // end points, gamma, intent, profile, reserved
  if (repeated_masks) {
    for (int i = 0; i < 3; ++i) AppendU32Le(dib, kMasks[i]);
  }
  for (std::uint32_t pixel : pixels) AppendU32Le(dib, pixel);
  return dib;
}

TEST(ClipboardContent, DibV5WithBitFieldsIsConvertedWithItsAlpha) {
  // Opaque red, half-transparent green (bottom row); transparent blue, opaque white.
  const std::vector<std::uint32_t> pixels = {0xFFFF0000, 0x8000FF00, 0x000000FF, 0xFFFFFFFF};
  std::string rows;
  for (std::uint32_t pixel : pixels) AppendU32Le(rows, pixel);
  ThreadPool pool(1);
  for (bool repeated_masks : {false, true}) {
    const std::string dib = DibV5(2, 2, pixels, repeated_masks);
    // The four pixels take 16 bytes, so the sizes are 140 and 152. A reader that took the repeated
    // masks for pixels, or the first pixels for masks, would shift the picture by 12 bytes.
    ASSERT_EQ(dib.size(), 124 + (repeated_masks ? 12 : 0) + rows.size());
    Clipboard clipboard = Clipboard::Images({{ImageOfferKind::kBitmap, "CF_DIBV5", dib}});
    auto snapshot = SnapshotFromFormats(clipboard.Formats(), kAll, 1, pool);
    ASSERT_TRUE(snapshot) << "masks repeated: " << repeated_masks;
    const auto& image = std::get<CBImageData>(snapshot->content);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 2);
    // Back to a bitmap: four channels, bottom-up B, G, R, A rows, as the clipboard held them.
    auto bitmap = PngToBitmap(*image.png);
    ASSERT_TRUE(bitmap);
    // The file header is 14 bytes long, so this keeps the reads at 10 and 11 in range.
    ASSERT_GT(bitmap->bytes.size(), 14u);
    // The offset of the pixels is a little-endian field at byte 10; its low two bytes are enough
    // for headers below 64 KB.
    const std::size_t offset = bitmap->bytes[10] | bitmap->bytes[11] << 8;
    // Everything up to the end is compared, so extra bytes fail too. Equality also means that
    // colours are not scaled by alpha: the fully transparent blue pixel must come back as blue.
    EXPECT_EQ(std::string(bitmap->bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                          bitmap->bytes.end()),
              rows)
        << "masks repeated: " << repeated_masks;
  }

  // A header promising 30000 x 30000 pixels over four: refused before any decoding, whether
  // the bytes after the header look like repeated masks or not.
  for (bool repeated_masks : {false, true}) {
    // Both sides are below 32,768, so the length of a side alone would not refuse this. The 900
    // million pixels would take 3.6 GB at four bytes each, while only 16 bytes of them are there.
    Clipboard clipboard = Clipboard::Images(
        {{ImageOfferKind::kBitmap, "CF_DIBV5", DibV5(30000, 30000, pixels, repeated_masks)}});
    EXPECT_FALSE(SnapshotFromFormats(clipboard.Formats(), kAll, 1, pool));
  }
}

TEST(ClipboardContent, ContentMarkedSecretIsNeitherReadNorShared) {
  TempDir dir;
  const auto file = dir.path() / "passwords.kdbx";
  std::ofstream(file) << "vault";
  const struct {
    const char* name;
    Clipboard clipboard;
    CBContentIndex kind;  // what the same content gives unmarked
  } rows[] = {
      {"text", {{}, "hunter2", "<b>hunter2</b>", "{\\rtf1 hunter2}"}, kContentText},
      {"image", Clipboard::Images({{ImageOfferKind::kPng, "p", GreyPng(3, 5)}}), kContentImage},
      {"files", {{file}, file.string()}, kContentFiles},
  };
  ThreadPool pool(1);
  SetClipboardLogNames("ClipboardInstanceQt", "ClipboardInstanceQt");
  for (const auto& row : rows) {
    {
      // Ends with the inner block, so the single line expected below comes from the marked pass
      // alone.
      LogCapture log;
      Clipboard marked = row.clipboard;
      marked.secret = true;
      EXPECT_FALSE(SnapshotFromFormats(marked.Formats(), kAll, 41, pool)) << row.name;
      // File paths are not counted as reads, so for the files row it is the missing snapshot that
      // shows they were held back.
      EXPECT_TRUE(marked.reads.empty()) << row.name;
      const std::vector<std::string> lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u) << row.name;
      // The whole line is compared, which shows that it carries the sequence number and nothing of
      // the content.
      EXPECT_EQ(lines[0],
                "[info] ClipboardInstanceQt: the clipboard content is marked secret; not shared, "
                "#41")
          << row.name;
    }
    // The same content without the mark must give a snapshot, so the refusal above can only come
    // from the mark.
    Clipboard unmarked = row.clipboard;
    auto snapshot = SnapshotFromFormats(unmarked.Formats(), kAll, 42, pool);
    ASSERT_TRUE(snapshot) << row.name;
    EXPECT_EQ(snapshot->content.index(), row.kind) << row.name;
  }
}

TEST(ClipboardContent, PeerTextIsPlacedWithoutTheCfHtmlHeader) {
  const struct {
    // The two sides list their fields in different orders: text, rtf, html here, but text, html,
    // rtf in what is placed. Empty strings here become absent values there, so that a format with
    // no content is not placed.
    CBTextWriteParams params;
    TextToPlace expect;
  } rows[] = {
      {{"t", "{\\rtf1}", WrapCfHtml("<i>x</i>"), ""},
       {"t", "<html><body>\r\n<!--StartFragment--><i>x</i><!--EndFragment-->\r\n</body>\r\n</html>",
        "{\\rtf1}"}},
      {{"t", "", "<i>x</i>", ""}, {"t", "<i>x</i>", std::nullopt}},
      {{"", "", "<i>x</i>", ""}, {std::nullopt, "<i>x</i>", std::nullopt}},
      {{"", "", "", "text/plain"}, {}},
  };
  for (const auto& row : rows) {
    const TextToPlace place = TextForClipboard(row.params);
    EXPECT_EQ(place.text, row.expect.text) << row.params.html;
    EXPECT_EQ(place.html, row.expect.html) << row.params.html;
    EXPECT_EQ(place.rtf, row.expect.rtf) << row.params.html;
    EXPECT_EQ(place.empty(), row.expect.empty()) << row.params.html;
  }
}

TEST(ClipboardContent, PeerImagesGetABitmapOnlyWithinTheLimits) {
  // Lines of writing carry the name of the backend's writing component.
  SetClipboardLogNames("ClipboardListenerWindows", "ClipboardInstanceWindows");
  LogCapture log;
  const struct {
    const char* name;
    std::string png;
    bool bitmap;
    // Part of the one line expected in the log, or null where the row does not check the log.
    const char* logged;
  } rows[] = {
      {"fits", GreyPng(3, 5), true, nullptr},
      {"beyond the limits", BlackPng(40000, 2, {.with_pixels = false}), false,
       "ClipboardInstanceWindows: a 40000x2 image"},
      {"not an image", "not a png", false, "ClipboardInstanceWindows: png->bitmap failed!"},
  };
  for (const auto& row : rows) {
    auto png = std::make_shared<const Bytes>(B(row.png));
    const ImageToPlace place = ImageForClipboard(png);
    // Holds for every row: an image that gets no bitmap, even bytes that are no image at all,
    // still keeps its original bytes for placing.
    EXPECT_EQ(place.png, png) << row.name;  // the peer's bytes, not a copy
    EXPECT_EQ(!place.bmp.empty(), row.bitmap) << row.name;
    if (row.bitmap) {
      EXPECT_EQ(ReadImageDimensions(place.bmp)->height, 5) << row.name;
    }
    if (row.logged) {
      EXPECT_EQ(log.Count(row.logged), 1) << row.name;
    }
  }
}

}  // namespace
}  // namespace zelko::testing
