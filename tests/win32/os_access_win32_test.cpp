// The Windows platform functions against the real system calls (under Wine in the build's
// tests): the registry store, start at login, file access and the detached process start.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/start_at_login.h"
#include "platform/system_names.h"
#include "temp_dir.h"
#include "win32/os_access_win32/command_line.h"
#include "win32/os_access_win32/registry_store.h"

using namespace zelko;

namespace {

// Relative to HKEY_CURRENT_USER. Two checks below spell the same path again as a narrow string for
// RegGetValueA, so a change here has to be made there as well.
constexpr wchar_t kTestKey[] = L"Software\\Zelko tests";

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Clears the key before a test as well as after it, so that values left by a run that was cut
  // short cannot satisfy a read. The result is ignored: on a first run there is no key to delete.
  void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
  RegistrySettingsStore store_{kTestKey};
};

TEST_F(RegistryStoreTest, EveryKindRoundTripsInItsRegistryType) {
  // The two numbers sit on either side of what a DWORD holds: 0xFFFF fits in 32 bits and is
  // expected as REG_DWORD, while 0x1'0000'0000 needs a 33rd bit and is expected as REG_QWORD.
  struct Case {
    const char* name;
    ConfigValue value;
    DWORD type;
  } cases[] = {
      {"text", std::string("caf\xC3\xA9 \xE2\x9C\x93"), REG_SZ},
      {"bytes", std::vector<std::uint8_t>{0, 1, 0xFF}, REG_BINARY},
      {"yes", true, REG_DWORD},
      {"no", false, REG_DWORD},
      {"small", std::uint64_t{0xFFFF}, REG_DWORD},
      {"large", std::uint64_t{0x1'0000'0000}, REG_QWORD},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.Write(c.name, c.value)) << c.name;
    // Both bools share REG_DWORD with the small number, so the type in the registry alone cannot
    // tell them apart; the read must still give back a value equal to the bool that was written.
    EXPECT_EQ(store_.Read(c.name), c.value) << c.name;
    // With a null data pointer the call reports the type alone, and RRF_RT_ANY keeps it from
    // refusing a type, so a wrong one shows up in the comparison below.
    DWORD type = 0;
    ASSERT_EQ(::RegGetValueA(HKEY_CURRENT_USER, "Software\\Zelko tests", c.name, RRF_RT_ANY, &type,
                             nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(type, c.type) << c.name;
  }
  // A bool is stored as its marker number.
  DWORD stored = 0;
  DWORD size = sizeof stored;
  ::RegGetValueA(HKEY_CURRENT_USER, "Software\\Zelko tests", "yes", RRF_RT_REG_DWORD, nullptr,
                 &stored, &size);
  EXPECT_EQ(stored, kStoredTrue);
  ASSERT_TRUE(store_.Delete("text"));
  EXPECT_FALSE(store_.Read("text"));
  // Deleting the same name twice reports false the second time, as nothing was left to remove.
  EXPECT_FALSE(store_.Delete("text"));
}

// Plants values straight through the registry API, in shapes that Read must turn down: an
// expandable string (six characters and the terminator, hence 7), a binary value of no bytes, and
// a DWORD of the wrong length.
TEST_F(RegistryStoreTest, OtherTypesAndEmptyValuesReadAsNothing) {
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, L"expand", REG_EXPAND_SZ, L"%TEMP%",
                    7 * sizeof(wchar_t));
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, L"empty", REG_BINARY, nullptr, 0);
  // RegSetKeyValueW stores the bytes as given and does not match their number to the type, so a
  // DWORD of three bytes can exist. Read has to give nothing, not a number with one byte missing.
  const std::uint8_t three[3] = {1, 2, 3};
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, L"odd", REG_DWORD, three, 3);
  for (const char* name : {"expand", "empty", "missing", "odd"}) {
    EXPECT_FALSE(store_.Read(name)) << name;
  }
}

