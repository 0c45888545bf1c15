#include "linux/os_access_linux/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/config_manager.h"
#include "temp_dir.h"

using namespace zelko;
using zelko::testing::TempDir;

namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void Spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(JsonSettingsFile, KeepsEveryKindAndItsReadRules) {
  TempDir dir;
  JsonSettingsFile file(dir.path() / "zelko" / "settings.json");
  EXPECT_FALSE(file.Read("missing"));
  struct Case {
    const char* name;
    ConfigValue written;
    ConfigValue read;
  } cases[] = {
      {"s", std::string("h\xC3\xA9llo"), std::string("h\xC3\xA9llo")},
      {"b", std::vector<std::uint8_t>{0, 1, 255}, std::vector<std::uint8_t>{0, 1, 255}},
      {"t", true, true},
      {"f", false, false},
      {"small", std::uint64_t{0xFFFF}, std::uint64_t{0xFFFF}},
      {"large", std::uint64_t{1} << 32, std::uint64_t{1} << 32},
      // An integer holding one of the two bool numbers reads back as a bool.
      {"magic", std::uint64_t{kStoredTrue}, true},
  };
  for (const auto& c : cases) ASSERT_TRUE(file.Write(c.name, c.written)) << c.name;
  for (const auto& c : cases) {
    auto value = file.Read(c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(*value, c.read) << c.name;
  }
  EXPECT_TRUE(file.Delete("s"));
  EXPECT_FALSE(file.Read("s"));
  EXPECT_FALSE(file.Delete("s"));
}

TEST(JsonSettingsFile, WritesTheTaggedFormWithMode0600) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  JsonSettingsFile file(path);
  file.Write("link", std::uint64_t{65535});
  file.Write("code", std::string("abc.def"));
  std::string text = Slurp(path);
  EXPECT_NE(text.find("\"link\""), std::string::npos);
  EXPECT_NE(text.find("\"u64\": 65535"), std::string::npos);
  EXPECT_NE(text.find("\"string\": \"abc.def\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(JsonSettingsFile, CorruptFileReadsAsEmptyAndIsNeverRewrittenByReads) {
  // Valid, but larger than any settings file of ours: not read into memory at all.
  const std::string oversized =
      "{\"link\": {\"u64\": 7}, \"pad\": \"" + std::string(kMaxSettingsFileBytes, ' ') + "\"}";
  const std::string corrupt[] = {
      "{\"link\": {\"u64\": 65",                                                  // truncated
      "[1, 2, 3]",                                                                // wrong shape
      "{\"link\": {\"u64\": \"65535\"}, \"code\": {\"string\": 5}}",              // wrong types
      "{\"link\": {\"float\": 1.5}, \"code\": {\"u64\": 1, \"string\": \"x\"}}",  // unknown tag
      oversized,
  };
  for (const std::string& text : corrupt) {
    TempDir dir;
    auto path = dir.path() / "settings.json";
    Spit(path, text);
    JsonSettingsFile file(path);
    ConfigManager config(file, "pc");
    ASSERT_TRUE(config.Initialize());
    EXPECT_EQ(config.GetLink(), 0u) << text.substr(0, 60);
    EXPECT_EQ(config.GetCode(), "") << text.substr(0, 60);
    EXPECT_TRUE(Slurp(path) == text) << "a read must not rewrite the file";
  }
}

TEST(JsonSettingsFile, SettingsSurviveAReload) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  {
    JsonSettingsFile file(path);
    ConfigManager config(file, "pc");
    config.Initialize();
    config.SetLink(kFirstRunLink);
    config.SetCode("2468");
  }
  JsonSettingsFile file(path);
  ConfigManager config(file, "pc");
  config.Initialize();
  EXPECT_FALSE(config.IsFirstRun());
  EXPECT_EQ(config.GetLink(), kFirstRunLink);
  EXPECT_EQ(config.GetCode(), "2468");
  EXPECT_EQ(Slurp(path).find("2468"), std::string::npos) << "the PIN is never stored as typed";
}
