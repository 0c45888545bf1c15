/*
 * Checks how a list of received files becomes something Windows programs can paste. Names are
 * filtered and ordered into items, the items are packed into file group descriptors, and an OLE
 * data object hands out those descriptors and a stream for each file. Bodies come from a fake
 * reader that serves PatternBytes under the entry's key, so what a stream returns can be compared
 * with the same pattern made anew. The COM tests share a fixture that initialises OLE on the
 * test's thread. The last test goes the other way and reads a local IStream through a provider on
 * an apartment worker.
 */
#include <ole2.h>
#include <shldisp.h>
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/fake_remote_reader.h"
#include "clipboard/received_files.h"
#include "win32/clipboard_windows/clipboard_blocks.h"
#include "win32/clipboard_windows/data_providers_windows.h"
#include "win32/clipboard_windows/remote_file_data_object.h"
#include "win32/clipboard_windows/remote_file_items.h"
#include "win32/clipboard_windows/remote_file_stream.h"

namespace zelko {
namespace {

using testing::FakeRemoteReader;
using testing::PatternBytes;

CBRemoteFileEntry Folder(std::string rel) {
  CBRemoteFileEntry entry;
  entry.rel = std::move(rel);
  entry.is_directory = true;
  entry.attributes = 0x10;
  return entry;
}

// Without a reader the entry serves only tests of names and descriptors, and its size costs
// nothing, so it may claim more than 4 GB. With a reader a body of the full size is built in
// memory and registered under the key the entry carries.
CBRemoteFileEntry File(std::string rel, std::uint64_t size,
                       std::shared_ptr<FakeRemoteReader> reader = nullptr) {
  CBRemoteFileEntry entry;
  entry.rel = rel;
  entry.size = size;
  entry.random_access = true;
  entry.access_key = "key:" + rel;
  if (reader) {
    reader->Add(entry.access_key, PatternBytes(static_cast<std::size_t>(size)));
    entry.reader = reader;
  }
  return entry;
}

std::vector<std::wstring> Names(const RemoteFileItems& items) {
  std::vector<std::wstring> names;
  for (const auto& item : items.items) names.push_back(item.name);
  return names;
}

// Runs the common check and then the Windows one. A refused list is reported here and gives no
// items, so callers assert the item count before they index.
RemoteFileItems ItemsOf(const std::vector<CBRemoteFileEntry>& entries) {
  auto checked = CheckReceivedList(entries);
  EXPECT_TRUE(checked);
  return checked ? MakeRemoteFileItems(*checked) : RemoteFileItems{};
}

// Device names match in either case and also with an extension or a space after them, so "nul.txt"
// and "Aux .log" are refused, while "CONSOLE" and "COM10" merely begin like one. The bytes C2 B9
// are a superscript one, which Windows takes as a device digit just like the plain 1.
TEST(RemoteFileItems, WindowsRefusesTheseComponents) {
  struct Case {
    const char* component;
    bool safe;
  } cases[] = {
      {"report.txt", true},   {"caf\xC3\xA9 \xE2\x9C\x93.txt", true},
      {".hidden", true},      {"a..b", true},
      {"CONSOLE", true},      {"COM10", true},
      {"C:", false},          {"a:stream", false},
      {"x.", false},          {"x ", false},
      {"..", false},          {"a?b", false},
      {"a*b", false},         {"a<b", false},
      {"a|b", false},         {"a\"b", false},
      {"tab\there", false},   {"CON", false},
      {"nul.txt", false},     {"Aux .log", false},
      {"com1", false},        {"LPT9.x", false},
      {"COM\xC2\xB9", false}, {"conin$", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWindowsSafeComponent(c.component), c.safe) << c.component;
  }
}

TEST(RemoteFileItems, TreeInOrderWithImpliedFoldersAndHostileNamesDropped) {
  // A descriptor's name field has 260 characters with its terminator, so 250 + 1 + 8 = 259 is the
  // longest path that fits. A longer one is dropped whole, since a cut name would be a different
  // file.
  const std::string long_folder(250, 'L');
  const auto items = ItemsOf({
      File("top.txt", 3), File("a\\b\\deep.txt", 5),   // "a" and "a\b" only implied
      Folder("a"),                                     // names a folder already implied: takes it
      File("..\\escape", 1),                           // refused by the common check
      File("\\rooted", 1), File("C:\\Windows\\x", 1),  // a drive
      File("a\\CON", 1),                               // a device
      File("A\\B\\DEEP.TXT", 1),                       // equal but for case
      Folder(long_folder),                             // fits (250)
      File(long_folder + "\\" + std::string(8, 'n'), 1),           // 259 characters: fits
      File(long_folder + "\\" + std::string(9, 'n'), 1),           // 260: dropped
      Folder(long_folder + "\\" + std::string(20, 'f')),           // too long ...
      File(long_folder + "\\" + std::string(20, 'f') + "\\x", 1),  // ... and all below it
  });
  // An implied folder comes right before the first item that needs it, so a parent precedes its
  // children. The later Folder("a") adds no second row, and the first of two names that differ
  // only in case wins.
  const std::vector<std::wstring> expected = {
      L"top.txt",
      L"a",
      L"a\\b",
      L"a\\b\\deep.txt",
      std::wstring(250, L'L'),
      std::wstring(250, L'L') + L"\\" + std::wstring(8, L'n')};
  EXPECT_EQ(Names(items), expected);
  ASSERT_EQ(items.items.size(), expected.size());
  EXPECT_TRUE(items.items[1].is_directory);
  // Counted in the checked list, where "top.txt" is 0, "deep.txt" is 1 and Folder("a") is 2. The
  // refused names come after it and so cannot shift it.
  EXPECT_EQ(items.items[1].entry, 2);  // the folder entry that named "a"
  EXPECT_TRUE(items.items[2].is_directory);
  EXPECT_EQ(items.items[2].entry, -1);  // implied
  EXPECT_FALSE(items.items[3].is_directory);
  EXPECT_EQ(items.entries[static_cast<std::size_t>(items.items[3].entry)].rel, "a\\b\\deep.txt");
}

TEST(RemoteFileItems, LongListsAreCutParentsFirst) {
  std::vector<CBRemoteFileEntry> entries;
  for (std::size_t i = 0; i < kMaxOfferedItems + 50; ++i) {
    entries.push_back(File("f" + std::to_string(i), 0));
  }
  const auto items = ItemsOf(entries);
  ASSERT_EQ(items.items.size(), kMaxOfferedItems);
  // Names count from 0, so the last one kept shows that the cut takes the tail of the list.
  EXPECT_EQ(items.items.back().name, L"f" + std::to_wstring(kMaxOfferedItems - 1));

  // This limit has another outcome: one entry too many refuses the whole list, and there is no
  // object. The entries share one name but still count one by one.
  std::vector<CBRemoteFileEntry> refused(kMaxReceivedEntries + 1, File("x", 0));
  EXPECT_EQ(CreateRemoteFileDataObject(refused, {}, nullptr), nullptr);
}

// A descriptor block is a 32-bit count followed by packed records, so wide record 1 starts at byte
// 4 + 592 = 596. The index is not checked, so callers assert the block's size first, and the block
// must outlive the reference returned.
template <typename Record>
const Record& RecordAt(const std::vector<std::uint8_t>& block, std::size_t index) {
  return *reinterpret_cast<const Record*>(block.data() + 4 + index * sizeof(Record));
}

TEST(RemoteFileItems, DescriptorRecordsCarryTheEntries) {
  // The block sizes expected below rest on these numbers. They differ by 260, one more byte for
  // each character of the name.
  static_assert(sizeof(FILEDESCRIPTORW) == 592 && sizeof(FILEDESCRIPTORA) == 332);
  // The size needs both halves of the record's size field: 5 in the high one and 7 in the low one.
  CBRemoteFileEntry file = File("a\\caf\xC3\xA9 \xE2\x9C\x93.txt", (std::uint64_t{5} << 32) + 7);
  file.attributes = 0x1 | 0x4 | 0x400;  // read-only kept; system and reparse point dropped
  file.last_write_time = 1700000000;
  file.creation_time = -1;  // 1969: a valid time
  CBRemoteFileEntry hostile_time = File("b", 1);
  hostile_time.last_write_time = INT64_MAX;  // no file time holds it: left out
  hostile_time.attributes = 0x10;            // a file claiming to be a folder
  // The full-width reverse solidus becomes '\' under best-fit mapping into ANSI.
  CBRemoteFileEntry wide_slash = File("x\xEF\xBC\xBC..\xEF\xBC\xBCy", 1);
  const auto items = ItemsOf({Folder("a"), file, hostile_time, wide_slash});
  ASSERT_EQ(items.items.size(), 4u);

  const auto wide = BuildFileGroupDescriptor(items, true);
  ASSERT_EQ(wide.size(), 4 + 4 * 592u);
  std::uint32_t count = 0;
  std::memcpy(&count, wide.data(), 4);
  EXPECT_EQ(count, 4u);
  const auto& folder = RecordAt<FILEDESCRIPTORW>(wide, 0);
  // No size and no times are flagged for the folder, which tells a reader of the record to ignore
  // those fields.
  EXPECT_EQ(folder.dwFlags, DWORD{FD_PROGRESSUI | FD_ATTRIBUTES});
  EXPECT_EQ(folder.dwFileAttributes, DWORD{FILE_ATTRIBUTE_DIRECTORY});
  EXPECT_STREQ(folder.cFileName, L"a");
  const auto& record = RecordAt<FILEDESCRIPTORW>(wide, 1);
  EXPECT_EQ(record.dwFlags,
            DWORD{FD_PROGRESSUI | FD_ATTRIBUTES | FD_FILESIZE | FD_WRITESTIME | FD_CREATETIME});
  EXPECT_EQ(record.dwFileAttributes, DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(record.nFileSizeHigh, 5u);
  EXPECT_EQ(record.nFileSizeLow, 7u);
  // A file time counts ticks of 100 nanoseconds from 1601, so Unix seconds are multiplied by
  // 10,000,000 and moved up by the ticks between 1601 and 1970.
  const std::uint64_t write_time = (std::uint64_t{record.ftLastWriteTime.dwHighDateTime} << 32) |
                                   record.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(write_time, 1700000000ull * 10000000 + 116444736000000000ull);
  const std::uint64_t creation_time = (std::uint64_t{record.ftCreationTime.dwHighDateTime} << 32) |
                                      record.ftCreationTime.dwLowDateTime;
  // One second before 1970 is 10,000,000 ticks below the offset, so a negative time must not be
  // taken for a missing one.
  EXPECT_EQ(creation_time, 116444736000000000ull - 10000000);
  EXPECT_STREQ(record.cFileName, L"a\\caf\u00e9 \u2713.txt");
  const auto& hostile = RecordAt<FILEDESCRIPTORW>(wide, 2);
  EXPECT_EQ(hostile.dwFlags & FD_WRITESTIME, 0u);
  // The claimed folder bit is masked off, and with no attribute left the record says normal.
  EXPECT_EQ(hostile.dwFileAttributes, DWORD{FILE_ATTRIBUTE_NORMAL});

  // What the clipboard reader takes apart from another program's block reads the same back.
  const auto parsed = ParseFileGroupDescriptor(wide, true, 100);
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[1].name, L"a\\caf\u00e9 \u2713.txt");
  EXPECT_EQ(parsed[1].size_high, 5u);
  // The parser gives file time ticks, not the Unix seconds the entry was made with.
  EXPECT_EQ(parsed[1].last_write_time, static_cast<std::int64_t>(write_time));

  const auto ansi = BuildFileGroupDescriptor(items, false);
  ASSERT_EQ(ansi.size(), 4 + 4 * 332u);
  EXPECT_STREQ(RecordAt<FILEDESCRIPTORA>(ansi, 0).cFileName, "a");
  EXPECT_EQ(RecordAt<FILEDESCRIPTORA>(ansi, 1).nFileSizeLow, 7u);
  // Each full-width slash must come out as an underscore. Mapped to a backslash it would turn a
  // single name into a path that climbs through "..".
  const std::string slash_name = RecordAt<FILEDESCRIPTORA>(ansi, 3).cFileName;
  EXPECT_EQ(slash_name.find('\\'), std::string::npos) << slash_name;
  EXPECT_EQ(slash_name, "x_.._y");
}

// COM on the test's thread, as on the program's UI thread.
class RemoteFileComTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
  void TearDown() override { OleUninitialize(); }
};

// Gives back one reference instead of deleting, because a COM object may have other holders.
struct StreamDeleter {
  void operator()(IUnknown* unknown) const { unknown->Release(); }
};
using StreamPtr = std::unique_ptr<IStream, StreamDeleter>;

// The returned pointer takes over the reference a new stream starts with. Tests that never stop a
// read leave out pending and get a registry of their own, so the stream is not given a null one.
StreamPtr NewStream(const CBRemoteFileEntry& entry, const RemoteReadOptions& options = {},
                    std::shared_ptr<PendingRemoteChunks> pending = nullptr) {
  if (!pending) pending = std::make_shared<PendingRemoteChunks>();
  return StreamPtr(new RemoteFileStream(entry, L"name", options, pending));
}

// The count must not exceed the 16 bytes of the buffer. Starting got at 99 exposes a Read that
// leaves it unset, and the end of the body shows as S_OK with a count of 0, not as an error.
std::vector<ULONG> ReadCounts(IStream* stream, ULONG count, int times) {
  std::vector<ULONG> counts;
  for (int i = 0; i < times; ++i) {
    std::uint8_t buffer[16] = {};
    ULONG got = 99;
    EXPECT_EQ(stream->Read(buffer, count, &got), S_OK);
    counts.push_back(got);
  }
  return counts;
}

TEST_F(RemoteFileComTest, StreamReadsAndSeeksWithinTheBody) {
  auto reader = std::make_shared<FakeRemoteReader>();
  auto ten = NewStream(File("ten", 10, reader));
  EXPECT_EQ(ReadCounts(ten.get(), 4, 4), (std::vector<ULONG>{4, 4, 2, 0}));

  // The rows run in order on one stream, and a refused seek must leave the position where the row
  // before put it: -10 from the end lands on 90, then +1 from the end is refused and it stays 90.
  // The end itself, 100, is a valid position but 101 is not, the extreme moves must not wrap
  // round, and 7 is no origin at all.
  auto hundred = NewStream(File("hundred", 100, reader));
  struct Case {
    LONGLONG move;
    DWORD origin;
    bool ok;
    ULONGLONG position;
  } cases[] = {
      {0, STREAM_SEEK_END, true, 100},        {-10, STREAM_SEEK_END, true, 90},
      {1, STREAM_SEEK_END, false, 90},        {-1, STREAM_SEEK_END, true, 99},
      {-100, STREAM_SEEK_CUR, false, 99},     {-99, STREAM_SEEK_CUR, true, 0},
      {101, STREAM_SEEK_SET, false, 0},       {-1, STREAM_SEEK_SET, false, 0},
      {LLONG_MIN, STREAM_SEEK_END, false, 0}, {LLONG_MAX, STREAM_SEEK_CUR, false, 0},
      {40, STREAM_SEEK_SET, true, 40},        {5, 7, false, 40},
  };
  for (const auto& c : cases) {
    LARGE_INTEGER move;
    move.QuadPart = c.move;
    ULARGE_INTEGER position{};
    const HRESULT hr = hundred->Seek(move, c.origin, &position);
    EXPECT_EQ(SUCCEEDED(hr), c.ok) << c.move << " from " << c.origin;
    ULARGE_INTEGER now{};
    // A move of 0 from the current position reads the position without changing it.
    ASSERT_EQ(hundred->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &now), S_OK);
    EXPECT_EQ(now.QuadPart, c.position) << c.move << " from " << c.origin;
  }
  // Where the seek leaves it is what is read, also in a clone, whose position is its own.
  const Bytes body = PatternBytes(100);
  std::uint8_t byte = 0;
  ULONG got = 0;
  ASSERT_EQ(hundred->Read(&byte, 1, &got), S_OK);
  EXPECT_EQ(byte, body[40]);
  IStream* clone = nullptr;
  ASSERT_EQ(hundred->Clone(&clone), S_OK);
  StreamPtr clone_owner(clone);
  // The clone was taken at 41. The original now moves on to 42, and the clone must still read byte
  // 41.
  ASSERT_EQ(hundred->Read(&byte, 1, nullptr), S_OK);  // no count wanted
  EXPECT_EQ(byte, body[41]);
  ASSERT_EQ(clone->Read(&byte, 1, &got), S_OK);
  EXPECT_EQ(byte, body[41]);

