// The registry locations are kept as pairs of masked blocks: they must give back exactly the
// locations earlier builds used (or stored settings are lost), and the program's image must not
// hold them as text.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "win32/os_access_win32/masked_text.h"
#include "win32/os_access_win32/registry_store.h"

using namespace zelko;

namespace {

TEST(MaskedText, TheBlocksGiveTheRegistryLocations) {
  EXPECT_EQ(SettingsKeyPath(), L"Software\\Zelko");
  EXPECT_EQ(StartAtLoginKeyPath(), L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(StartAtLoginValueName(), L"Zelko");
}

TEST(MaskedText, RoundTripsUpToTheLastUnitItsBlockHolds) {
  constexpr auto full = MaskText<8>(L"ab\u00e9", 7);  // three units and the ending zero
  EXPECT_EQ(UnmaskText(full), L"ab\u00e9");
  constexpr auto empty = MaskText<4>(L"", 7);
  EXPECT_EQ(UnmaskText(empty), L"");
  // Neither block alone is the text.
  EXPECT_NE(full.masked[0], 'a');
  EXPECT_NE(full.pad[0], 'a');
}

TEST(MaskedText, TheProgramImageHoldsNoLocationAsText) {
  std::ifstream in(ZELKO_PROGRAM, std::ios::binary);
  ASSERT_TRUE(in) << ZELKO_PROGRAM;
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::wstring& text : {SettingsKeyPath(), StartAtLoginKeyPath()}) {
    const std::string narrow(text.begin(), text.end());  // ASCII texts
    const std::string wide(reinterpret_cast<const char*>(text.data()),
                           text.size() * sizeof(wchar_t));
    EXPECT_EQ(image.find(narrow), std::string::npos) << narrow;
    EXPECT_EQ(image.find(wide), std::string::npos) << narrow;
  }
}

}  // namespace
