#pragma once

// What a clipboard read becomes and what a peer's write places, whatever the system: a backend
// lists the formats its clipboard offers (in its own names, read only when asked for) and places
// the formats it is given; which of them win, how HTML is wrapped and images converted is
// decided here, once for every backend.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard_model.h"
#include "clipboard/image_conversion.h"
#include "common/thread_pool.h"

namespace zelko {

enum class ImageOfferKind {
  kPng,     // a PNG file, passed on as it is
  kBitmap,  // a bitmap file ("BM" first) or a bare DIB (info header first)
  kOther,   // anything else: stb_image where it reads it, else the backend's decoder
};

// One image format on the clipboard. A program that holds an image encodes it anew for each
// format it is asked for, while the asking UI thread waits: formats are read only once the
// policy gets to them, and each at most once per pass.
struct ImageOffer {
  ImageOfferKind kind = ImageOfferKind::kOther;
  std::string name;             // the backend's name of the format; logged as it is
  std::function<Bytes()> read;  // empty bytes: the format holds nothing
};

// Decodes an image of a kind stb_image does not read (JPEG, GIF, ...) into a PNG, held to the
// limits of image_conversion.h; nothing when it cannot.
using PlatformImageDecoder =
    std::function<std::optional<ConvertedImage>(const ImageOffer&, std::span<const std::uint8_t>)>;

// The formats a backend found on its clipboard. An unset reader is a format not offered; each
// is called at most once, only when the policy needs it.
struct ClipboardFormats {
  // Local files parsed from the system's file-list formats; any at all make the content a file
  // copy (file managers offer the paths as text too).
  std::vector<std::filesystem::path> local_files;
  std::function<std::string()> text;
  std::function<std::string()> html;  // markup, or CF_HTML put there by a Windows program
  std::function<std::string()> rtf;
  std::vector<ImageOffer> images;  // in the backend's order of preference
  PlatformImageDecoder decode;     // unset: such images are not read
  // The owner marked the content as not to be shared (a password manager's copy): nothing of
  // it is read or sent. On X11 the mark is the target x-kde-passwordManagerHint holding
  // "secret"; on Windows it is the presence of the registered format
  // "ExcludeClipboardContentFromMonitorProcessing".
  bool secret = false;
};

// The snapshot of clipboard change `sequence` under the "link" bits: files first (and only),
// then text, then an image; nullopt when nothing linked is there or the content is marked
// secret (logged without any of it). File bodies are examined on `pool`.
std::optional<CBSnapshotData> SnapshotFromFormats(const ClipboardFormats& formats,
                                                  std::uint32_t link, std::int32_t sequence,
                                                  ThreadPool& pool);

// What a peer's text write places: each form the peer sent non-empty, the HTML without its
// CF_HTML header. Nothing at all clears the clipboard.
struct TextToPlace {
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> rtf;
  bool empty() const { return !text && !html && !rtf; }
};
TextToPlace TextForClipboard(const CBTextWriteParams& params);

// What a peer's image write places: its PNG as received and, when the image converts within the
// decoding limits, a bitmap file beside it (empty otherwise). Decodes: never on the UI thread.
struct ImageToPlace {
  SharedBytes png;
  Bytes bmp;
};
ImageToPlace ImageForClipboard(SharedBytes png);

}  // namespace zelko