  STATSTG stat{};
  ASSERT_EQ(hundred->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 100u);
  EXPECT_EQ(stat.type, DWORD{STGTY_STREAM});
  ASSERT_NE(stat.pwcsName, nullptr);
  EXPECT_STREQ(stat.pwcsName, L"name");
  // The name is allocated for the caller, who has to free it.
  CoTaskMemFree(stat.pwcsName);
  // The field still holds the pointer just freed, so Stat must write null here and not merely skip
  // the name.
  ASSERT_EQ(hundred->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.pwcsName, nullptr);
  EXPECT_EQ(hundred->Write(&byte, 1, nullptr), STG_E_ACCESSDENIED);
}

TEST_F(RemoteFileComTest, InOrderBodiesOnlyAnswerWhereTheyStand) {
  auto reader = std::make_shared<FakeRemoteReader>();
  auto entry = File("seq", 10, reader);
  entry.random_access = false;
  auto stream = NewStream(entry);
  ULARGE_INTEGER position{};
  // Asking for the position moves nothing, so it works even for a body that cannot be read out of
  // order.
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &position), S_OK);
  LARGE_INTEGER five;
  five.QuadPart = 5;
  // The refusal must not move the stream: the reads below still start at 0 and give 6, 4 and then
  // 0 of the 10 bytes.
  EXPECT_FALSE(SUCCEEDED(stream->Seek(five, STREAM_SEEK_SET, &position)));
  EXPECT_EQ(ReadCounts(stream.get(), 6, 3), (std::vector<ULONG>{6, 4, 0}));
}

