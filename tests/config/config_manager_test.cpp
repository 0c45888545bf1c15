#include "config/config_manager.h"

#include <gtest/gtest.h>

#include "config/memory_settings.h"
#include "config/stored_code.h"
#include "support/log_capture.h"

using namespace zelko;
using zelko::testing::MemorySettings;

TEST(ConfigManager, EmptyStoreIsFirstRun) {
  MemorySettings store;
  ConfigManager config(store, "pc");
  ASSERT_TRUE(config.Initialize());
  EXPECT_TRUE(config.IsFirstRun());
  EXPECT_EQ(config.GetLink(), 0u);
  EXPECT_EQ(config.GetCode(), "");
}

TEST(ConfigManager, LoadsLinkAndCode) {
  MemorySettings store;
  store.values["link"] = std::uint64_t{0xFFFF};
  store.values["code"] = EncodeStoredCode("4321", "pc");
  ConfigManager config(store, "pc");
  config.Initialize();
  EXPECT_FALSE(config.IsFirstRun());
  EXPECT_EQ(config.GetLink(), 0xFFFFu);
  EXPECT_EQ(config.GetCode(), "4321");
}

TEST(ConfigManager, ReadRulesForOddValues) {
  {  // code without link: not a first run, empty link set
    MemorySettings store;
    store.values["code"] = EncodeStoredCode("1", "pc");
    ConfigManager config(store, "pc");
    config.Initialize();
    EXPECT_FALSE(config.IsFirstRun());
    EXPECT_EQ(config.GetLink(), 0u);
  }
  {  // a bool is not a link set, but counts as present
    MemorySettings store;
    store.values["link"] = true;
    ConfigManager config(store, "pc");
    config.Initialize();
    EXPECT_FALSE(config.IsFirstRun());
    EXPECT_EQ(config.GetLink(), 0u);
  }
  {  // a code of the wrong kind is deleted at load
    MemorySettings store;
    store.values["code"] = std::uint64_t{5};
    ConfigManager config(store, "pc");
    config.Initialize();
    EXPECT_EQ(store.values.count("code"), 0u);
    EXPECT_EQ(config.GetCode(), "");
  }
  {  // a code from another computer reads as no PIN and stays stored
    MemorySettings store;
    store.values["code"] = EncodeStoredCode("1", "other");
    ConfigManager config(store, "pc");
    config.Initialize();
    EXPECT_EQ(config.GetCode(), "");
    EXPECT_EQ(store.values.count("code"), 1u);
  }
}

TEST(ConfigManager, SetCodeWritesEncodedFormAndEmitsOnlyOnChange) {
  MemorySettings store;
  ConfigManager config(store, "pc");
  config.Initialize();
  int emitted = 0;
  std::string seen_in_callback;
  config.CodeChanged.Connect([&] {
    ++emitted;
    seen_in_callback = config.GetCode();  // the lock is released before emitting
  });
  config.SetCode("1234");
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(seen_in_callback, "1234");
  EXPECT_EQ(DecodeStoredCode(std::get<std::string>(store.values.at("code")), "pc"), "1234");
  int writes = store.writes;
  config.SetCode("1234");
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(store.writes, writes);
  config.SetCode("");
  EXPECT_EQ(emitted, 2);
  EXPECT_EQ(store.values.count("code"), 0u);
}

TEST(ConfigManager, SetLinkWritesIntegerOnlyOnChange) {
  MemorySettings store;
  ConfigManager config(store, "pc");
  config.Initialize();
  config.SetLink(7);
  EXPECT_EQ(std::get<std::uint64_t>(store.values.at("link")), 7u);
  int writes = store.writes;
  config.SetLink(7);
  EXPECT_EQ(store.writes, writes);
}

// Off unless turned on; only a stored true turns it on, and the change is signalled once.
TEST(ConfigManager, LinkingUnverifiedPeersIsOffUnlessTurnedOn) {
  MemorySettings store;
  {
    ConfigManager config(store, "pc");
    config.Initialize();
    EXPECT_FALSE(config.GetLinkUnverified());
    int emitted = 0;
    config.TrustChanged.Connect([&] { ++emitted; });
    config.SetLinkUnverified(true);
    config.SetLinkUnverified(true);
    EXPECT_EQ(emitted, 1);
  }
  ConfigManager again(store, "pc");
  again.Initialize();
  EXPECT_TRUE(again.GetLinkUnverified());
  store.values["unverified"] = ConfigValue{std::uint64_t{1}};
  ConfigManager odd(store, "pc");
  odd.Initialize();
  EXPECT_FALSE(odd.GetLinkUnverified());
}

// Set by hand, so anything may be stored: only a page of the offered set counts, and anything
// else is said once and leaves the system's own page in use.
TEST(ConfigManager, HtmlCodePageIsOneOfTheOfferedPagesOrNone) {
  const struct {
    const char* name;
    std::optional<ConfigValue> stored;
    std::uint32_t loaded;
    int warnings;
  } rows[] = {
      {"absent", std::nullopt, 0, 0},
      {"1250", ConfigValue{std::uint64_t{1250}}, 1250, 0},
      {"1251", ConfigValue{std::uint64_t{1251}}, 1251, 0},
      {"1252", ConfigValue{std::uint64_t{1252}}, 1252, 0},
      {"a double-byte page", ConfigValue{std::uint64_t{932}}, 0, 1},
      {"UTF-8", ConfigValue{std::uint64_t{65001}}, 0, 1},
      {"1251 and 2^32", ConfigValue{(std::uint64_t{1} << 32) + 1251}, 0, 1},
      {"0", ConfigValue{std::uint64_t{0}}, 0, 1},
      {"a string", ConfigValue{std::string("1251")}, 0, 1},
      {"a bool", ConfigValue{true}, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zelko::testing::LogCapture log;
    MemorySettings store;
    if (row.stored) store.values[kHtmlCodePageValueName] = *row.stored;
    ConfigManager config(store, "pc");
    config.Initialize();
    EXPECT_EQ(config.GetHtmlCodePage(), row.loaded);
    EXPECT_EQ(log.Count("[warning] ConfigManager: html_code_page"), row.warnings);
    EXPECT_TRUE(config.IsFirstRun());  // not one of the values the first-run rule looks at
  }
}
