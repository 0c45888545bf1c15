// The registry locations are kept as pairs of masked blocks: they must give back exactly the
// locations earlier versions stored their settings under (or an update loses the user's link
// set, PIN and peers), and the program's image must not hold them as text.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/masked_text.h"
#include "win32/os_access_win32/registry_store.h"

using namespace zelko;

namespace {

TEST(MaskedText, TheBlocksGiveTheRegistryLocations) {
  EXPECT_EQ(SettingsKeyPath(), L"Software\\Zelko");
  EXPECT_EQ(StartAtLoginKeyPath(), L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(StartAtLoginValueName(), L"Zelko");
}

TEST(MaskedText, TheProgramImageHoldsNoLocationAsText) {
  // Nor the suffix of the stored PIN's key.
  const std::string suffix = "zk.pin.v1";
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
  EXPECT_EQ(image.find(suffix), std::string::npos);
}

}  // namespace
