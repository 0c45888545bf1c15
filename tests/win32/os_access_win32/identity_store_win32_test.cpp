// This install's identity on Windows, against the real DPAPI and registry (under Wine in the
// build's tests): it round-trips, what the registry holds shows nothing of the key, and a
// value that does not unprotect to a key and certificate reads as none.

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/identity_store.h"
#include "support/identity_fixture.h"
#include "support/log_capture.h"
#include "win32/os_access_win32/registry_store.h"

using namespace zelko;
using zelko::testing::ExpectOneLineWithoutTheKey;
using zelko::testing::LogCapture;

namespace {

// Runs the identity store against the current user's real registry value, so a run removes any
// identity stored there. The fixture deletes the value before and after each test, while Raw and
// SetRaw reach it without going through the store. One test saves, loads and then inspects the raw
// bytes; the other derives damaged values from a good one and loads each in turn.
constexpr wchar_t kValueName[] = L"identity";

class IdentityStoreWin32 : public ::testing::Test {
 protected:
  void SetUp() override { Delete(); }
  void TearDown() override { Delete(); }
  // The result is ignored because the value is often absent already. Only this value goes; the key
  // and its other settings stay.
  void Delete() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, SettingsKeyPath().c_str(), kValueName); }

  // The value as the registry holds it.
  std::string Raw(DWORD expected_type = REG_BINARY) {
    DWORD type = 0;
    DWORD size = 0;
    // With no buffer this call reports just type and size. RRF_RT_ANY accepts any type, so a wrong
    // one is caught by the comparison and, like a missing value, yields an empty string.
    if (::RegGetValueW(HKEY_CURRENT_USER, SettingsKeyPath().c_str(), kValueName, RRF_RT_ANY, &type,
                       nullptr, &size) != ERROR_SUCCESS ||
        type != expected_type) {
      return {};
    }
    std::string bytes(size, '\0');
    ::RegGetValueW(HKEY_CURRENT_USER, SettingsKeyPath().c_str(), kValueName, RRF_RT_ANY, nullptr,
                   bytes.data(), &size);
    // The second call sets size to the bytes it actually copied, which can be fewer than first
    // reported.
    bytes.resize(size);
    return bytes;
  }
  void SetRaw(DWORD type, const std::string& bytes) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, SettingsKeyPath().c_str(), kValueName, type,
                                bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }

  const std::string key_ = zelko::testing::TestKeyPem();
  const std::string certificate_ = zelko::testing::TestCertificatePem();
};

// DPAPI's own output for `text`, protected with `entropy` (none when empty).
std::string Protect(const std::string& text, const std::string& entropy) {
  DATA_BLOB in{static_cast<DWORD>(text.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  // Empty entropy is passed as a null pointer, meaning none. The flag makes DPAPI fail instead of
  // prompting, which would hang an unattended run.
  if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return {};
  }
  // DPAPI allocates the output, so it is copied before LocalFree releases it.
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

TEST_F(IdentityStoreWin32, RoundTripsProtectedBesideTheSettings) {
  LogCapture log;
  EXPECT_FALSE(LoadStoredIdentity());
  ASSERT_TRUE(SaveStoredIdentity({key_, certificate_}));
  const auto loaded = LoadStoredIdentity();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->private_key_pem, key_);
  EXPECT_EQ(loaded->certificate_pem, certificate_);
  // Covers the load with no value too: a missing identity is normal and logs nothing.
  EXPECT_EQ(log.Count("IdentityStore: "), 0);

  const std::string raw = Raw();
  ASSERT_FALSE(raw.empty()) << "stored as REG_BINARY in the settings' key";
  for (const char* text : {"PRIVATE KEY", "-----BEGIN", zelko::testing::kTestKeyBody}) {
    EXPECT_EQ(raw.find(text), std::string::npos) << text;
  }
  // Nor as UTF-16, the registry's own text form.
  const std::wstring wide_label = L"PRIVATE KEY";
  EXPECT_EQ(raw.find(std::string(reinterpret_cast<const char*>(wide_label.data()),
                                 wide_label.size() * sizeof(wchar_t))),
            std::string::npos);
}

TEST_F(IdentityStoreWin32, ValueThatDoesNotUnprotectToAnIdentityReadsAsNone) {
  ASSERT_TRUE(SaveStoredIdentity({key_, certificate_}));
  const std::string good = Raw();
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  // Flips the lowest bit of one byte and keeps the length, so size alone cannot give the damage
  // away.
  flipped[flipped.size() - 40] ^= 0x01;
  const std::string whole = key_ + certificate_;
  // The string row passes its length, 4, because construction from a plain literal would stop at
  // the first zero byte and keep only "x".
  const struct {
    const char* label;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"one bit changed", REG_BINARY, flipped},
      {"cut short", REG_BINARY, good.substr(0, good.size() / 2)},
      {"not DPAPI output", REG_BINARY, whole},
      {"protected without the purpose", REG_BINARY, Protect(whole, "")},
      {"protected for another purpose", REG_BINARY, Protect(whole, "another purpose")},
      {"protected, but no identity", REG_BINARY, Protect("hello", "Zelko TLS identity v1")},
      {"a string value", REG_SZ, std::string("x\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    // Protect returns empty on failure, which would otherwise test an empty value instead of the
    // labelled case.
    ASSERT_FALSE(c.bytes.empty()) << c.label;
    SetRaw(c.type, c.bytes);
    // A new capture for each case, so that one line is expected per load.
    LogCapture log;
    EXPECT_FALSE(LoadStoredIdentity()) << c.label;
    ExpectOneLineWithoutTheKey(log, c.label);
  }
}

}  // namespace