// Works on the current user's real Run key, not on a test key. The entry is turned off first for a
// known start and off again at the end, so a run leaves start at login disabled.
TEST(StartAtLogin, WritesTheQuotedProgramAndRemovesIt) {
  ASSERT_TRUE(SetStartAtLogin(false));
  EXPECT_FALSE(IsStartAtLoginEnabled());
  ASSERT_TRUE(SetStartAtLogin(true));
  EXPECT_TRUE(IsStartAtLoginEnabled());
  wchar_t command[1024] = {};
  // In bytes, not characters, as RegGetValueW counts: 2048 for the 1024 characters.
  DWORD size = sizeof command;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           L"Zelko", RRF_RT_REG_SZ, nullptr, command, &size),
            ERROR_SUCCESS);
  // Windows runs the stored value as a command line, so the quotes are what keeps a path with
  // spaces together as the program's name.
  EXPECT_EQ(std::wstring(command), L"\"" + GetExecutablePath().wstring() + L"\"");
  ASSERT_TRUE(SetStartAtLogin(false));
  EXPECT_FALSE(IsStartAtLoginEnabled());
}

TEST(SystemNames, AreReadable) {
  EXPECT_FALSE(GetComputerNameUtf8().empty());
  EXPECT_FALSE(GetUserNameUtf8().empty());
  EXPECT_TRUE(GetExecutablePath().is_absolute());
  // The addresses differ from machine to machine, so the check is for stability: two calls in a
  // row must agree.
  EXPECT_EQ(GetEthernetAdapterAddresses(), GetEthernetAdapterAddresses());
  EXPECT_EQ(UserLanguageCode().size() % 2, 0u);  // two letters, or none
  EXPECT_NE(SystemReleaseText().find('.'), std::string::npos);
}

