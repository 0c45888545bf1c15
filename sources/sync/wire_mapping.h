#pragma once

// The mapping between clipboard content and the wire's ClipboardDataEvent, both ways, free of
// any channel: the stream reactors only move the messages these functions make and read.
//
// What crosses is what a Windows peer sends and reads:
// - every string field is valid UTF-8 (a peer's parser refuses the whole event otherwise, and
//   with it ends the stream): text that is not is sent with U+FFFD for each bad byte;
// - "HTML Format" and "Rich Text Format" cross as their bytes read in this computer's code page
//   (`markup_code_page`, see sync/markup_code_page.h) and are turned back into those bytes on
//   receipt, before anyone reads the CF_HTML header.

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "clipboard/clipboard_model.h"
#include "clipboardsync.pb.h"
#include "common/peer_system.h"
#include "config/config_manager.h"
#include "sync/peer_stats.h"

namespace google::protobuf::io {
class ZeroCopyInputStream;
}

namespace zelko {

class AccessKeyRegistry;
class ClipboardInstance;

// Where each kind of content sits in the "link" bits and in the wire's capability bits: files
// and audio swap places (link 4 file, 8 audio; wire 4 audio, 8 file).
struct LinkCapability {
  CBContentIndex content;
  std::uint32_t link_bit;
  std::uint32_t capability_bit;
};
inline constexpr LinkCapability kLinkCapabilities[] = {
    {kContentText, kLinkText, clipboardsync::PEER_CAPBILITIES_CB_TEXT},
    {kContentImage, kLinkImage, clipboardsync::PEER_CAPBILITIES_CB_IMAGE},
    {kContentAudio, kLinkAudio, clipboardsync::PEER_CAPBILITIES_CB_AUDIO},
    {kContentFiles, kLinkFile, clipboardsync::PEER_CAPBILITIES_CB_FILE},
};

// The wire capability bits of the kinds the "link" bits enable, and back; other bits are
// dropped both ways.
std::uint32_t CapabilitiesFromLink(std::uint32_t link);
std::uint32_t LinkFromCapabilities(std::uint32_t capabilities);

// The wire's system types and ours; kinds without a name here (phones, tablets) are unknown.
PeerSystem PeerSystemFromWire(clipboardsync::SystemType type);
clipboardsync::SystemType PeerSystemToWire(PeerSystem system);

// A peer's description as received; its names are kept as they came (logged escaped).
PeerDescription PeerDescriptionFromWire(const clipboardsync::PeerInfo& info);

// Whether a subscriber with `peer_capabilities` gets anything for `snapshot` under the "link"
// bits: its kind is enabled here and accepted there.
bool SubscriberTakes(const CBSnapshotData& snapshot, std::uint32_t link,
                     std::uint32_t peer_capabilities);

// The event that a subscriber with `peer_capabilities` gets for `snapshot` under the "link"
// bits, registering every file body with `access_keys`; nullptr when the kind is not enabled
// here, not accepted there, or the snapshot holds nothing.
std::unique_ptr<clipboardsync::ClipboardDataEvent> BuildClipboardEvent(
    const CBSnapshotData& snapshot, std::uint32_t link, std::uint32_t peer_capabilities,
    AccessKeyRegistry& access_keys, std::uint32_t markup_code_page);

// What a received event asks of the local clipboard; monostate when nothing is to be written.
using ReceivedWrite = std::variant<std::monostate, CBTextWriteParams, CBImageWriteParams,
                                   CBAudioWriteParams, std::vector<CBRemoteFileEntry>>;

// The write for `event` from peer `peer_id` under the "link" bits, logging what arrived. Files
// without an access key are dropped; the others read their bodies through `reader`.
ReceivedWrite MapReceivedEvent(const clipboardsync::ClipboardDataEvent& event, std::uint32_t link,
                               std::uint64_t peer_id,
                               const std::shared_ptr<CBRemoteDataReader>& reader,
                               std::uint32_t markup_code_page);

// Hands `write` to the clipboard's setter of its kind; false for monostate or a failed write.
bool ApplyReceivedWrite(ClipboardInstance& clipboard, const ReceivedWrite& write);

// Parses an event as a lenient reader: string fields that are not valid UTF-8 (which the
// generated parser refuses outright) get U+FFFD for each bad byte, so a peer's one bad name
// costs that name and not the event or the stream. False only for bytes that are not a
// ClipboardDataEvent at all. `repaired`, when given, tells whether any string was replaced.
bool ParseReceivedEvent(std::string_view bytes, clipboardsync::ClipboardDataEvent* event,
                        bool* repaired = nullptr);

// The number of FileEntry messages that parsing the serialized event in `input` would make,
// read from the tags alone: nothing is allocated per entry, and every other field (a 20 MB
// image included) is skipped by its length. Counting stops once it passes `stop_above`, and at
// bytes that are not wire format (the parse then refuses them), so the result is exact only up
// to there. Consumes `input`.
std::size_t CountReceivedEntries(google::protobuf::io::ZeroCopyInputStream& input,
                                 std::size_t stop_above);

}  // namespace zelko
