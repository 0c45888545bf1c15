/*
 * Keeps the settings in memory, loaded from the store by Initialize and written back by the
 * setters. The mutex guards the strings and the first-run flag, while the numeric and boolean
 * settings are atomics that can be read without it. Setters return early when nothing changed.
 * Those for the code, the peers and unverified linking emit their signal once the lock is
 * released.
 */
#include "config/config_manager.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "common/logging.h"
#include "config/peer_addresses.h"
#include "config/stored_code.h"

namespace zelko {

namespace {

// Gives 0, meaning the system's own page, for a missing value, a non-number or a page outside the
// list. The full 64-bit number is compared before narrowing, so a huge value cannot wrap into a
// listed one.
std::uint32_t ReadHtmlCodePage(const std::optional<ConfigValue>& value) {
  if (!value) return 0;
  if (value->index() == kTagInteger) {
    const std::uint64_t number = std::get<std::uint64_t>(*value);
    if (std::find(std::begin(kHtmlCodePages), std::end(kHtmlCodePages), number) !=
        std::end(kHtmlCodePages)) {
      return static_cast<std::uint32_t>(number);
    }
    LOG_WARN("ConfigManager: {} {} is not one of {}; the system's own code page is used",
             kHtmlCodePageValueName, number, fmt::join(kHtmlCodePages, ", "));
  } else {
    LOG_WARN("ConfigManager: {} is not a number; the system's own code page is used",
             kHtmlCodePageValueName);
  }
  return 0;
}

}  // namespace

ConfigManager::ConfigManager(SettingsStore& store, std::string computer_name)
    : store_(store), computer_name_(std::move(computer_name)) {}

bool ConfigManager::Initialize() {
  std::lock_guard lock(mutex_);
  auto link = store_.Read(kLinkValueName);
  if (link && link->index() == kTagInteger) {
    link_.store(static_cast<std::uint32_t>(std::get<std::uint64_t>(*link)));
  }
  auto code = store_.Read(kCodeValueName);
  if (code) {
    if (code->index() == kTagString) {
      // The computer name passed here must be the one SetCode encodes with, as it keys the cipher.
      code_ = DecodeStoredCode(std::get<std::string>(*code), computer_name_);
    } else {
      store_.Delete(kCodeValueName);
    }
  }
  // Not part of the first-run rule: the list is optional. Bounded again here, since the file
  // may have been edited by hand.
  auto peers = store_.Read(kPeersValueName);
  if (peers && peers->index() == kTagString) {
    peers_ = JoinPeerAddresses(ParsePeerAddresses(std::get<std::string>(*peers), 0));
  }
  auto unverified = store_.Read(kUnverifiedValueName);
  // Anything but a stored bool that is true leaves this off, including a missing value or one of
  // another type.
  link_unverified_.store(unverified && unverified->index() == kTagBool &&
                         std::get<bool>(*unverified));
  html_code_page_.store(ReadHtmlCodePage(store_.Read(kHtmlCodePageValueName)));
  // Tests whether the values were present, not whether they were usable: a code of the wrong type
  // was deleted above but still counts against a first run.
  first_run_ = !link && !code;
  return true;
}

bool ConfigManager::IsFirstRun() const {
  std::lock_guard lock(mutex_);
  return first_run_;
}

void ConfigManager::SetLink(std::uint32_t link) {
  if (link_.load() == link) return;
  store_.Write(kLinkValueName, ConfigValue{std::uint64_t{link}});
  link_.store(link);
}

std::string ConfigManager::GetCode() const {
  std::lock_guard lock(mutex_);
  return code_;
}

void ConfigManager::SetCode(const std::string& code) {
  {
    std::lock_guard lock(mutex_);
    if (code == code_) return;
    if (!code.empty()) {
      store_.Write(kCodeValueName, ConfigValue{EncodeStoredCode(code, computer_name_)});
    } else {
      store_.Delete(kCodeValueName);
    }
    code_ = code;
  }
  // Emitted outside the lock because a callback may call GetCode, which takes the same
  // non-recursive mutex and would otherwise deadlock.
  CodeChanged.Emit();
}

std::string ConfigManager::GetPeerAddresses() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

void ConfigManager::SetPeerAddresses(const std::string& text) {
  // Tidied before the comparison, so changing "a,b" to "a, b" neither writes nor emits. The
  // default port of 0 has no effect on the result, since joining uses the entries' text.
  std::string peers = JoinPeerAddresses(ParsePeerAddresses(text, 0));
  {
    std::lock_guard lock(mutex_);
    if (peers == peers_) return;
    if (!peers.empty()) {
      store_.Write(kPeersValueName, ConfigValue{peers});
    } else {
      store_.Delete(kPeersValueName);
    }
    peers_ = std::move(peers);
  }
  PeersChanged.Emit();
}

void ConfigManager::SetLinkUnverified(bool allowed) {
  {
    std::lock_guard lock(mutex_);
    if (link_unverified_.load() == allowed) return;
    store_.Write(kUnverifiedValueName, ConfigValue{allowed});
    link_unverified_.store(allowed);
  }
  TrustChanged.Emit();
}

}  // namespace zelko