TEST_F(RemoteFileComTest, AFirstReadFetchesTheFirstChunksNotTheWholeBody) {
  auto reader = std::make_shared<FakeRemoteReader>();
  RemoteReadOptions options;
  options.chunk_size = 64 * 1024;
  auto stream = NewStream(File("big", 8 * 1024 * 1024, reader), options);
  std::vector<std::uint8_t> buffer(4096);
  ULONG got = 0;
  ASSERT_EQ(stream->Read(buffer.data(), 4096, &got), S_OK);
  EXPECT_EQ(got, 4096u);
  // The 4,096 bytes lie within the first 64 KiB chunk, so that chunk and the read-ahead set the
  // bound. The whole body would take 8 MiB / 64 KiB = 128 chunks.
  EXPECT_LE(reader->calls(), 1 + options.read_ahead_chunks);
  const Bytes body = PatternBytes(8 * 1024 * 1024);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), body.begin()));
}

TEST_F(RemoteFileComTest, FailedRangesFailTheReadAndNeverWaitPastTheirBound) {
  struct Case {
    const char* name;
    FakeRemoteReader::Mode mode;
    // The most bytes a reply may carry, with INT64_MAX for no cut. At 100 the peer falls short of
    // the 10,000 bytes the entry promised, which must fail the read and not pass as a short one.
    std::int64_t reply_cut;
    bool fail_all;  // a stop of the program while the read waits
  } cases[] = {
      {"failing peer", FakeRemoteReader::Mode::kFail, INT64_MAX, false},
      {"short body", FakeRemoteReader::Mode::kServe, 100, false},
      {"silent peer, read timeout", FakeRemoteReader::Mode::kStall, INT64_MAX, false},
      {"silent peer, stop", FakeRemoteReader::Mode::kStall, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    auto reader = std::make_shared<FakeRemoteReader>();
    reader->SetMode(c.mode);
    reader->SetReplyCut(c.reply_cut);
    RemoteReadOptions options;
    // The stop case would wait a minute without the stop.
    options.read_timeout = std::chrono::milliseconds(c.fail_all ? 60000 : 200);
    // Shared by the stream and the stopper thread, so that FailAll can reach a read in progress.
    auto pending = std::make_shared<PendingRemoteChunks>();
    auto stream = NewStream(File("f", 10000, reader), options, pending);
    std::thread stopper;
    if (c.fail_all) {
      // This has to be another thread, as the test's own is blocked inside Read. The sleep gives
      // that read time to start waiting.
      stopper = std::thread([pending] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pending->FailAll();
      });
    }
    std::vector<std::uint8_t> buffer(5000);
    // A failed read must set the count to 0, which the 99 makes visible.
    ULONG got = 99;
    EXPECT_TRUE(FAILED(stream->Read(buffer.data(), 5000, &got))) << c.name;
    EXPECT_EQ(got, 0u) << c.name;
    // Joined before the next case, since destroying a thread that is still joinable ends the
    // process.
    if (stopper.joinable()) stopper.join();
  }
}

