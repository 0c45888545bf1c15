#include "clipboard/clipboard_content.h"

#include <algorithm>
#include <utility>

#include "clipboard/cf_html.h"
#include "clipboard/clipboard_log_names.h"
#include "clipboard/file_list.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "config/config_manager.h"

namespace zelko {
namespace {

// Content ends at the first NUL, as a C string on the other side would.
std::string UpToNul(std::string text) {
  if (auto at = text.find('\0'); at != std::string::npos) text.resize(at);
  return text;
}

CBImageData PngResult(Bytes png, std::int32_t width, std::int32_t height) {
  CBImageData image;
  image.width = width;
  image.height = height;
  image.png = std::make_shared<const Bytes>(std::move(png));
  return image;
}

std::optional<CBTextData> ReadText(const ClipboardFormats& formats) {
  if (!formats.text) return std::nullopt;
  CBTextData text;
  text.text = UpToNul(formats.text());
  if (text.text.empty()) return std::nullopt;
  if (formats.html) {
    const std::string html = UpToNul(formats.html());
    // A Windows program may have put CF_HTML here already; never wrap twice.
    if (!html.empty()) text.html = WrapCfHtml(StripCfHtml(html));
  }
  if (formats.rtf) text.rtf = UpToNul(formats.rtf());
  return text;
}

// Each offer's bytes, read when first needed: a pass may look at one format more than once.
class OfferBytes {
 public:
  explicit OfferBytes(const std::vector<ImageOffer>& offers)
      : offers_(offers), read_(offers.size()) {}
  const Bytes& operator[](std::size_t i) {
    if (!read_[i]) read_[i] = offers_[i].read ? offers_[i].read() : Bytes{};
    return *read_[i];
  }

 private:
  const std::vector<ImageOffer>& offers_;
  std::vector<std::optional<Bytes>> read_;
};

std::optional<CBImageData> ReadImage(const ClipboardFormats& formats) {
  const std::vector<ImageOffer>& offers = formats.images;
  OfferBytes bytes(offers);
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (offers[i].kind != ImageOfferKind::kPng || bytes[i].empty()) continue;
    const ImageSize size = ReadImageDimensions(bytes[i]).value_or(ImageSize{});
    return PngResult(bytes[i], size.width, size.height);
  }
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (offers[i].kind != ImageOfferKind::kBitmap || bytes[i].empty()) continue;
    const Bytes& raw = bytes[i];
    Bytes file;
    if (raw.size() >= 2 && raw[0] == 'B' && raw[1] == 'M') {
      file = raw;
    } else {
      // A bare DIB, as Windows programs under Wine put it.
      file.assign(kBitmapFileHeaderSize, 0);
      file.insert(file.end(), raw.begin(), raw.end());
      if (!RebuildBitmapFileHeader(file)) {
        LOG_ERROR("{}: unable to recover bitmap file header from INFO header",
                  ClipboardReaderLogName());
        continue;
      }
    }
    if (auto png = BitmapToPng(file); png && !png->bytes.empty()) {
      return PngResult(std::move(png->bytes), png->width, png->height);
    }
    LOG_ERROR("{}: convert bitmap to PNG failed", ClipboardReaderLogName());
  }
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const Bytes& raw = bytes[i];
    if (raw.empty()) continue;
    switch (CheckImageForDecoding(raw)) {
      case ImageCheck::kFits:
        if (auto png = BitmapToPng(raw); png && !png->bytes.empty()) {
          return PngResult(std::move(png->bytes), png->width, png->height);
        }
        break;
      case ImageCheck::kTooLarge:
        LOG_WARN("{}: the copied {} image is beyond the decoding limits", ClipboardReaderLogName(),
                 offers[i].name);
        continue;
      case ImageCheck::kUnreadable:
        break;  // other kinds (JPEG, GIF, ...) are the platform's
    }
    if (!formats.decode) continue;
    if (auto png = formats.decode(offers[i], raw); png && !png->bytes.empty()) {
      return PngResult(std::move(png->bytes), png->width, png->height);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CBSnapshotData> SnapshotFromFormats(const ClipboardFormats& formats,
                                                  std::uint32_t link, std::int32_t sequence,
                                                  ThreadPool& pool) {
  if (formats.secret) {
    // The backend reads no other format of such content: the secret is never copied into this
    // process, so no log line, crash dump or snapshot can hold it.
    LOG_INFO("{}: the clipboard content is marked secret; not shared, #{}",
             ClipboardReaderLogName(), sequence);
    return std::nullopt;
  }
  CBSnapshotData snapshot;
  snapshot.sequence = sequence;
  snapshot.time = NowUnixSeconds();
  // File managers also offer the paths as text: a list of local files is a file copy only.
  if (!formats.local_files.empty()) {
    if (!(link & kLinkFile)) return std::nullopt;
    CBFileList list = ReadLocalFileList(pool, formats.local_files);
    if (list.empty()) {
      LOG_WARN("{}: unable to read the copied files, #{}", ClipboardReaderLogName(), sequence);
      return std::nullopt;
    }
    snapshot.content.emplace<kContentFiles>(std::move(list));
    return snapshot;
  }
  if (link & kLinkText) {
    if (auto text = ReadText(formats)) {
      snapshot.content.emplace<kContentText>(std::move(*text));
      return snapshot;
    }
  }
  if (link & kLinkImage) {
    if (auto image = ReadImage(formats)) {
      snapshot.content.emplace<kContentImage>(std::move(*image));
      return snapshot;
    }
  }
  return std::nullopt;
}

TextToPlace TextForClipboard(const CBTextWriteParams& params) {
  TextToPlace place;
  if (!params.text.empty()) place.text = params.text;
  if (!params.html.empty()) place.html = StripCfHtml(params.html);
  if (!params.rtf.empty()) place.rtf = params.rtf;
  return place;
}

ImageToPlace ImageForClipboard(SharedBytes png) {
  ImageToPlace place;
  place.png = std::move(png);
  if (!place.png) return place;
  const Bytes& bytes = *place.png;
  switch (CheckImageForDecoding(bytes)) {
    case ImageCheck::kFits:
      if (auto converted = PngToBitmap(bytes)) {
        place.bmp = std::move(converted->bytes);
      } else {
        LOG_ERROR("{}: png->bitmap failed!", ClipboardWriterLogName());
      }
      break;
    case ImageCheck::kTooLarge: {
      const ImageSize size = ReadImageDimensions(bytes).value_or(ImageSize{});
      LOG_WARN(
          "{}: a {}x{} image ({} bytes) is beyond the decoding limits; offered "
          "as PNG only",
          ClipboardWriterLogName(), size.width, size.height, bytes.size());
      break;
    }
    case ImageCheck::kUnreadable:
      LOG_ERROR("{}: png->bitmap failed!", ClipboardWriterLogName());
      break;
  }
  return place;
}

}  // namespace zelko
