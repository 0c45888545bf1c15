#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/signal.h"
#include "config/config_value.h"

namespace zelko {

// Bits of the "link" setting: which kinds of content this computer exchanges.
enum LinkBits : std::uint32_t {
  kLinkText = 1,
  kLinkImage = 2,
  kLinkFile = 4,
  kLinkAudio = 8,
  kLinkPointer = 16,
  kLinkKeyboard = 32,
};
inline constexpr std::uint32_t kFirstRunLink = 0xFFFF;

inline constexpr char kLinkValueName[] = "link";
inline constexpr char kCodeValueName[] = "code";
// Host names or addresses of peers to reach without discovery, comma separated.
inline constexpr char kPeersValueName[] = "peers";
// Whether computers that cannot verify the PIN (no pairing: the shared TLS key and a PIN token
// per call) may link. Off unless the user turns it on.
inline constexpr char kUnverifiedValueName[] = "unverified";
// The Windows code page the HTML and RTF forms of text cross the wire in (see
// sync/markup_code_page.h), for a computer whose Windows peers use another than this system's
// own. Set by hand; one of kHtmlCodePages.
inline constexpr char kHtmlCodePageValueName[] = "html_code_page";
// Central European, Cyrillic, Western: the single-byte pages both systems convert without a
// byte lost.
inline constexpr std::uint32_t kHtmlCodePages[] = {1250, 1251, 1252};

// Holds the link set and the PIN in memory, loads them once and writes every change through.
class ConfigManager {
 public:
  // `computer_name` keys the cipher of the stored PIN.
  ConfigManager(SettingsStore& store, std::string computer_name);

  bool Initialize();
  bool IsFirstRun() const;

  std::uint32_t GetLink() const { return link_.load(); }
  void SetLink(std::uint32_t link);

  std::string GetCode() const;
  // Emits CodeChanged after the lock is released, when the code really changed.
  void SetCode(const std::string& code);

  Signal<> CodeChanged;

  // The "peers" list in its stored form (see config/peer_addresses.h); "" when none.
  std::string GetPeerAddresses() const;
  // Stores the list bounded and tidied (an empty one deletes the value) and emits PeersChanged
  // after the lock is released, when the stored form changed.
  void SetPeerAddresses(const std::string& text);

  Signal<> PeersChanged;

  bool GetLinkUnverified() const { return link_unverified_.load(); }
  // Emits TrustChanged when the value really changed.
  void SetLinkUnverified(bool allowed);

  Signal<> TrustChanged;

  // The code page the "html_code_page" setting names; 0 when it names none, or one not in
  // kHtmlCodePages (said once, at load).
  std::uint32_t GetHtmlCodePage() const { return html_code_page_.load(); }

 private:
  SettingsStore& store_;
  const std::string computer_name_;
  mutable std::mutex mutex_;
  std::string code_;
  std::string peers_;
  std::atomic<std::uint32_t> link_{0};
  std::atomic<bool> link_unverified_{false};
  std::atomic<std::uint32_t> html_code_page_{0};
  bool first_run_ = false;
};

}  // namespace zelko