struct DataObjectDeleter {
  void operator()(IDataObject* object) const { object->Release(); }
};
using DataObjectPtr = std::unique_ptr<IDataObject, DataObjectDeleter>;

// Registering the same name again gives the same id, so the tests can compare formats by cfFormat.
// An index of -1 stands for the data as a whole, and only file contents are asked for by item.
FORMATETC Format(const wchar_t* name, DWORD tymed, LONG index = -1) {
  return {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(name)), nullptr, DVASPECT_CONTENT, index,
          tymed};
}

TEST_F(RemoteFileComTest, DataObjectOffersDescriptorsAndStreamsByIndex) {
  auto reader = std::make_shared<FakeRemoteReader>();
  DataObjectPtr object(CreateRemoteFileDataObject(
      {Folder("dir"), File("dir\\x.bin", 300000, reader), File("y", 0, reader)}, {}, nullptr));
  ASSERT_TRUE(object);

  // The medium is a set of bits, and one that the object can serve is enough: a descriptor asked
  // for as global memory or stream is fine, while stream alone is refused.
  struct Query {
    const wchar_t* format;
    DWORD tymed;
    HRESULT result;
  } queries[] = {
      {CFSTR_FILEDESCRIPTORW, TYMED_HGLOBAL, S_OK},
      {CFSTR_FILEDESCRIPTORA, TYMED_HGLOBAL | TYMED_ISTREAM, S_OK},
      {CFSTR_FILEDESCRIPTORW, TYMED_ISTREAM, DV_E_TYMED},
      {CFSTR_FILECONTENTS, TYMED_ISTREAM, S_OK},
      {CFSTR_FILECONTENTS, TYMED_HGLOBAL, DV_E_TYMED},
      {CFSTR_PREFERREDDROPEFFECT, TYMED_HGLOBAL, S_OK},
      {L"HTML Format", TYMED_HGLOBAL, DV_E_FORMATETC},
  };
  for (const auto& q : queries) {
    FORMATETC format = Format(q.format, q.tymed);
    EXPECT_EQ(object->QueryGetData(&format), q.result) << q.format;
  }

  IEnumFORMATETC* formats = nullptr;
  ASSERT_EQ(object->EnumFormatEtc(DATADIR_GET, &formats), S_OK);
  FORMATETC listed[8];
  ULONG fetched = 0;
  // Asks for more than the four expected, so that an extra format would show in the count. Next
  // reports S_FALSE when it returns fewer than asked, so its result is not checked for S_OK.
  formats->Next(8, listed, &fetched);
  formats->Release();
  ASSERT_EQ(fetched, 4u);
  EXPECT_EQ(listed[0].cfFormat, Format(CFSTR_FILEDESCRIPTORA, 0).cfFormat);
  EXPECT_EQ(listed[1].cfFormat, Format(CFSTR_FILEDESCRIPTORW, 0).cfFormat);
  EXPECT_EQ(listed[2].cfFormat, Format(CFSTR_FILECONTENTS, 0).cfFormat);
  EXPECT_EQ(listed[2].tymed, DWORD{TYMED_ISTREAM});
  EXPECT_EQ(listed[3].cfFormat, Format(CFSTR_PREFERREDDROPEFFECT, 0).cfFormat);

  STGMEDIUM medium{};
  FORMATETC descriptors = Format(CFSTR_FILEDESCRIPTORW, TYMED_HGLOBAL);
  ASSERT_EQ(object->GetData(&descriptors, &medium), S_OK);
  EXPECT_EQ(GlobalSize(medium.hGlobal), 4 + 3 * 592u);
  ReleaseStgMedium(&medium);

  // The index is the item's place in the descriptor block: 0 is the folder, which has no body, 1
  // is "dir\x.bin" and 2 is the empty "y", which still gets a stream. The first index past the end
  // is 3.
  struct Contents {
    LONG index;
    bool ok;
  } contents[] = {{-1, false}, {0, false} /* a folder */, {3, false}, {5, false}, {1, true},
                  {2, true}};
  for (const auto& c : contents) {
    FORMATETC format = Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, c.index);
    // Cleared for each row, so that a pointer left from an earlier one cannot pass for a new
    // stream.
    medium = STGMEDIUM{};
    const HRESULT hr = object->GetData(&format, &medium);
    EXPECT_EQ(SUCCEEDED(hr), c.ok) << c.index;
    EXPECT_EQ(hr == S_OK && medium.pstm != nullptr, c.ok) << c.index;
    if (SUCCEEDED(hr)) ReleaseStgMedium(&medium);
  }
  FORMATETC five = Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 5);
  EXPECT_EQ(object->GetData(&five, &medium), DV_E_LINDEX);

  // A stream outlives the object and the clipboard that held it.
  FORMATETC first = Format(CFSTR_FILECONTENTS, TYMED_ISTREAM, 1);
  ASSERT_EQ(object->GetData(&first, &medium), S_OK);
  object.reset();
  std::vector<std::uint8_t> bytes(300000);
  ULONG got = 0, total = 0;
  // A read may return less than asked, so the parts are added up until one gives 0. Once all
  // 300,000 bytes are in, the next call asks for 0 bytes and the loop ends without running past
  // the buffer.
  while (medium.pstm->Read(bytes.data() + total, 300000 - total, &got) == S_OK && got) {
    total += got;
  }
  EXPECT_EQ(total, 300000u);
  const Bytes body = PatternBytes(300000);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), body.begin()));
  ReleaseStgMedium(&medium);
}

