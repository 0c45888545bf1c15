#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/deployment_files.h"
#include "linux/os_access_linux/xdg.h"
#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/start_at_login.h"
#include "platform/system_names.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

using namespace zelko;

TEST(StartAtLogin, WritesQuotedExecutablePathAndRemovesIt) {
  zelko::testing::ScopedXdgHome home;
  EXPECT_FALSE(IsStartAtLoginEnabled());
  ASSERT_TRUE(SetStartAtLogin(true));
  EXPECT_TRUE(IsStartAtLoginEnabled());
  std::ifstream in(home.root() / "config" / "autostart" / "zelko.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"" + GetExecutablePath().string() + "\"\n"), std::string::npos)
      << text.str();
  ASSERT_TRUE(SetStartAtLogin(false));
  EXPECT_FALSE(IsStartAtLoginEnabled());
}

TEST(OsAccess, NamesAndAdaptersAreReadable) {
  EXPECT_FALSE(GetComputerNameUtf8().empty());
  EXPECT_FALSE(GetUserNameUtf8().empty());
  EXPECT_TRUE(GetExecutablePath().is_absolute());
  // Stable across calls (the peer id is derived from it).
  EXPECT_EQ(GetEthernetAdapterAddresses(), GetEthernetAdapterAddresses());
}

TEST(DeploymentFiles, UserOverrideWinsOverShippedDefault) {
  zelko::testing::ScopedXdgHome home;
  auto shipped = ReadDeploymentFile("tls/server-name");
  ASSERT_TRUE(shipped) << "the source tree's data/ folder ships the defaults";
  std::filesystem::create_directories(home.root() / "config" / "zelko" / "tls");
  std::ofstream(home.root() / "config" / "zelko" / "tls" / "server-name") << "override.example";
  EXPECT_EQ(ReadDeploymentFile("tls/server-name"), "override.example");
  EXPECT_FALSE(ReadDeploymentFile("tls/no-such-file"));
}

TEST(Platform, LanguageFromLocaleVariables) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* language;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, "FR_fr", "de_DE", "fr"},
      {"en", "fr", "de", "en"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, "POSIX", ""},
      {nullptr, nullptr, nullptr, ""},
      {"", "", "pt_BR", "pt"},
  };
  for (const auto& c : cases) {
    for (auto [name, value] :
         {std::pair{"LC_ALL", c.lc_all}, std::pair{"LC_MESSAGES", c.lc_messages},
          std::pair{"LANG", c.lang}}) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
    EXPECT_EQ(UserLanguageCode(), c.language) << (c.lang ? c.lang : "(none)");
  }
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileAccess, NewPrivateFileRefusesWhateverIsThere) {
  zelko::testing::TempDir dir;
  const auto target = dir.path() / "target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const char* name : {"target", "link", "dangling"}) {
    std::error_code ec;
    EXPECT_FALSE(PlatformFile::CreateNewPrivate(dir.path() / name, ec).is_open()) << name;
    EXPECT_TRUE(ec) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");

  std::error_code ec;
  PlatformFile file = PlatformFile::CreateNewPrivate(dir.path() / "new", ec);
  ASSERT_TRUE(file.is_open()) << ec.message();
  ASSERT_TRUE(file.WriteAll("0123456789", 10));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ModeOf(dir.path() / "new"), 0600u);
  ASSERT_TRUE(CreatePrivateFolder(dir.path() / "folder", ec));
  EXPECT_EQ(ModeOf(dir.path() / "folder"), 0700u);
  EXPECT_FALSE(CreatePrivateFolder(dir.path() / "folder", ec));

  PlatformFile reader = PlatformFile::OpenForReading(dir.path() / "new", ec);
  ASSERT_TRUE(reader.is_open());
  char buffer[8] = {};
  EXPECT_EQ(reader.ReadAt(6, buffer, sizeof(buffer), ec), 4u);  // short at the end only
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(reader.ReadAt(100, buffer, sizeof(buffer), ec), 0u);
}

TEST(Xdg, ProgramFoldersFallBackToThePrivateTmpFolder) {
  zelko::testing::ScopedXdgHome home;
  EXPECT_EQ(ProgramRuntimeFolder(), home.root() / "run" / "zelko");
  EXPECT_EQ(ProgramCacheFolder(), home.root() / "cache" / "zelko");
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(ProgramRuntimeFolder(), PrivateTmpFolder());
  EXPECT_EQ(ProgramCacheFolder(), std::filesystem::path(saved_home) / ".cache" / "zelko");
  setenv("HOME", "relative", 1);  // only an absolute home counts
  EXPECT_EQ(ProgramCacheFolder(), PrivateTmpFolder());
  EXPECT_EQ(ModeOf(PrivateTmpFolder()), 0700u);
  setenv("HOME", saved_home.c_str(), 1);
}
