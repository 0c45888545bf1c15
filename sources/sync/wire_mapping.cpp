/*
 * Translates between the clipboard's own types and the protobuf messages peers exchange. Going
 * out, a snapshot is tested against the link bits and the peer's capabilities, then becomes an
 * event; file entries register their access keys on the way. Coming in, raw bytes are parsed, with
 * a repair pass for strings that are not UTF-8, then mapped to write parameters if the link allows
 * that kind, and a visitor hands those to the clipboard. One table pairs link bits, capability
 * bits and content kinds for both directions. A separate counter tallies file entries on the wire
 * without building them.
 */
#include "sync/wire_mapping.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>
#include <optional>
#include <string>

#include "clipboard/access_key_registry.h"
#include "clipboard/clipboard_instance.h"
#include "clipboard/received_files.h"
#include "common/logging.h"
#include "common/text.h"
#include "config/config_manager.h"
#include "sync/markup_code_page.h"

namespace zelko {

namespace {

void FillFileEntry(const CBFileEntry& entry, std::int32_t sequence, AccessKeyRegistry& access_keys,
                   clipboardsync::FileEntry* out) {
  // A name from a file system that is not UTF-8 (a Latin-1 "café.txt" on a Linux disk) still
  // crosses, with U+FFFD in place of each bad byte; the receiver's duplicate rule copes when two
  // names collapse into one.
  out->set_rel_name(SanitizeUtf8(entry.rel));
  // The wire field is signed; MapReceivedEvent casts it back to unsigned, so the value survives
  // the trip.
  out->set_size(static_cast<std::int64_t>(entry.size));
  out->set_attributes(entry.attributes);
  out->set_creation_time(entry.creation_time);
  out->set_last_access_time(entry.last_access_time);
  out->set_last_write_time(entry.last_write_time);
  out->set_is_directory(entry.is_directory);
  out->set_random_access(entry.random_access);
  // An entry without a provider goes out with no key. MapReceivedEvent accepts that for a
  // directory but drops a file that lacks one.
  if (entry.provider) out->set_access_key(access_keys.Register(sequence, entry.provider));
}

}  // namespace

// Link bits and capability bits are separate layouts, so they must be translated through the table
// rather than compared directly. A link bit without a row adds nothing.
std::uint32_t CapabilitiesFromLink(std::uint32_t link) {
  std::uint32_t capabilities = 0;
  for (const auto& kind : kLinkCapabilities) {
    if (link & kind.link_bit) capabilities |= kind.capability_bit;
  }
  return capabilities;
}

// The reverse lookup in the same table; capability bits this program has no row for are dropped.
std::uint32_t LinkFromCapabilities(std::uint32_t capabilities) {
  std::uint32_t link = 0;
  for (const auto& kind : kLinkCapabilities) {
    if (capabilities & kind.capability_bit) link |= kind.link_bit;
  }
  return link;
}

namespace {

// The systems both sides name; the wire's others (phones, tablets) are unknown here.
constexpr struct {
  clipboardsync::SystemType wire;
  PeerSystem system;
} kSystems[] = {
    {clipboardsync::SYSTEM_TYPE_WINDOWS, PeerSystem::kWindows},
    {clipboardsync::SYSTEM_TYPE_OSX, PeerSystem::kMacOS},
    {clipboardsync::SYSTEM_TYPE_LINUX, PeerSystem::kLinux},
};

}  // namespace

// A system without a row becomes kUnknown, which RecordPeerDescription treats as no news and so
// keeps the system it had.
PeerSystem PeerSystemFromWire(clipboardsync::SystemType type) {
  for (const auto& row : kSystems) {
    if (row.wire == type) return row.system;
  }
  return PeerSystem::kUnknown;
}

clipboardsync::SystemType PeerSystemToWire(PeerSystem system) {
  for (const auto& row : kSystems) {
    if (row.system == system) return row.wire;
  }
  return clipboardsync::SYSTEM_TYPE_UNSPECIFIED;
}

PeerDescription PeerDescriptionFromWire(const clipboardsync::PeerInfo& info) {
  PeerDescription description;
  description.peer_id = info.peer_id();
  description.capabilities = info.capabilities();
  description.port = info.port();
  description.system = PeerSystemFromWire(info.system_type());
  description.device_name = info.device_name();
  description.user_name = info.user_name();
  return description;
}

void RecordPeerDescription(const PeerDescription& description, PeerStats& stats) {
  stats.port = static_cast<int>(description.port);
  // Passing all ones as the link yields every capability in the table, which masks off bits this
  // program does not know. The rest are added to those already recorded; none is cleared here.
  stats.capabilities |= description.capabilities & CapabilitiesFromLink(~std::uint32_t{0});
  if (!description.user_name.empty()) stats.user_name = description.user_name;
  if (!description.device_name.empty()) stats.device_name = description.device_name;
  if (description.system != PeerSystem::kUnknown) stats.system = description.system;
}

// Finds the row for the snapshot's content kind and tests its bit in what the link and the peer
// both allow. A kind without a row, such as an empty snapshot, is taken by nobody.
bool SubscriberTakes(const CBSnapshotData& snapshot, std::uint32_t link,
                     std::uint32_t peer_capabilities) {
  const std::uint32_t taken = CapabilitiesFromLink(link) & peer_capabilities;
  for (const auto& kind : kLinkCapabilities) {
    if (kind.content == snapshot.content.index()) return (taken & kind.capability_bit) != 0;
  }
  return false;
}

std::unique_ptr<clipboardsync::ClipboardDataEvent> BuildClipboardEvent(
    const CBSnapshotData& snapshot, std::uint32_t link, std::uint32_t peer_capabilities,
    AccessKeyRegistry& access_keys, std::uint32_t markup_code_page) {
  // Tested before anything is built, so a peer that will not take a file list causes no access
  // keys to be registered for it.
  if (!SubscriberTakes(snapshot, link, peer_capabilities)) return nullptr;
  auto event = std::make_unique<clipboardsync::ClipboardDataEvent>();
  switch (snapshot.content.index()) {
    case kContentText: {
      const auto& text = std::get<CBTextData>(snapshot.content);
      auto* out = event->mutable_text_data();
      out->set_text(SanitizeUtf8(text.text));
      out->set_html(MarkupToWire(text.html, markup_code_page));
      out->set_rtf(MarkupToWire(text.rtf, markup_code_page));
      break;
    }
    case kContentImage: {
      const auto& image = std::get<CBImageData>(snapshot.content);
      auto* out = event->mutable_image_data();
      out->set_width(image.width);
      out->set_height(image.height);
      // A null body leaves the data field unset, and MapReceivedEvent ignores an image without
      // bytes.
      if (image.png) out->set_data(image.png->data(), image.png->size());
      break;
    }
    case kContentAudio: {
      const auto& audio = std::get<CBAudioData>(snapshot.content);
      auto* out = event->mutable_audio_data();
      out->set_sample_rate(audio.sample_rate);
      out->set_extra_int32(audio.extra_int32);
      out->set_duration(audio.duration);
      if (audio.data) out->set_data(audio.data->data(), audio.data->size());
      break;
    }
    case kContentFiles: {
      // Selects the file list as the event's content even if no entry follows; MapReceivedEvent
      // ignores a list of zero entries.
      auto* out = event->mutable_file_list();
      for (const auto& entry : std::get<CBFileList>(snapshot.content)) {
        FillFileEntry(entry, snapshot.sequence, access_keys, out->add_entries());
      }
      break;
    }
    default:
      return nullptr;
  }
  event->set_sequence(snapshot.sequence);
  event->set_timestamp(snapshot.time);
  event->set_mime(SanitizeUtf8(snapshot.mime));
  return event;
}

// Turns an event into the parameters of one clipboard write. The local link bits are checked here
// as well as on the sending side, since the peer's settings say nothing about ours. An empty
// result makes ApplyReceivedWrite return false without touching the clipboard.
ReceivedWrite MapReceivedEvent(const clipboardsync::ClipboardDataEvent& event, std::uint32_t link,
                               std::uint64_t peer_id,
                               const std::shared_ptr<CBRemoteDataReader>& reader,
                               std::uint32_t markup_code_page) {
  switch (event.content_case()) {
    case clipboardsync::ClipboardDataEvent::kTextData: {
      if (!(link & kLinkText)) return {};
      const auto& text = event.text_data();
      LOG_INFO("CbEventStreamReader: get text from peer {:x}, {} bytes", peer_id,
               text.text().size());
      // The parameters take rtf before html, while the wire numbers html before rtf, so the order
      // here matters. Empty text is passed on, unlike an image or audio without bytes.
      return CBTextWriteParams{text.text(), MarkupFromWire(text.rtf(), markup_code_page),
                               MarkupFromWire(text.html(), markup_code_page), event.mime()};
    }
    case clipboardsync::ClipboardDataEvent::kImageData: {
      if (!(link & kLinkImage)) return {};
      const auto& image = event.image_data();
      LOG_INFO("CbEventStreamReader: get {}x{} ({} bytes) image from peer {:x}", image.width(),
               image.height(), image.data().size(), peer_id);
      if (image.data().empty()) return {};
      CBImageWriteParams params;
      params.width = image.width();
      params.height = image.height();
      params.mime = event.mime();
      params.data.assign(image.data().begin(), image.data().end());
      return params;
    }
    case clipboardsync::ClipboardDataEvent::kAudioData: {
      if (!(link & kLinkAudio)) return {};
      const auto& audio = event.audio_data();
      LOG_INFO("CbEventStreamReader: get {}Hz ({} seconds, {} bytes) audio from peer {:x}",
               audio.sample_rate(), audio.duration(), audio.data().size(), peer_id);
      if (audio.data().empty()) return {};
      CBAudioWriteParams params;
      params.sample_rate = audio.sample_rate();
      params.extra_int32 = audio.extra_int32();
      params.duration = audio.duration();
      params.mime = event.mime();
      params.data.assign(audio.data().begin(), audio.data().end());
      return params;
    }
    case clipboardsync::ClipboardDataEvent::kFileList: {
      const auto& list = event.file_list();
      if (!(link & kLinkFile) || list.entries_size() == 0) return {};
      LOG_INFO("CbEventStreamReader: get {} file(s) from peer {:x}.", list.entries_size(), peer_id);
      const auto count = static_cast<std::size_t>(list.entries_size());
      if (count > kMaxReceivedEntries) {
        // Refused whole by the list check anyway; converting it first would only cost memory.
        LOG_WARN("CbEventStreamReader: refused a list of {} entries from peer {:x} (at most {})",
                 count, peer_id, kMaxReceivedEntries);
        return {};
      }
      std::vector<CBRemoteFileEntry> files;
      files.reserve(count);
      std::size_t without_key = 0;
      for (const auto& entry : list.entries()) {
        // Without its key a file's content could not be asked for later, so the entry is skipped
        // and counted. A directory has no content and needs no key.
        if (!entry.is_directory() && entry.access_key().empty()) {
          ++without_key;
          continue;
        }
        CBRemoteFileEntry file;
        file.rel = entry.rel_name();
        file.size = static_cast<std::uint64_t>(entry.size());
        file.attributes = entry.attributes();
        file.creation_time = entry.creation_time();
        file.last_access_time = entry.last_access_time();
        file.last_write_time = entry.last_write_time();
        file.is_directory = entry.is_directory();
        file.random_access = entry.random_access();
        // The files of one list share one reader, and each holds a reference that keeps it alive
        // for later reads. Directories leave both fields unset.
        if (!entry.is_directory()) {
          file.access_key = entry.access_key();
          file.reader = reader;
        }
        files.push_back(std::move(file));
      }
      // One line for the whole list: a hostile list must not turn into a line per entry.
      if (without_key != 0) {
        LOG_WARN("CbEventStreamReader: {} file(s) without a valid access key? ignored",
                 without_key);
      }
      // Called even when every entry was dropped: the peer's clipboard did change.
      return files;
    }
    case clipboardsync::ClipboardDataEvent::CONTENT_NOT_SET:
      break;
  }
  return {};
}

// Dispatches on the variant with one overload per alternative. A new alternative in ReceivedWrite
// needs an overload here, or std::visit will not compile.
bool ApplyReceivedWrite(ClipboardInstance& clipboard, const ReceivedWrite& write) {
  struct Apply {
    ClipboardInstance& clipboard;
    bool operator()(std::monostate) const { return false; }
    bool operator()(const CBTextWriteParams& p) const { return clipboard.SetText(p); }
    bool operator()(const CBImageWriteParams& p) const { return clipboard.SetImage(p); }
    bool operator()(const CBAudioWriteParams& p) const { return clipboard.SetAudio(p); }
    bool operator()(const std::vector<CBRemoteFileEntry>& p) const { return clipboard.SetFiles(p); }
  };
  return std::visit(Apply{clipboard}, write);
}

namespace {

// The messages of ClipboardDataEvent that hold string fields, and where.
enum class Schema { kEvent, kTextData, kFileList, kFileEntry, kOpaque };

// These numbers must agree with the message definitions: a string field not listed here would be
// copied unrepaired, and the second parse would fail on it again.
bool IsStringField(Schema schema, std::uint64_t field) {
  switch (schema) {
    case Schema::kEvent:
      return field == 3;  // mime
    case Schema::kTextData:
      return field >= 1 && field <= 3;  // text, html, rtf
    case Schema::kFileEntry:
      return field == 1 || field == 19;  // rel_name, access_key
    default:
      return false;
  }
}

// Names the sub-messages worth descending into. Anything else is kOpaque and copied byte for byte,
// which includes image and audio content.
Schema SubMessage(Schema schema, std::uint64_t field) {
  if (schema == Schema::kEvent && field == 11) return Schema::kTextData;
  if (schema == Schema::kEvent && field == 14) return Schema::kFileList;
  if (schema == Schema::kFileList && field == 1) return Schema::kFileEntry;
  return Schema::kOpaque;
}

// Reads seven bits per byte, lowest first, until a byte without the high bit: AC 02 gives 0x2C +
// (2 << 7) = 300. Returns nullopt when the input ends early or ten bytes pass without a last one.
// `i` has moved even then, so callers give up at once.
std::optional<std::uint64_t> ReadVarint(std::string_view bytes, std::size_t& i) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && i < bytes.size(); shift += 7) {
    auto b = static_cast<unsigned char>(bytes[i++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;
}

// The inverse of ReadVarint, in the shortest form: 300 becomes AC 02, and 0 still writes one byte.
void WriteVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Copies one message of `schema`, sanitising its string fields and those of the sub-messages
// that hold any; nullopt for bytes that are not wire format. The schema is three levels deep,
// so the recursion is bounded whatever the input.
std::optional<std::string> RepairStrings(std::string_view bytes, Schema schema) {
  std::string out;
  // A bad byte can grow to the three bytes of U+FFFD, so the copy may outgrow the input; the slack
  // covers a few before the string must reallocate.
  out.reserve(bytes.size() + 16);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    auto tag = ReadVarint(bytes, i);
    // Field number 0 is not legal in the wire format.
    if (!tag || (*tag >> 3) == 0) return std::nullopt;
    // The low three bits are the wire type and the rest the field number: tag 0x1A (26) is field
    // 3, type 2, which in an event is the mime string.
    std::uint64_t field = *tag >> 3;
    switch (*tag & 7) {
      case 0:
        if (!ReadVarint(bytes, i)) return std::nullopt;
        break;
      case 1:
        if (bytes.size() - i < 8) return std::nullopt;
        i += 8;
        break;
      case 5:
        if (bytes.size() - i < 4) return std::nullopt;
        i += 4;
        break;
      case 2: {
        auto length = ReadVarint(bytes, i);
        // Compared with the bytes left rather than by adding to `i`, because a huge length could
        // wrap the sum. `i` never exceeds the size, so the subtraction cannot wrap.
        if (!length || *length > bytes.size() - i) return std::nullopt;
        std::string_view payload = bytes.substr(i, *length);
        i += *length;
        std::optional<std::string> replaced;
        if (IsStringField(schema, field)) {
          // A valid string leaves `replaced` unset, so the field is copied below exactly as it
          // came.
          if (!IsValidUtf8(payload)) replaced = SanitizeUtf8(payload);
        } else if (Schema sub = SubMessage(schema, field); sub != Schema::kOpaque) {
          replaced = RepairStrings(payload, sub);
          if (!replaced) return std::nullopt;
        }
        // The new payload may differ in length, so the length prefix is written anew. Sub-messages
        // come back as complete strings, so a longer name inside a file entry also corrects the
        // lengths of the entry and the list around it. The `continue` skips the verbatim copy
        // below.
        if (replaced) {
          WriteVarint(out, *tag);
          WriteVarint(out, replaced->size());
          out.append(*replaced);
          continue;
        }
        break;
      }
      default:  // groups: never part of this schema
        return std::nullopt;
    }
    // Copies the field from its tag to its end, so fields with unknown numbers survive the repair
    // too.
    out.append(bytes.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Parses the bytes as they are first, and rewrites them only if that fails, so a well-formed event
// pays nothing for the repair. `repaired` is set to true only when the second parse succeeded.
bool ParseReceivedEvent(std::string_view bytes, clipboardsync::ClipboardDataEvent* event,
                        bool* repaired) {
  if (repaired) *repaired = false;
  // The array parser takes its size as an int, so a larger input must be refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  if (event->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return true;
  std::optional<std::string> fixed = RepairStrings(bytes, Schema::kEvent);
  // Parsing clears the message first, so nothing from the failed first attempt remains in the
  // event.
  if (!fixed || !event->ParseFromString(*fixed)) return false;
  if (repaired) *repaired = true;
  return true;
}

// Walks the wire format and skips over entry bodies, so a huge list can be noticed before memory
// is spent on its objects. With `stop_above` 2 the third entry ends the walk and 3 is returned.
// Malformed input also ends it, with the count so far, so the result does not show that the bytes
// are valid. The stream is consumed; parsing needs a fresh one.
std::size_t CountReceivedEntries(google::protobuf::io::ZeroCopyInputStream& input,
                                 std::size_t stop_above) {
  using google::protobuf::internal::WireFormatLite;
  // A tag is the field number shifted by three plus the wire type: field 14 with type 2 gives 114.
  constexpr std::uint32_t kFileListTag =
      (clipboardsync::ClipboardDataEvent::kFileListFieldNumber << 3) |
      WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  constexpr std::uint32_t kEntryTag = (clipboardsync::FileList::kEntriesFieldNumber << 3) |
                                      WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  google::protobuf::io::CodedInputStream in(&input);
  std::size_t count = 0;
  // The parser merges every occurrence of file_list into one list, so all of them count.
  while (std::uint32_t tag = in.ReadTag()) {
    if (tag != kFileListTag) {
      if (!WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > std::numeric_limits<int>::max()) break;
    // Within the limit ReadTag returns 0 at the end of this list, so the inner loop cannot run on
    // into the event's next field.
    auto limit = in.PushLimit(static_cast<int>(length));
    while (std::uint32_t inner = in.ReadTag()) {
      if (inner == kEntryTag && ++count > stop_above) return count;
      if (!WireFormatLite::SkipField(&in, inner)) return count;
    }
    // ReadTag also returns 0 on a bad tag or cut-off input; this tells those apart from a clean
    // end at the limit.
    if (!in.ConsumedEntireMessage()) break;
    // Restores the outer limit, without which the outer loop would see the end of the list as the
    // end of the event.
    in.PopLimit(limit);
  }
  return count;
}

}  // namespace zelko
