// libFuzzer target for what a peer's event goes through before it reaches the clipboard: the
// lenient parse, the mapping into write records, and the checks the clipboard's setters run
// (CF_HTML header, image dimensions, received file names). No clipboard is touched.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "clipboard/cf_html.h"
#include "clipboard/image_conversion.h"
#include "clipboard/received_files.h"
#include "common/code_page.h"
#include "common/text.h"
#include "config/config_manager.h"
#include "sync/markup_code_page.h"
#include "sync/wire_mapping.h"

namespace {

class NoReader : public zelko::CBRemoteDataReader {
 public:
  void AsyncReadData(std::string_view, std::int64_t, std::int64_t,
                     zelko::DataReadCallback callback) override {
    callback(zelko::kReadRemoteFailed, std::nullopt);
  }
};

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // the mapping logs every event
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelko;
  clipboardsync::ClipboardDataEvent event;
  if (!ParseReceivedEvent({reinterpret_cast<const char*>(data), size}, &event)) return 0;
  // After the lenient parse every string is UTF-8, as a strict peer would demand.
  Require(IsValidUtf8(event.mime()));
  if (event.has_text_data()) {
    Require(IsValidUtf8(event.text_data().text()) && IsValidUtf8(event.text_data().html()) &&
            IsValidUtf8(event.text_data().rtf()));
  }

  static const auto reader = std::make_shared<NoReader>();
  constexpr std::uint32_t kAll = kLinkText | kLinkImage | kLinkFile | kLinkAudio;
  ReceivedWrite write = MapReceivedEvent(event, kAll, 1, reader, kWesternCodePage);
  if (auto* text = std::get_if<CBTextWriteParams>(&write)) {
    // The 1252 bytes decode back to what was received, with '?' for what 1252 cannot hold.
    Require(Utf8ToCp1252(Cp1252ToUtf8(text->html)) == text->html);
    Require(Cp1252ToUtf8(text->rtf).size() >= text->rtf.size());
    // Any bytes cross the other pages this system converts and come back as they were.
    Require(MarkupFromWire(MarkupToWire(text->html, 1251), 1251) == text->html);
    (void)StripCfHtml(text->html);
  } else if (auto* image = std::get_if<CBImageWriteParams>(&write)) {
    Require(!image->data.empty());
    if (auto dimensions = ReadImageDimensions(image->data)) {
      Require(dimensions->width >= 0 && dimensions->height >= 0);
    }
  } else if (auto* files = std::get_if<std::vector<CBRemoteFileEntry>>(&write)) {
    for (const auto& file : *files) Require(file.is_directory || !file.access_key.empty());
    if (auto list = CheckReceivedList(*files)) {
      Require(list->entries.size() <= files->size());
      Require(list->entry_nodes.size() == list->entries.size());
      Require(list->nodes.size() <= kMaxReceivedNodes + 1);
      Require(list->TopLevelNames().size() <= list->entries.size());
    } else {
      Require(files->size() > kMaxReceivedEntries);
    }
  }
  return 0;
}