TEST_F(RemoteFileComTest, DataObjectKeepsWhatThePasterReportsWithinBounds) {
  DataObjectPtr object(CreateRemoteFileDataObject({Folder("d")}, {}, nullptr));
  ASSERT_TRUE(object);
  auto set = [&](const wchar_t* name, std::size_t size) {
    FORMATETC format = Format(name, TYMED_HGLOBAL);
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    auto* at = static_cast<std::uint8_t*>(GlobalLock(medium.hGlobal));
    // The rest of the block is zero, so on little-endian Windows this one byte makes the whole
    // DWORD equal DROPEFFECT_COPY when it is read back below.
    at[0] = DROPEFFECT_COPY;
    GlobalUnlock(medium.hGlobal);
    // TRUE hands the block to the object if the call succeeds, and releasing it here as well would
    // then free it twice.
    const HRESULT hr = object->SetData(&format, &medium, TRUE);
    if (FAILED(hr)) ReleaseStgMedium(&medium);  // still ours
    return hr;
  };
  EXPECT_EQ(set(CFSTR_PERFORMEDDROPEFFECT, 4), S_OK);
  EXPECT_EQ(set(CFSTR_PASTESUCCEEDED, 4), S_OK);
  EXPECT_FALSE(SUCCEEDED(set(CFSTR_FILEDESCRIPTORW, 4)));  // never in place of its own
  EXPECT_FALSE(SUCCEEDED(set(L"Zelko test big", 1 << 20)));
  // More formats than the object keeps. Later ones must be turned away and not push out older
  // ones, as the drop effect stored first is read back after this.
  for (int i = 0; i < 40; ++i) set((L"Zelko test " + std::to_wstring(i)).c_str(), 4);

  FORMATETC performed = Format(CFSTR_PERFORMEDDROPEFFECT, TYMED_HGLOBAL);
  STGMEDIUM medium{};
  ASSERT_EQ(object->GetData(&performed, &medium), S_OK);
  ASSERT_EQ(GlobalSize(medium.hGlobal), 4u);
  EXPECT_EQ(*static_cast<DWORD*>(GlobalLock(medium.hGlobal)), DWORD{DROPEFFECT_COPY});
  GlobalUnlock(medium.hGlobal);
  ReleaseStgMedium(&medium);
  FORMATETC late = Format(L"Zelko test 39", TYMED_HGLOBAL);
  EXPECT_EQ(object->QueryGetData(&late), DV_E_FORMATETC);  // beyond the stored formats

  // Through this interface a paster learns that it may take the data on a background thread. The
  // object has to report an operation from StartOperation until EndOperation, and not after it.
  IDataObjectAsyncCapability* async = nullptr;
  ASSERT_EQ(
      object->QueryInterface(IID_IDataObjectAsyncCapability, reinterpret_cast<void**>(&async)),
      S_OK);
  BOOL flag = FALSE;
  EXPECT_EQ(async->GetAsyncMode(&flag), S_OK);
  // VARIANT_TRUE is -1 and not 1, so a comparison with TRUE would fail.
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(async->StartOperation(nullptr), S_OK);
  EXPECT_EQ(async->InOperation(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  EXPECT_EQ(async->EndOperation(S_OK, nullptr, DROPEFFECT_COPY), S_OK);
  EXPECT_EQ(async->InOperation(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_FALSE);
  async->Release();
  IUnknown* other = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IStream, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
}

// A copied virtual file's provider may go with the last read of it, on the apartment worker, and
// take the worker's context with it: that ends the worker, never the process.
TEST_F(RemoteFileComTest, TheApartmentContextMayGoOnItsOwnWorker) {
  auto sta = std::make_shared<OleSTAContext>();
  ASSERT_TRUE(sta->Setup(true));
  // Lets the test see the context go without keeping it alive.
  const std::weak_ptr<OleSTAContext> watch = sta;
  IStream* stream = nullptr;
  ASSERT_TRUE(SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)));
  ASSERT_EQ(stream->Write("body", 4, nullptr), S_OK);
  ASSERT_EQ(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), S_OK);
  // Holds the worker until the test has let go of everything.
  std::promise<void> gate;
  sta->enqueue([opened = gate.get_future().share()] { opened.wait(); });
  // Moving the pointer in leaves the test with no reference of its own to the context, and the
  // release below does the same for the stream.
  auto provider = std::make_shared<IStreamDataProvider>(std::move(sta), stream);
  stream->Release();
  std::promise<Bytes> answer;
  provider->AsyncReadData(0, 4, [&answer](int, std::optional<Bytes> bytes) {
    answer.set_value(bytes.value_or(Bytes{}));
  });
  provider.reset();  // the queued read holds the last reference
  // The gate opens only after the reset. The other way round, the read could finish first and the
  // last reference would go on the test's thread, which is not the case meant here.
  gate.set_value();
  auto got = answer.get_future();
  // The bounded wait makes a lost answer a failed test and not a hang.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), (Bytes{'b', 'o', 'd', 'y'}));
  // The answer is set while the read is still running on the worker, so the context may go a
  // little later. Polls for up to 1,000 x 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) Sleep(10);
  EXPECT_TRUE(watch.expired());
  Sleep(200);  // the context's destructor finishes on the worker
}

}  // namespace
}  // namespace zelko