TEST(FileAccess, PositionalReadsFromSeveralThreadsAndPrivateCreation) {
  zelko::testing::TempDir dir;
  const auto path = dir.path() / L"caf\u00e9 \u2713.bin";
  std::string body(1 << 20, '\0');
  // The period of 251 does not divide the chunk size: 4096 % 251 is 80, so the next chunk starts
  // 80 further on in the pattern and a read at a neighbouring offset does not match.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  {
    std::error_code ec;
    PlatformFile file = PlatformFile::CreateNewPrivate(path, ec);
    ASSERT_TRUE(file.is_open()) << ec.message();
    ASSERT_TRUE(file.WriteAll(body.data(), body.size()));
    ASSERT_TRUE(file.Close());
    // An existing name is never written through.
    PlatformFile again = PlatformFile::CreateNewPrivate(path, ec);
    // The first file is closed by now, so the refusal comes from the name being taken and not from
    // a handle still open on it.
    EXPECT_FALSE(again.is_open());
    EXPECT_TRUE(ec);
  }
  std::error_code ec;
  PlatformFile file = PlatformFile::OpenForReading(path, ec);
  ASSERT_TRUE(file.is_open()) << ec.message();
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // Thread t reads chunks t, t + 4, t + 8 and so on; thread 1 starts at 4096 and goes on at
    // 20480. All four share one PlatformFile, so a ReadAt that relied on a common file position
    // would mix up their bytes.
    readers.emplace_back([&, t] {
      std::string chunk(4096, '\0');
      for (std::size_t offset = static_cast<std::size_t>(t) * 4096; offset < body.size();
           offset += 4 * 4096) {
        std::error_code read_ec;
        auto n = file.ReadAt(offset, chunk.data(), chunk.size(), read_ec);
        // The body is a whole number of chunks, so a short read is a mismatch even at the end. The
        // threads just count; the check follows the join.
        if (!n || *n != chunk.size() || chunk != body.substr(offset, chunk.size())) ++mismatches;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches, 0);
  // Past the end: what is there, then nothing.
  std::string tail(100, '\0');
  // Of the 100 bytes asked for, 10 are left. A short read is reported as a count, and a read past
  // the end as a count of 0, not as a missing value.
  EXPECT_EQ(file.ReadAt(body.size() - 10, tail.data(), tail.size(), ec), 10u);
  EXPECT_EQ(file.ReadAt(body.size() + 10, tail.data(), tail.size(), ec), 0u);

  ReadOnlyFileMapping mapping(path);
  ASSERT_EQ(mapping.size(), body.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), body);
  auto times = ReadFileTimes(path, ec);
  ASSERT_TRUE(times);
  EXPECT_GT(times->last_write, 1'600'000'000);
}

TEST(Process, DetachedProgramGetsEachArgumentWhole) {
  zelko::testing::TempDir dir;
  const auto program = dir.path() / "installer dir" / "record.exe";
  std::filesystem::create_directories(program.parent_path());
  // Copied into the test's folder because the output is looked for beside the program, at its path
  // plus ".args". The space in "installer dir" makes the program's own path need quoting too.
  std::filesystem::copy_file(ZELKO_RECORD_ARGUMENTS, program);
  // The hard cases of Windows quoting: a space, a quote inside, a backslash at the end,
  // backslashes right before a quote, and an empty argument, which would vanish without quotes.
  const std::vector<std::string> arguments = {"plain",      "two words",       "quote\"inside",
                                              "trailing\\", "back\\\\\"slash", ""};
  // The result is an error, so false means the program was started; the missing program at the end
  // gives true.
  ASSERT_FALSE(StartDetachedProcess(program, arguments));
  const auto out = program.string() + ".args";
  // The test gets no handle to wait on, so the output file's appearance is the signal. The limit
  // is 1000 waits of 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string expected;
  for (const auto& a : arguments) expected += a + "\n";
  EXPECT_EQ(text.str(), expected);
  EXPECT_TRUE(StartDetachedProcess(dir.path() / "missing.exe", {}));
}

// An installer's argument template is the command line's tail as written, with the
// placeholders' values written in so that the parser reads them back whole.
TEST(Process, ArgumentTextBecomesTheCommandLineTailAsWritten) {
  const std::filesystem::path setup = L"C:\\Temp dir\\zelko.1.2.updater";
  const std::vector<ArgumentPlaceholder> values = {
      {"{{pid}}", "4242"}, {"{{pfile}}", "C:\\Program Files\\Zelko\\zelko.exe"}};
  // A placeholder is replaced at its first place alone: "{{pid}} {{pid}}" gives "4242 {{pid}}". A
  // value with a space gains quotes unless the text already has them around it; one without, such
  // as C:\Zelko\zelko.exe, is written bare, and an empty value becomes "".
  struct Case {
    const char* text;
    std::vector<ArgumentPlaceholder> values;
    // Begins with its own space, since it is joined directly to the quoted program path; it is
    // empty when the text is.
    const wchar_t* tail;
  } cases[] = {
      {"", values, L""},
      {"/S /RUN /D=C:\\Users\\me\\Zelko", values, L" /S /RUN /D=C:\\Users\\me\\Zelko"},
      {"--pid {{pid}} --relaunch {{pfile}}", values,
       L" --pid 4242 --relaunch \"C:\\Program Files\\Zelko\\zelko.exe\""},
      // Already between quotes: not quoted again.
      {"--relaunch \"{{pfile}}\" \"--exe={{pfile}}\"", values,
       L" --relaunch \"C:\\Program Files\\Zelko\\zelko.exe\" \"--exe={{pfile}}\""},
      {"/RELAUNCH={{pfile}} {{pid}} {{pid}}", values,
       L" /RELAUNCH=\"C:\\Program Files\\Zelko\\zelko.exe\" 4242 {{pid}}"},
      {"{{pfile}}", {{"{{pfile}}", "C:\\Zelko\\zelko.exe"}}, L" C:\\Zelko\\zelko.exe"},
      // What the parser would otherwise take for escapes: quotes in a value, backslashes
      // before a quote.
      {"\"{{v}}\" C:\\dir\\{{v}}",
       {{"{{v}}", "say \"hi\" \\"}},
       L" \"say \\\"hi\\\" \\\\\" C:\\dir\\{{v}}"},
      {"C:\\dir\\{{v}}", {{"{{v}}", "a b"}}, L" C:\\dir\\\\\"a b\""},
      {"{{v}}\"x\"", {{"{{v}}", "C:\\"}}, L" C:\\\\\"x\""},
      {"{{v}}", {{"{{v}}", ""}}, L" \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLineFromArgumentText(setup, c.text, c.values),
              L"\"C:\\Temp dir\\zelko.1.2.updater\"" + std::wstring(c.tail))
        << c.text;
  }
}

TEST(Process, DetachedProgramReadsTheArgumentTextBack) {
  zelko::testing::TempDir dir;
  const auto program = dir.path() / "installer dir" / "record.exe";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(ZELKO_RECORD_ARGUMENTS, program);
  const std::string value = "C:\\Program Files\\Zelko \"x\"\\zelko.exe";
  ASSERT_FALSE(StartDetachedProcessWithArgumentText(
      program, "/S /D=C:\\Users\\me\\Zelko {{v}} \"--exe={{v}}\" {{w}}\\",
      {{"{{v}}", value}, {"{{w}}", "a\\b"}}));
  const auto out = program.string() + ".args";
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "/S\n/D=C:\\Users\\me\\Zelko\n" + value + "\n--exe={{v}}\na\\b\\\n");
}

}  // namespace
