// This install's identity on Linux: a file only this user can reach, refused when others could
// have read or replaced it, and never shown in the log.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/identity_store.h"

#include <gtest/gtest.h>

#include "support/identity_fixture.h"
#include "support/log_capture.h"
#include "temp_dir.h"

using namespace zelko;
using zelko::testing::LogCapture;
using zelko::testing::ScopedXdgHome;

namespace {

const std::string kKeyPem = zelko::testing::TestKeyPem();
const std::string kCertificatePem = zelko::testing::TestCertificatePem();
using zelko::testing::ExpectOneLineWithoutTheKey;

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class IdentityStoreLinux : public ::testing::Test {
 protected:
  std::filesystem::path Folder() const { return home_.root() / "config" / "zelko"; }
  std::filesystem::path File() const { return Folder() / "identity.pem"; }

  ScopedXdgHome home_;
};

TEST_F(IdentityStoreLinux, RoundTripsThroughOnePrivateFileBesideTheSettings) {
  LogCapture log;
  EXPECT_FALSE(LoadStoredIdentity());
  EXPECT_EQ(log.Count("IdentityStore: "), 0) << "nothing stored yet is not a fault";

  ASSERT_TRUE(SaveStoredIdentity({kKeyPem, kCertificatePem}));
  auto loaded = LoadStoredIdentity();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->private_key_pem, kKeyPem);
  EXPECT_EQ(loaded->certificate_pem, kCertificatePem);
  // The layout the openssl tool reads: the key's block, then the certificate's.
  EXPECT_EQ(Slurp(File()), kKeyPem + kCertificatePem);
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(Folder()), 0700u);

  // A second save replaces the first whole, and leaves no temporary file beside it.
  const std::string other_key =
      "-----BEGIN PRIVATE KEY-----\nb3RoZXI=\n-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(SaveStoredIdentity({other_key, kCertificatePem}));
  EXPECT_EQ(LoadStoredIdentity()->private_key_pem, other_key);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Folder())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(log.Count("IdentityStore: "), 0);
}

TEST_F(IdentityStoreLinux, SavesOnlyWhatWouldLoadAgain) {
  const struct {
    const char* label;
    std::string key;
    std::string certificate;
  } cases[] = {
      {"empty key", "", kCertificatePem},
      {"key without its line end", kKeyPem.substr(0, kKeyPem.size() - 1), kCertificatePem},
      {"certificate in place of the key", kCertificatePem, kCertificatePem},
      {"key and certificate swapped", kCertificatePem, kKeyPem},
      {"two blocks in the key", kKeyPem + kKeyPem, kCertificatePem},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(SaveStoredIdentity({c.key, c.certificate})) << c.label;
    EXPECT_FALSE(std::filesystem::exists(File())) << c.label;
    ExpectOneLineWithoutTheKey(log, c.label);
  }
}

TEST_F(IdentityStoreLinux, RefusesAFileOthersCouldHaveReadOrReplaced) {
  const struct {
    const char* label;
    bool folder;  // else the file
    mode_t mode;
  } cases[] = {
      {"group-readable file", false, 0640},  {"world-readable file", false, 0604},
      {"group-writable file", false, 0620},  {"group-writable folder", true, 0770},
      {"world-writable folder", true, 0703},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveStoredIdentity({kKeyPem, kCertificatePem})) << c.label;
    ASSERT_EQ(::chmod((c.folder ? Folder() : File()).c_str(), c.mode), 0) << c.label;
    LogCapture log;
    EXPECT_FALSE(LoadStoredIdentity()) << c.label;
    ExpectOneLineWithoutTheKey(log, c.label);
    EXPECT_EQ(log.Count("is refused"), 1) << c.label;
    // Saving again (as the caller does with a new identity) makes both private once more.
    ASSERT_TRUE(SaveStoredIdentity({kKeyPem, kCertificatePem})) << c.label;
    EXPECT_TRUE(LoadStoredIdentity()) << c.label;
  }

  // A link in place of the file, even to a private file of this user.
  const std::filesystem::path elsewhere = home_.root() / "elsewhere.pem";
  std::filesystem::rename(File(), elsewhere);
  std::filesystem::create_symlink(elsewhere, File());
  {
    LogCapture log;
    EXPECT_FALSE(LoadStoredIdentity());
    ExpectOneLineWithoutTheKey(log, "link");
    EXPECT_EQ(log.Count("is refused (a link)"), 1);
  }
  std::filesystem::remove(File());

  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_TRUE(SaveStoredIdentity({kKeyPem, kCertificatePem}));
    ASSERT_EQ(::chown(File().c_str(), 65534, 65534), 0);
    LogCapture log;
    EXPECT_FALSE(LoadStoredIdentity());
    ExpectOneLineWithoutTheKey(log, "another user's file");
    EXPECT_EQ(log.Count("owned by another user"), 1);
  }
}

TEST_F(IdentityStoreLinux, DamagedFileReadsAsNone) {
  const std::string whole = kKeyPem + kCertificatePem;
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut in the key", whole.substr(0, kKeyPem.size() / 2)},
      {"cut in the certificate", whole.substr(0, whole.size() - 10)},
      {"without its last line end", whole.substr(0, whole.size() - 1)},
      {"key only", kKeyPem},
      {"certificate first", kCertificatePem + kKeyPem},
      {"text after the certificate", whole + "trailing\n"},
      {"two certificates", whole + kCertificatePem},
      {"not PEM", std::string("\x30\x82\x01\x00", 4)},
      {"larger than any identity", whole + std::string(64 * 1024, 'A')},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveStoredIdentity({kKeyPem, kCertificatePem})) << c.label;
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << c.text;
    ASSERT_EQ(ModeOf(File()), 0600u) << c.label;
    LogCapture log;
    EXPECT_FALSE(LoadStoredIdentity()) << c.label;
    ExpectOneLineWithoutTheKey(log, c.label);
  }
}

}  // namespace
