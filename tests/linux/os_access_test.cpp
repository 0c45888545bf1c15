#include "platform/os_access.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
